// Runs one scenario in a desktop of its own: a private D-Bus session and a fresh Xvfb display.
// The display lives as long as the scenario: an X server starts over whenever its last client
// leaves, and a program that opens the display in that moment is refused, so between one program
// of a scenario and the next the server must not reset (-noreset).
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

// The display has no graphics card: GL is Mesa's software rasteriser, which WebKit's painting
// threads, each with a GL context of its own, can crash on a loaded machine (seen as a segmentation
// fault inside swrast_dri.so in two painting threads at once, the page's web process gone with its
// WebDriver session). The page is painted by the processor instead, as WebKit offers for such
// displays; the compositor and everything else stay as they are.
function desktopEnv() {
  return { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1', ...process.env };
}

export function runInDesktop(scenario, { timeoutMs = 300000 } = {}) {
  const script = fileURLToPath(new URL(`../scenarios/${scenario}`, import.meta.url));
  return new Promise((resolve, reject) => {
    const child = spawn(
      'dbus-run-session',
      ['--', 'xvfb-run', '-a', '-s', '-noreset -screen 0 1280x800x24', process.execPath, script],
      { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: desktopEnv() },
    );
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => {
      output += `\n[scenario ${scenario} ran out of time]\n`;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output });
    });
  });
}
