// A window manager on the scenario's display (openbox, with its own key bindings), for what only a
// window manager does: iconify, and closing the focused window with Alt+F4.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually } from './program.mjs';

export function startWindowManager() {
  const config = mkdtempSync(join(tmpdir(), 'kavro-wm-'));
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore', env: { ...process.env, XDG_CONFIG_HOME: config } });
  return {
    stop() {
      wm.kill('SIGKILL');
      rmSync(config, { recursive: true, force: true });
    },
  };
}

// Resolves once the window manager has taken the display.
export const windowManagerUp = () =>
  eventually('the window manager', () => /window id/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' })));

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// The windows titled KAVRO. xdotool walks the whole window tree, and a window that goes while it
// walks (a menu, a tooltip, one of WebKit's) ends it with an X error (BadWindow) instead of an
// answer: the search is then asked again. Without a match it ends with 1 and says nothing.
function windowsTitledKavro() {
  for (let tries = 1; ; tries += 1) {
    try {
      return execFileSync('xdotool', ['search', '--name', '^KAVRO$'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
        .trim()
        .split('\n')
        .filter(Boolean);
    } catch (error) {
      if (!/BadWindow/.test(String(error.stderr)) || tries === 20) return [];
      pause(50);
    }
  }
}

// The ICCCM state of window `id`; none for a window that has none, or has gone meanwhile.
function windowState(id) {
  try {
    return /window state: (\w+)/.exec(execFileSync('xprop', ['-id', id, 'WM_STATE'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }))?.[1];
  } catch {
    return undefined;
  }
}

// The windows titled KAVRO with the ICCCM state that tells iconified from hidden (GTK's other
// windows of that title have none), with their states.
function programWindows() {
  return windowsTitledKavro()
    .map((id) => ({ id, state: windowState(id) }))
    .filter((w) => w.state);
}

// The state of the program's window: 'Normal', 'Iconic', 'Withdrawn' or 'none'.
export const wmState = () => programWindows()[0]?.state ?? 'none';

// Alt+F4 on the program's window, as a user closes it from the keyboard: the window manager asks
// the window that has the focus to close.
export function closeWithKeyboard() {
  const window = programWindows().find((w) => w.state === 'Normal');
  if (!window) throw new Error(`no KAVRO window is shown (${wmState()})`);
  execFileSync('xdotool', ['windowactivate', '--sync', window.id], { timeout: 10000 });
  execFileSync('xdotool', ['key', '--clearmodifiers', 'alt+F4'], { timeout: 10000 });
}
