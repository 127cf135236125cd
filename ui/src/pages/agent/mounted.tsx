// The agent page as the frame mounts it: the page language and the tunnel mode in use from the
// root state, the notice and error lines of the root, the bridge, and "mcp-state-changed" inside
// the shell.
import { useCallback } from 'react';
import { subscribe, EVENT_MCP_STATE_CHANGED } from '../../bridge/events';
import { platform, tiko } from '../../bridge/install';
import { useRootKeys, useRootStore } from '../../state/RootState';
import { McpControlPage } from './McpControlPage';
import { tunnelModeInUse } from './model';

function writeClipboard(text: string): Promise<void> {
  return typeof navigator !== 'undefined' && navigator.clipboard
    ? navigator.clipboard.writeText(text)
    : Promise.reject(new Error('clipboard unavailable'));
}

const followStateChanges = (reload: () => void) => subscribe(EVENT_MCP_STATE_CHANGED, () => reload());

export function MountedAgentPage() {
  const root = useRootStore();
  const { language, tunnelMode, tunPrivilegeMissing } = useRootKeys('language', 'tunnelMode', 'tunPrivilegeMissing');
  const onBack = useCallback(() => root.update({ currentPage: 'account' }), [root]);
  const reportNotice = useCallback((text: string) => root.update({ error: '', notice: text }), [root]);
  const reportError = useCallback((text: string) => root.update({ notice: '', error: text }), [root]);
  return (
    <McpControlPage
      language={language}
      tunnelMode={tunnelModeInUse(tunnelMode, tunPrivilegeMissing)}
      onBack={onBack}
      reportNotice={reportNotice}
      reportError={reportError}
      bridge={tiko}
      writeClipboard={writeClipboard}
      onStateChanged={platform().shellPresent ? followStateChanges : undefined}
    />
  );
}
