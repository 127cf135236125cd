// The command harness kavro-invoke as a child process with a clean machine of its own: commands go
// in as JSON lines, answers come back matched by id. Standard input stays open until `close`, so
// that the program (and whatever it serves) runs for as long as the test needs it. It runs under
// the same trace as the window's program (`outsideContacts`), unless `trace` is false (a benchmark
// that measures the program's own memory); `build` names another build folder.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { buildDir, traced } from './program.mjs';

export function startInvoke({ env: extraEnv = {}, trace = true, build = buildDir } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'kavro-invoke-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    GSETTINGS_BACKEND: 'memory',
    ...extraEnv,
  };
  const program = join(build, 'kavro-invoke');
  const [file, args] = trace ? traced(program) : [program, []];
  const child = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const waiting = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    const answer = JSON.parse(line);
    const pending = waiting.get(answer.id);
    if (pending) {
      waiting.delete(answer.id);
      pending(answer);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let next = 0;
  return {
    home,
    pid: child.pid,
    stderr: () => stderr,
    // The answer's value, or a thrown error with the command's failure text.
    async call(cmd, args = {}) {
      const id = ++next;
      const answered = new Promise((resolve) => waiting.set(id, resolve));
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      const answer = await answered;
      if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
      return answer.value;
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
      const result = await exited;
      clearTimeout(timer);
      rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
}
