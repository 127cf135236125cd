// What a headless run (scripts/run) takes its picture by: asked to, the program says on a line of
// its own when its page is on the screen, once, and a picture of the window taken then shows the
// page, not an empty window of one colour. Not asked, it says nothing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, sleep, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';

const step = (text) => console.log(`- ${text}`);
const PAINTED = 'kavro: the page has painted';
const said = (output) => output.split('\n').filter((l) => l === PAINTED).length;
const windowShown = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^KAVRO$'], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;
  }
};

const shots = mkdtempSync(join(tmpdir(), 'kavro-paint-'));
const program = await startProgram({ env: { KAVRO_ANNOUNCE_PAINT: '1' } });
let quiet = null;
await runScenario('first paint', async () => {
  step('asked, the program says that its page has painted');
  const started = Date.now();
  await eventually('the line', () => said(program.output()) >= 1, 120000, 50);
  const shot = join(shots, 'window.png');
  execFileSync('import', ['-window', 'root', '-crop', '380x690+0+0', shot]);
  const took = Date.now() - started;
  console.log(`  (said ${took} ms after the start)`);

  step('a picture taken then shows the page: more than one colour');
  const colours = Number(execFileSync('identify', ['-format', '%k', shot], { encoding: 'utf8' }));
  assert.ok(colours > 1, `the picture has ${colours} colour(s)`);
  console.log(`  (${colours} colours)`);

  step('it says so once');
  await sleep(2000);
  assert.equal(said(program.output()), 1);
  program.cleanup();
  await program.exited;

  step('not asked, it says nothing');
  quiet = await startProgram();
  await eventually('the window', windowShown, 60000);
  await sleep(2 * took + 2000);
  assert.equal(said(quiet.output()), 0);
}, {
  outputs: { program, get 'program not asked'() { return quiet ?? { output: () => '(not started)' }; } },
  stops: [program.cleanup, () => quiet?.cleanup()],
  folders: [shots],
});
