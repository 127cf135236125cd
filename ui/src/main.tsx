import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { startPage } from './bridge/install';
import { createRootStore } from './state/rootStore';
import { RootStateProvider } from './state/RootState';
import './styles.css';

startPage();

function localStorageOrUndefined(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

const store = createRootStore({ storage: localStorageOrUndefined(), search: window.location.search });

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <RootStateProvider store={store}>
        <App />
      </RootStateProvider>
    </StrictMode>,
  );
}
