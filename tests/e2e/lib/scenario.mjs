// How every scenario ends: `steps` run; a failure is printed with the output of the processes in
// `outputs` (label: process); then, whatever happened, `stops` are called in their order and the
// `folders` removed; the programs the scenario ran must have reached nothing but this machine's
// loopback. The process ends with 0 when all of that held, else 1.
import { outsideContacts, removeFolder, removeLeftFolders } from './program.mjs';

export async function runScenario(name, steps, { outputs = {}, stops = [], folders = [] } = {}) {
  let failed = false;
  try {
    await steps();
  } catch (error) {
    failed = true;
    console.error(error);
    for (const [label, child] of Object.entries(outputs)) console.error(`--- ${label} output ---\n${child.output()}`);
  } finally {
    for (const stop of stops) {
      try {
        stop();
      } catch (error) {
        failed = true;
        console.error(error);
      }
    }
    for (const folder of folders) removeFolder(folder);
  }
  const outside = await outsideContacts();
  if (outside.length > 0) {
    failed = true;
    console.error(`--- addresses beyond the loopback ---\n${outside.join('\n')}`);
  }
  // Once the programs have ended, nothing writes in their folders any more.
  // A scenario's own folder that cannot be removed fails it; a program's home is only named.
  for (const dir of await removeLeftFolders()) {
    console.error(`left behind: ${dir}`);
    if (folders.includes(dir)) failed = true;
  }
  if (!failed) console.log(`${name} scenario passed`);
  process.exit(failed ? 1 : 0);
}
