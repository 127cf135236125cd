// The test harness: the page's own modules, started as the page starts them, laid open to the
// tests. Only the tests build it; the program never embeds it.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import * as client from '../../../src/api/client';
import { getApiBaseUrl } from '../../../src/bridge/apiBase';
import { startPage } from '../../../src/bridge/install';
import '../../../src/styles.css';
import { mountAccountHarness } from './AccountHarness';
import { TokenPage } from './TokenPage';

startPage();

declare global {
  interface Window {
    harness: typeof client & { getApiBaseUrl: typeof getApiBaseUrl };
  }
}
window.harness = { ...client, getApiBaseUrl };

const root = document.getElementById('root');
const query = new URLSearchParams(location.search);
if (root && query.get('view') === 'account') mountAccountHarness(root, query);
if (root && query.get('view') === 'tokens') {
  createRoot(root).render(
    <StrictMode>
      <TokenPage />
    </StrictMode>,
  );
}
