// The test's own StatusNotifierWatcher and host (tools/tray_watcher.py) as a child process: it
// reports the items that register with it and clicks their menus on request.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const watcherScript = fileURLToPath(new URL('../tools/tray_watcher.py', import.meta.url));

// The watcher answers one JSON line per request; events arrive as lines too. `serveAfterS`: the
// seconds between taking its name and serving its object.
export function startWatcher({ serveAfterS = 0 } = {}) {
  const args = serveAfterS ? ['--serve-after', String(serveAfterS)] : [];
  const child = spawn('/usr/bin/python3', [watcherScript, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let wake = () => {};
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(JSON.parse(line));
    wake();
  });
  const next = (predicate, limitMs = 30000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the watcher did not answer in time')), limitMs);
      const look = () => {
        const index = lines.findIndex(predicate);
        if (index < 0) return;
        clearTimeout(timer);
        resolve(lines.splice(index, 1)[0]);
      };
      wake = look;
      look();
    });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    next,
    async request(command) {
      child.stdin.write(JSON.stringify(command) + '\n');
      const answer = await next((l) => ['layout', 'clicked', 'props', 'activated', 'probe', 'host', 'error'].some((k) => k in l));
      if (answer.error) throw new Error(answer.error);
      return answer;
    },
    async stop() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}
