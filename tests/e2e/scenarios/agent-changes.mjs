// An agent changes the connection while the window is open, in the real window under a window
// manager, the agent on the local MCP service through the official MCP client. The page connected
// on s1 leaves the agent's switch to s2 alone while its engine check is held (it shows the switch
// under way), and three switches in a row: none is cancelled, the program runs on the agent's
// server after each and the page names it as its route. An agent's routing change, whose reload's
// check is held, is not cancelled either. The agent's disconnect stays done: 10 s later the program
// is still not connected and the page says so. With the page idle, the agent's connect is shown at
// once, and after a reload. The ad-block allowlist saved right after the agent's disconnect
// connects nothing. The agent's disconnect 50, 150 or 300 ms after the user toggles smart split or
// picks another route, and as the page begins to bring back an engine killed from outside: 12 s
// later the program is not connected and the page says so, with no error. Connected by the user
// with the switch off, the agents' connects (another server, none named, the first again) run with
// the policy's split, which the switch then shows. A routing change, the agent's or the user's in the
// window, whose reload's engine check dies after the reload stopped the engine: the connection comes
// back as it ran, on the rules before the change, the agent is told the tunnel is protected and the
// page shows it running. With the switch off, an agent's plan that names the split on runs it, and
// the switch shows it. Alt+F4 then ends the program with 0, no engine left, the user's proxy back.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { buildDir, eventually, freePort, sleep, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { USER_PROXY, alive, engineInvocationsIn, engineRunsIn, newUser, userDesktop } from '../lib/user.mjs';
import { WebDriver } from '../lib/webdriver.mjs';
import { closeWithKeyboard, startWindowManager, windowManagerUp } from '../lib/window-manager.mjs';

const step = (text) => console.log(`- ${text}`);
const HOLD_MS = 8000;
const RELOAD_HOLD_MS = 6000;
// How long the page may take to show what the program did: its status poll runs every 2 s.
const SHOWN_MS = 10000;

const { work, user } = newUser('agent-changes');
const held = join(work, 'held-checks');
const record = join(work, 'engine-record');
mkdirSync(held, { recursive: true });
const { desktopProxy, setUserProxy } = userDesktop(user);
setUserProxy();

const vless = (host, n) => ({
  type: 'vless', tag: 'proxy', server: host, server_port: 443,
  uuid: `6f1c1b4e-1111-4c2a-9a51-0a5d7c1e000${n}`, tls: { enabled: true, server_name: host },
});
const SERVERS = [
  { id: 's1', name: '线路 s1', region: 'SG', outbounds: [vless('fast.kavro.test', 1)] },
  { id: 's2', name: '线路 s2', region: 'JP', outbounds: [vless('exit.kavro.test', 2)] },
];
const NAMES = { 'direct:s1': '线路 s1', 'direct:s2': '线路 s2' };

// Every engine check is let go at once, but for the one that `holdCheck` asks to hold.
const checks = () => engineInvocationsIn(record).filter((r) => r.args[0] === 'check');
const letGo = new Set();
let holding = null;
const releaser = setInterval(() => {
  for (const { pid } of checks()) {
    if (letGo.has(pid) || holding?.pid === pid) continue;
    if (holding && holding.pid === undefined && holding.skip-- === 0) {
      holding.pid = pid;
      holding.seen();
      continue;
    }
    letGo.add(pid);
    writeFileSync(join(held, String(pid)), '');
  }
}, 50);
// Holds the engine check that comes after `skip` more; resolves once it is there.
const holdCheck = (skip = 0) => {
  const hold = { skip };
  hold.held = new Promise((resolve) => (hold.seen = resolve));
  holding = hold;
  return hold.held;
};
const releaseHeldCheck = () => (holding = null);

const wm = startWindowManager();
await windowManagerUp();
const program = await startProgram({
  binary: 'kavro-e2e',
  env: {
    ...user,
    KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
    KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
    KAVRO_FAKE_ENGINE_RECORD: record,
    KAVRO_FAKE_ENGINE_CHECK_HOLD: held,
  },
});
const driver = await startDriver(program);
let agent = null;

