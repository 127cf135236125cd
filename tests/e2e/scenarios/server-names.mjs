// Server names with lone surrogate halves in the real window: the account's server list the page
// holds travels whole with every latency batch, connection test and connect, so a list whose
// chosen server's name holds a lone half, one where another server's name holds one, and one with a
// name cut inside an emoji must each be answered as a clean list is; the program reads each half
// as U+FFFD where it shows a name (the connection test's sentence) and where it keeps one (the
// list its agents are given).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startEndpointsFile } from '../lib/endpoints.mjs';
import { buildDir, freePort, startDriver, startProgram } from '../lib/program.mjs';
import { runScenario } from '../lib/scenario.mjs';
import { newUser } from '../lib/user.mjs';
import { WebDriver } from '../lib/webdriver.mjs';

const step = (text) => console.log(`- ${text}`);

const { work, user } = newUser('server-names');

// Each list's two names as the page's script writes them (WebDriver carries JSON, which holds no
// lone half: the halves are made in the page), and as the program must read them. The chosen
// server "fast" answers through the stand-in engine; "dead" refuses.
const LISTS = [
  { what: 'a clean list', fast: `'Singapore 01'`, dead: `'Tokyo 02'`, read: ['Singapore 01', 'Tokyo 02'] },
  {
    what: "the chosen server's name holds a lone half",
    fast: `JSON.parse('"Singapore \\\\ud800 01"')`,
    dead: `'Tokyo 02'`,
    read: ['Singapore \ufffd 01', 'Tokyo 02'],
  },
  {
    what: "another server's name holds a lone half",
    fast: `'Singapore 01'`,
    dead: `'Tokyo 02 \\udc00'`,
    read: ['Singapore 01', 'Tokyo 02 \ufffd'],
  },
  {
    what: 'a name cut inside an emoji',
    fast: `'🇸🇬 Singapore'.slice(0, 3)`,
    dead: `'🇯🇵 Tokyo'.slice(0, 1)`,
    read: ['🇸\ufffd', '\ufffd'],
  },
];

const endpoints = await startEndpointsFile(work);
const program = await startProgram({
  env: {
    ...user,
    KAVRO_RESOURCE_DIR: join(buildDir, 'resources'),
    KAVRO_ENDPOINTS: endpoints.file,
    KAVRO_FAKE_ENGINE_LOOPBACK_ONLY: '1',
  },
});
const driver = await startDriver(program);
let agent = null;
await runScenario('server-names', async () => {
  const wd = new WebDriver(driver.port);
  await wd.start();
  await wd.pageLoaded();
  assert.equal((await wd.value(`window.tiko.setTunnelMode('proxy')`)).preferredMode, 'proxy');

  step('an agent of the local MCP service, to read the list the program keeps');
  const port = await freePort();
  assert.equal((await wd.value(`window.tiko.setMcpEnabled(true, ${port})`)).listening, true);
  const created = await wd.settle(`window.tiko.createMcpAgent('names', 'custom', ['read'], {
      allowConnect: false, allowSwitchNode: false, allowAddProxyRules: false, allowAddDirectRules: false, allowDisconnect: false })`);
  assert.ok(created.ok?.plainToken, JSON.stringify(created));
  agent = new Client({ name: 'kavro-e2e', version: '1.0.0' });
  await agent.connect(
    new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${created.ok.plainToken}` } },
    }),
  );

  const answers = [];
  for (const list of LISTS) {
    step(`${list.what}: latency batch, connection test, connect`);
    const answer = await wd.settle(`(async () => {
      const vless = (host, n) => ({ type: 'vless', tag: 'proxy', server: host, server_port: 443,
        uuid: '6f1c1b4e-1111-4c2a-9a51-0a5d7c1e000' + n, tls: { enabled: true, server_name: host } });
      const nodes = [
        { id: 'fast', name: ${list.fast}, region: 'SG', outbounds: [vless('fast.kavro.test', 1)] },
        { id: 'dead', name: ${list.dead}, region: 'JP', outbounds: [vless('dead.kavro.test', 2)] },
      ];
      const settled = (call) => call.then((ok) => ({ ok }), (error) => ({ error: String(error) }));
      return {
        wellFormed: nodes.map((n) => n.name.isWellFormed()),
        ping: await settled(window.tiko.pingNodes(['fast', 'dead'], 'session', nodes, 'names')),
        test: await settled(window.tiko.testConnection('fast', false, 'session', nodes)),
        connect: await settled(window.tiko.connect('fast', false, 'session', nodes)),
      };
    })()`);
    assert.ok(answer.ok, JSON.stringify(answer));
    const { wellFormed, ping, test, connect } = answer.ok;
    console.log(`  ${JSON.stringify({ ping, test, connect })}`);
    // The page really holds the halves it is meant to hold.
    assert.deepEqual(wellFormed, list.read.map((name) => !name.includes('\ufffd')));

    assert.ok(Number.isInteger(ping.ok?.results?.fast) && ping.ok.results.fast >= 1, JSON.stringify(ping));
    assert.equal(ping.ok.results.dead, null);
    assert.equal(test.ok?.ok, true, JSON.stringify(test));
    assert.equal(test.ok.message, `${list.read[0]} 可访问公网，延迟 ${test.ok.latencyMs} ms。`);
    assert.deepEqual(connect, { ok: { message: 'VPN 已连接。', mode: 'proxy', ok: true } });

    const listed = await agent.callTool({ name: 'list_servers', arguments: {} });
    assert.equal(listed.isError, false, JSON.stringify(listed));
    assert.deepEqual(listed.structuredContent.servers.map((s) => [s.id, s.name]), [['fast', list.read[0]], ['dead', list.read[1]]]);
    assert.deepEqual(await wd.settle(`window.tiko.disconnect()`), { ok: { ok: true } });
    answers.push({
      ping: Object.keys(ping.ok.results),
      test: { ...test.ok, latencyMs: 'ms', message: test.ok.message.replace(list.read[0], 'NAME').replace(/\d+ ms/, 'N ms') },
      connect,
    });
  }

  step('every list is answered as the clean list is');
  for (const [i, answer] of answers.entries()) assert.deepEqual(answer, answers[0], LISTS[i].what);
}, {
  outputs: { program, driver },
  stops: [() => void agent?.close().catch(() => {}), driver.stop, program.cleanup, endpoints.fakes.stop],
  folders: [work],
});
