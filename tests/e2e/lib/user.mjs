// What the connection scenarios share of the test user's desktop, of the stand-in engine's record
// and of its processes.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A new test user for scenario `name`: its own folder (`work`) under the system's temporary one, and
// the environment (`user`) that points the program's configuration, data and runtime folders and
// the desktop's settings into it. The configuration folder is made.
export function newUser(name) {
  const work = mkdtempSync(join(tmpdir(), `kavro-e2e-${name}-`));
  const user = {
    XDG_CONFIG_HOME: join(work, 'config'),
    XDG_DATA_HOME: join(work, 'data'),
    KAVRO_RUNTIME_BASE: join(work, 'var-lib'),
    GSETTINGS_BACKEND: 'keyfile',
  };
  mkdirSync(user.XDG_CONFIG_HOME, { recursive: true });
  return { work, user };
}

// The proxy of the user's own that the scenarios put in place before connecting.
export const USER_PROXY = { mode: "'auto'", http: "'corp.example':3128" };

// The desktop's proxy settings of `user` (its environment), as another program reads them, and
// the user's own proxy set up.
export function userDesktop(user) {
  const gsettings = (...args) =>
    execFileSync('gsettings', args, { env: { ...process.env, ...user }, encoding: 'utf8' }).trim();
  return {
    desktopProxy: () => ({
      mode: gsettings('get', 'org.gnome.system.proxy', 'mode'),
      http: `${gsettings('get', 'org.gnome.system.proxy.http', 'host')}:${gsettings('get', 'org.gnome.system.proxy.http', 'port')}`,
    }),
    setUserProxy: () => {
      gsettings('set', 'org.gnome.system.proxy', 'mode', 'auto');
      gsettings('set', 'org.gnome.system.proxy.http', 'host', 'corp.example');
      gsettings('set', 'org.gnome.system.proxy.http', 'port', '3128');
    },
  };
}

// What the stand-in wrote down of each of its invocations in the folder `record`: one whole JSON
// file per invocation, numbered from 1 in the order written, with no number left out.
export function engineInvocationsIn(record) {
  const invocations = [];
  for (let n = 1; existsSync(join(record, `${n}.json`)); n++) {
    invocations.push(JSON.parse(readFileSync(join(record, `${n}.json`), 'utf8')));
  }
  return invocations;
}

// The engine starts among them.
export const engineRunsIn = (record) => engineInvocationsIn(record).filter((r) => r.args[0] === 'run');

// Whether process `pid` still runs (a zombie, or one being released, counts as ended).
export const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\S+ \(.*\) [ZX]/s.test(stat);
  } catch {
    return false;
  }
};