await runScenario('agent-changes', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();
  const click = (selector) =>
    eventually(`a click on ${selector}`, () =>
      wd.execute('const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;', selector), 20000);
  const stage = () => wd.execute(`return { title: document.querySelector('.stage-title')?.textContent ?? '', route: document.querySelector('.route-name')?.textContent ?? '',
    phase: document.querySelector('.stage')?.dataset.phase ?? '', error: document.querySelector('.notice-error')?.textContent ?? '' }`);
  const status = () => wd.value('window.tiko.getVpnStatus()');
  // Fails with what the page showed last.
  const shows = async (what, title, route = null) => {
    let seen = null;
    try {
      return await eventually(`the page to show ${what}`, async () => {
        seen = await stage();
        return seen.title === title && (route === null || seen.route === route) && seen;
      }, SHOWN_MS, 100);
    } catch (error) {
      throw new Error(`${error.message}; the page showed ${JSON.stringify(seen)}, the program's status ${JSON.stringify(await status().catch((e) => e.message))}`);
    }
  };
  const runs = () => engineRunsIn(record).length;

  step('a subscription with two servers, system-proxy mode, "exit" remembered as the close choice');
  const saved = await wd.settle(`window.__KAVRO_SHELL__.invoke('save_subscription', ${JSON.stringify({ url: 'https://127.0.0.1:9/link', nodes: SERVERS })})`);
  assert.ok(saved.ok, JSON.stringify(saved));
  assert.equal((await wd.value(`window.tiko.setTunnelMode('proxy')`)).preferredMode, 'proxy');
  await wd.execute(`localStorage.setItem('tiko.closeChoice', 'exit'); localStorage.setItem('tiko.language', 'en'); window.__before = true; location.reload(); return true;`);
  await wd.pageLoaded({ also: `!window.__before && document.body.innerText.includes('线路 s1')`, what: 'the page to start again and show the route' });

  step('an agent allowed to connect, switch and disconnect, on the official MCP client');
  const port = await freePort();
  assert.equal((await wd.value(`window.tiko.setMcpEnabled(true, ${port})`)).listening, true);
  const created = await wd.value(`window.tiko.createMcpAgent('changes', 'custom', ['read', 'modify'], {
      allowConnect: true, allowSwitchNode: true, allowAddProxyRules: true, allowAddDirectRules: true, allowDisconnect: true })`);
  agent = new Client({ name: 'kavro-e2e-agent', version: '1.0.0' });
  await agent.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${created.plainToken}` } },
  }));
  const use = async (name, args = {}) => {
    const result = await agent.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
    assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent ?? result)}`);
    return result.structuredContent;
  };
  // The agent's connect: not cancelled, the program on its server, the page naming it.
  const connectsTo = async (nodeId, answered) => {
    const report = await answered;
    assert.equal(report.currentNode?.id, nodeId, JSON.stringify(report));
    const now = await status();
    assert.equal(now.connected, true, JSON.stringify(now));
    assert.equal(now.nodeId, nodeId, JSON.stringify(now));
    await shows(`the agent's ${nodeId}`, 'Protected', NAMES[nodeId]);
  };

  step('the page connects on s1');
  await click('button.orb');
  await shows('its connection', 'Protected', '线路 s1');
  assert.equal((await status()).nodeId, 'direct:s1');
  assert.equal(runs(), 1);

  step(`the agent switches to s2, its check held ${HOLD_MS / 1000} s: the page shows the switch under way and leaves it alone`);
  const checked = holdCheck();
  const switched = use('connect_vpn', { nodeId: 'direct:s2' });
  await checked;
  await shows('the switch under way', 'Connecting');
  await sleep(HOLD_MS);
  assert.equal((await stage()).title, 'Connecting');
  assert.equal(runs(), 1, 'no engine started while the check is held');
  releaseHeldCheck();
  await connectsTo('direct:s2', switched);
  assert.equal(runs(), 2);

  step('three switches in a row');
  for (const [i, nodeId] of ['direct:s1', 'direct:s2', 'direct:s1'].entries()) {
    await connectsTo(nodeId, use('connect_vpn', { nodeId }));
    assert.equal(runs(), 3 + i, `one engine start for each switch (${nodeId})`);
  }

  step(`an agent's routing change, its reload's check held ${RELOAD_HOLD_MS / 1000} s: not cancelled`);
  const plan = await use('preview_routing_rules', { operation: 'add', rules: [{ ruleType: 'domain', value: 'agent.kavro.test', outbound: 'direct' }] });
  // The new document is checked first; the reload's check is the one after.
  const reloadChecked = holdCheck(1);
  const applied = use('apply_routing_rules', { planId: plan.planId });
  await reloadChecked;
  await shows('the reload under way', 'Connecting');
  await sleep(RELOAD_HOLD_MS);
  releaseHeldCheck();
  const done = await applied;
  assert.equal(done.status, 'applied', JSON.stringify(done));
  assert.equal(done.verification?.tunnelReloaded, true, JSON.stringify(done));
  await shows('the reloaded connection', 'Protected', '线路 s1');
  assert.equal((await status()).nodeId, 'direct:s1');

  step('four routing changes 3 s apart, the page polling meanwhile: none cancelled');
  for (let i = 1; i <= 4; i++) {
    const due = sleep(3000);
    // A plan is made on the policy as it stands: each one after the change before it.
    const plan = await use('preview_routing_rules', { operation: 'add', rules: [{ ruleType: 'domain', value: `agent-${i}.kavro.test`, outbound: 'direct' }] });
    const result = await use('apply_routing_rules', { planId: plan.planId });
    assert.equal(result.status, 'applied', JSON.stringify(result));
    assert.equal(result.verification?.tunnelReloaded, true, JSON.stringify(result));
    await due;
  }
  await shows('the reloaded connection', 'Protected', '线路 s1');
  assert.equal((await status()).nodeId, 'direct:s1');

  step("the agent's disconnect stays done");
  const started = runs();
  assert.equal((await use('disconnect_vpn')).status, 'disconnected');
  await shows('the disconnect', 'Not connected');
  await sleep(10000);
  assert.deepEqual(await status(), { connected: false, mode: null, disconnectedBy: 'agent' });
  assert.equal((await stage()).title, 'Not connected');
  assert.equal(runs(), started, 'nothing connected again');

  step("the page idle: the agent's connect is shown at once, and after a reload");
  await connectsTo('direct:s2', use('connect_vpn', { nodeId: 'direct:s2' }));
  await wd.execute('window.__before = true; location.reload(); return true;');
  await wd.pageLoaded({ also: '!window.__before', what: 'the page to start again' });
  await shows('the connection after the reload', 'Protected', '线路 s2');

  step("the ad-block allowlist saved right after the agent's disconnect connects nothing");
  await click('.bottom-nav button:nth-of-type(3)');
  await eventually('the settings page', () => wd.execute(`return !!document.querySelector('.settings-page')`));
  await click('.settings-toggle-row .settings-mini-button');
  await eventually('the ad-block sheet', () => wd.execute(`return !!document.querySelector('.settings-modal .adblock-allowlist')`));
  const before = runs();
  assert.equal((await use('disconnect_vpn')).status, 'disconnected');
  await click('.settings-modal-actions .primary-button');
  await eventually('the sheet to close once saved', () => wd.execute(`return !document.querySelector('.settings-modal')`));
  await click('.bottom-nav button:nth-of-type(1)');
  await shows('the disconnect', 'Not connected');
  await sleep(10000);
  assert.equal((await status()).connected, false);
  assert.equal((await stage()).title, 'Not connected');
  assert.equal(runs(), before, 'nothing connected again');

  // The agent's disconnect stays done and the page says so, on the user's own route, whatever step
  // of the page's own change it met.
  let own = 'direct:s1';
  const endsDisconnected = async (what) => {
    await sleep(12000);
    assert.deepEqual(await status(), { connected: false, mode: null, disconnectedBy: 'agent' }, what);
    assert.deepEqual(await stage(), { title: 'Not connected', route: NAMES[own], phase: 'idle', error: '' }, what);
  };
  const connectOwn = async () => {
    await click('button.orb');
    await shows(`its own connection on ${own}`, 'Protected', NAMES[own]);
  };
  const pickOther = async () => {
    await click('.location-select-trigger');
    await eventually('the route menu', () => wd.execute(`return !!document.querySelector('.location-options')`));
    own = own === 'direct:s1' ? 'direct:s2' : 'direct:s1';
    await eventually(`a click on ${own}`, () => wd.execute(`const o = [...document.querySelectorAll('.location-option')].find((e) => e.textContent.includes(arguments[0]));
      if (o) o.click(); return !!o;`, NAMES[own]));
  };
  for (const [change, act] of [['smart split toggled', () => click('.dock-split')], ['the other route picked', pickOther]]) {
    for (const ms of [50, 150, 300]) {
      step(`the page connected, ${change}, the agent's disconnect ${ms} ms after the click`);
      await connectOwn();
      await act();
      await sleep(ms);
      assert.equal((await use('disconnect_vpn')).status, 'disconnected');
      await endsDisconnected(`${change}, the agent's disconnect ${ms} ms after`);
    }
  }

  for (const round of [1, 2]) {
    step(`the engine killed from outside, the agent's disconnect as the page begins to bring it back (${round} of 2)`);
    await connectOwn();
    const engine = engineRunsIn(record).at(-1);
    assert.ok(alive(engine.pid), 'the engine runs');
    process.kill(engine.pid, 'SIGKILL');
    await eventually('the page to begin bringing it back', async () => (await stage()).title === 'Reconnecting', SHOWN_MS, 20);
    assert.equal((await use('disconnect_vpn')).status, 'disconnected');
    await endsDisconnected(`the recovery met by the agent's disconnect (${round} of 2)`);
  }

  step("the user's own connection with the switch off, then an agent's connects to s2, with no server, to s1: the switch shows the split the engine runs with");
  // Whether the running engine's document sends domestic traffic direct.
  const documentSplits = () => (JSON.parse(engineRunsIn(record).at(-1).config).route?.rule_set ?? []).some((set) => set.tag === 'geosite-cn');
  const switchShows = () => wd.execute(`return document.querySelector('.dock-split')?.getAttribute('aria-checked')`);
  if (own !== 'direct:s1') {
    await pickOther();
    await eventually('the route menu to close', () => wd.execute(`return !document.querySelector('.location-options')`));
  }
  if ((await switchShows()) !== 'false') await click('.dock-split');
  await eventually('the switch off', async () => (await switchShows()) === 'false');
  await connectOwn();
  assert.equal(documentSplits(), false);
  for (const args of [{ nodeId: 'direct:s2' }, {}, { nodeId: 'direct:s1' }]) {
    const report = await use('connect_vpn', args);
    const splits = documentSplits();
    assert.equal(report.currentNode?.id, args.nodeId ?? 'direct:s2', JSON.stringify(report));
    await eventually(`the switch to show ${splits} after connect_vpn ${JSON.stringify(args)}`, async () => (await switchShows()) === String(splits), SHOWN_MS, 100);
  }

  // The running engine's document routes `domain` direct.
  const documentRoutes = (domain) =>
    (JSON.parse(engineRunsIn(record).at(-1).config).route?.rules ?? []).some((r) => r.outbound === 'direct' && (r.domain ?? []).includes(domain));
  // A routing change whose reload's own engine check dies, after the reload stopped the engine: the
  // program brings back the connection as it ran, on the rules before the change, and the page
  // shows it running.
  const reloadCheckDies = async (what, apply) => {
    const before = await status();
    assert.equal(before.connected, true, JSON.stringify(before));
    const dying = holdCheck(1);
    const hold = holding;
    const answered = apply();
    await dying;
    process.kill(hold.pid, 'SIGKILL');
    releaseHeldCheck();
    const text = await answered;
    const after = await status();
    assert.deepEqual(after, before, `${what}: the connection brought back as it ran`);
    assert.ok(alive(engineRunsIn(record).at(-1).pid), `${what}: the engine brought back runs`);
    await shows(`the connection brought back after ${what}`, 'Protected', NAMES[before.nodeId]);
    return text;
  };
  const dyingRule = (value) => [{ ruleType: 'domain', value, outbound: 'direct' }];

  step("an agent's routing change whose reload's check dies: the connection comes back, the agent is told the tunnel is protected, the page shows it");
  const dyingPlan = await use('preview_routing_rules', { operation: 'add', rules: dyingRule('dies.kavro.test') });
  const toldAgent = await reloadCheckDies("the agent's change", async () => {
    const result = await agent.callTool({ name: 'apply_routing_rules', arguments: { planId: dyingPlan.planId } }, undefined, { timeout: 120000 });
    assert.equal(result.isError, true, JSON.stringify(result));
    return JSON.stringify(result.structuredContent);
  });
  assert.ok(toldAgent.includes('AUTO_ROLLBACK_COMPLETED') && toldAgent.includes('隧道保持安全保护状态，未退化为全局直连；恢复验证：通过'), toldAgent);
  assert.equal(documentRoutes('dies.kavro.test'), false, 'the rules before the change');

  step("the user's own routing change in the window, its reload's check dying: the connection comes back, the page is told the rules are back");
  const toldPage = await reloadCheckDies("the page's change", async () => {
    const plan = await wd.value(`window.tiko.previewCustomRouting('add', ${JSON.stringify(dyingRule('dies-too.kavro.test'))})`);
    const settled = await wd.settle(`window.tiko.applyCustomRouting(${JSON.stringify(plan.planId)})`);
    assert.ok('error' in settled, JSON.stringify(settled));
    return settled.error;
  });
  assert.ok(toldPage.includes('应用失败，已自动恢复上一份安全配置') && !toldPage.includes('断开'), toldPage);
  assert.equal(documentRoutes('dies-too.kavro.test'), false, 'the rules before the change');

  step("the user's connection with the switch off, then an agent's plan that names the split on (the policy's switch): the engine runs the split and the switch shows it");
  await click('.dock-split');
  await eventually('the switch off', async () => (await switchShows()) === 'false');
  await eventually('the connection rebuilt without the split', async () => {
    const now = await status();
    return now.connected && now.smartSplit === false && !documentSplits();
  }, SHOWN_MS, 100);
  const named = await use('preview_routing_rules', { operation: 'add', smartSplit: true, rules: dyingRule('named.kavro.test') });
  const appliedNamed = await use('apply_routing_rules', { planId: named.planId });
  assert.equal(appliedNamed.verification?.tunnelReloaded, true, JSON.stringify(appliedNamed));
  assert.equal(documentSplits(), true, 'the engine runs the split the plan names');
  assert.equal((await status()).smartSplit, true);
  await eventually('the switch to show the split the plan named', async () => (await switchShows()) === 'true', SHOWN_MS, 100);

  step('Alt+F4 ends the program with 0: no engine left, the user\'s proxy back');
  await agent.close();
  agent = null;
  closeWithKeyboard();
  const exit = await Promise.race([program.exited, sleep(30000).then(() => 'still running')]);
  assert.deepEqual(exit, { code: 0, signal: null });
  for (const run of engineRunsIn(record)) await eventually('the engine to end with the program', () => !alive(run.pid), 10000);
  assert.deepEqual(desktopProxy(), USER_PROXY);
}, {
  outputs: { program, driver },
  stops: [() => clearInterval(releaser), () => void agent?.close().catch(() => {}), driver.stop, program.cleanup, wm.stop],
  folders: [work],
});
