// The local MCP service seen from outside: the real program (through kavro-invoke) switched on and
// given an agent by the page's commands, and the official MCP client library talking to it over
// Streamable HTTP with the agent's bearer token.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { request as httpRequest } from 'node:http';
import { connect as tcpConnect } from 'node:net';
import { join } from 'node:path';
import { startInvoke } from './lib/invoke.mjs';
import { freePort, outsideContacts, repoRoot, sleep } from './lib/program.mjs';

const permissions = {
  allowConnect: false,
  allowSwitchNode: false,
  allowAddProxyRules: false,
  allowAddDirectRules: false,
  allowDisconnect: false,
};

function clientFor(endpoint, token) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'kavro-e2e', version: '1.0.0' });
  return { client, transport };
}

test('an MCP client lists and calls the tools with an agent token, and a wrong token is refused', async () => {
  const program = startInvoke();
  try {
    const port = await freePort();
    const state = await program.call('set_mcp_enabled', { enabled: true, port });
    assert.equal(state.enabled, true);
    assert.equal(state.listening, true);
    assert.equal(state.port, port);
    const endpoint = `http://127.0.0.1:${port}/mcp`;
    assert.equal(state.endpoint, endpoint);

    const created = await program.call('create_mcp_agent', {
      name: 'e2e agent',
      clientType: 'custom',
      scopes: ['read'],
      permissions,
    });
    assert.match(created.plainToken, /^kavro_mcp_[0-9a-f]{64}$/);
    assert.equal(created.clientConfigs.endpoint, endpoint);

    const { client, transport } = clientFor(endpoint, created.plainToken);
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: 'kavro-local-mcp', version: '1.0.6' });

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      [
        'get_capabilities',
        'get_vpn_status',
        'list_servers',
        'connect_vpn',
        'disconnect_vpn',
        'diagnose_connection',
        'preview_routing_rules',
        'apply_routing_rules',
        'rollback_routing_rules',
      ],
    );
    assert.deepEqual(tools.find((t) => t.name === 'diagnose_connection').inputSchema.required, ['target']);

    // The tools answer for real: the caller's own authorisation, and a refusal for want of a scope.
    const result = await client.callTool({ name: 'get_capabilities', arguments: {} });
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    assert.deepEqual(result.structuredContent.agentAuthorization, {
      agentId: created.agent.id,
      agentName: 'e2e agent',
      clientType: 'custom',
      permissions,
      scopes: ['read'],
    });
    assert.equal(result.structuredContent.kernel.name, 'sing-box');
    assert.deepEqual(
      result.structuredContent.supportedRuleTypes.map((r) => r.ruleType),
      ['domain', 'domain_suffix', 'domain_keyword', 'ip_cidr', 'process_name', 'service_preset'],
    );

    const denied = await client.callTool({ name: 'disconnect_vpn', arguments: {} });
    assert.equal(denied.isError, true);
    assert.deepEqual(denied.structuredContent, {
      error: "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限。",
      ok: false,
      tool: 'disconnect_vpn',
    });
    await client.close();

    // The same agent through the stdio bridge, configured the way its snippet says.
    const bridge = new Client({ name: 'kavro-e2e-stdio', version: '1.0.0' });
    await bridge.connect(
      new StdioClientTransport({
        command: process.execPath,
        args: [join(repoRoot, 'resources/scripts/kavro-mcp-stdio.mjs')],
        env: { ...process.env, KAVRO_MCP_URL: endpoint, KAVRO_MCP_TOKEN: created.plainToken },
      }),
    );
    assert.equal((await bridge.listTools()).tools.length, 9);
    await bridge.close();

    // The agent's use is on record.
    const after = await program.call('get_mcp_state');
    assert.notEqual(after.agents[0].lastUsedAt, null);

    const wrong = clientFor(endpoint, `kavro_mcp_${'0'.repeat(64)}`);
    await assert.rejects(wrong.client.connect(wrong.transport));
    const refused = await program.call('get_mcp_state');
    const entry = refused.auditLog.find((e) => e.tool === 'auth');
    assert.ok(entry, 'the refusal is in the audit log');
    assert.equal(entry.actor, 'unauthorized');
    assert.match(entry.summary, /^INVALID_TOKEN: /);
  } finally {
    const { code } = await program.close();
    assert.equal(code, 0, program.stderr());
    assert.deepEqual(await outsideContacts(), []);
  }
});

// Sockets of some local program: `idle` ones that send nothing and `slow` ones that trickle a
// request head a byte at a time; each connects again as soon as it is closed.
function startCrowd(port, { idle, slow }) {
  const head = 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n';
  let stopped = false;
  const sockets = new Set();
  const open = (trickle) => {
    if (stopped) return;
    const socket = tcpConnect(port, '127.0.0.1');
    sockets.add(socket);
    let sent = 0;
    const timer = trickle
      ? setInterval(() => {
          if (sent < head.length) socket.write(head[sent++]);
        }, 100)
      : null;
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(timer);
      sockets.delete(socket);
      setImmediate(() => open(trickle));
    });
  };
  for (let i = 0; i < idle; i++) open(false);
  for (let i = 0; i < slow; i++) open(true);
  return () => {
    stopped = true;
    for (const socket of sockets) socket.destroy();
  };
}

// One POST of exactly these body bytes; the status and the body of the reply.
function postRaw(port, body, headers) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(
      { host: '127.0.0.1', port, path: '/mcp', method: 'POST', headers: { ...headers, 'Content-Length': body.length } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

test('idle and slow local sockets do not lock the official client out, and bodies are read whole', async () => {
  const program = startInvoke();
  try {
    const port = await freePort();
    await program.call('set_mcp_enabled', { enabled: true, port });
    const created = await program.call('create_mcp_agent', {
      name: 'crowded agent',
      clientType: 'custom',
      scopes: ['read'],
      permissions,
    });
    const endpoint = `http://127.0.0.1:${port}/mcp`;

    const stopCrowd = startCrowd(port, { idle: 64, slow: 70 });
    let answered = 0;
    try {
      await sleep(500);
      for (let i = 0; i < 20; i++) {
        const { client, transport } = clientFor(endpoint, created.plainToken);
        try {
          await client.connect(transport, { timeout: 20000 });
          const result = await client.callTool({ name: 'get_capabilities', arguments: {} }, undefined, {
            timeout: 20000,
          });
          if (result.isError === false) answered++;
        } catch {
          // counted as not answered
        } finally {
          await client.close().catch(() => {});
        }
      }
    } finally {
      stopCrowd();
    }
    assert.ok(answered >= 18, `${answered} of 20 answered`);

    // A body that is not UTF-8 and one with more after a NUL byte are parse errors, not requests.
    const bodies = [Buffer.from([0x7b, 0xff, 0x7d]), Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping"}\0garbage')];
    for (const body of bodies) {
      const reply = await postRaw(port, body, { Authorization: `Bearer ${created.plainToken}` });
      assert.equal(reply.status, 400, reply.body);
      const parsed = JSON.parse(reply.body);
      assert.equal(parsed.error.code, -32700);
      assert.equal(parsed.id, null);
      assert.match(parsed.error.message, /^Parse error: ./);
    }
  } finally {
    const { code } = await program.close();
    assert.equal(code, 0, program.stderr());
    assert.deepEqual(await outsideContacts(), []);
  }
});

// One agent's session with the official client: connect, initialize, one tool call, close.
async function capabilitiesSession(endpoint, token) {
  const { client, transport } = clientFor(endpoint, token);
  await client.connect(transport, { timeout: 60000 });
  try {
    const result = await client.callTool({ name: 'get_capabilities', arguments: {} }, undefined, { timeout: 60000 });
    if (result.isError !== false) throw new Error(JSON.stringify(result));
  } finally {
    await client.close();
  }
}

test('bursts of agents are answered whole: 70 and 150 official clients at once, and 150 one-shot requests', async () => {
  const program = startInvoke();
  try {
    const port = await freePort();
    await program.call('set_mcp_enabled', { enabled: true, port });
    const created = await program.call('create_mcp_agent', {
      name: 'burst agent',
      clientType: 'custom',
      scopes: ['read'],
      permissions,
    });
    const endpoint = `http://127.0.0.1:${port}/mcp`;

    const session = () => capabilitiesSession(endpoint, created.plainToken);
    for (const size of [70, 150]) {
      const outcomes = await Promise.allSettled(Array.from({ length: size }, session));
      const failures = outcomes.filter((o) => o.status === 'rejected').map((o) => String(o.reason));
      assert.deepEqual(failures, [], `${failures.length} of ${size} clients at once failed`);
    }

    const statuses = await Promise.all(
      Array.from({ length: 150 }, (_, id) =>
        postRaw(port, Buffer.from(JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' })), {
          Authorization: `Bearer ${created.plainToken}`,
        }).then(
          (reply) => reply.status,
          (error) => `no status: ${error.message}`,
        ),
      ),
    );
    assert.deepEqual(
      statuses.filter((status) => status !== 200),
      [],
    );
  } finally {
    const { code } = await program.close();
    assert.equal(code, 0, program.stderr());
    assert.deepEqual(await outsideContacts(), []);
  }
});

test('a burst of 300 official clients from one busy process is answered whole, twice', async () => {
  const program = startInvoke();
  try {
    const port = await freePort();
    await program.call('set_mcp_enabled', { enabled: true, port });
    const created = await program.call('create_mcp_agent', {
      name: 'busy process',
      clientType: 'custom',
      scopes: ['read'],
      permissions,
    });
    const endpoint = `http://127.0.0.1:${port}/mcp`;

    // 300 clients of one event loop: their connections are accepted long before the loop gets
    // round to writing on them, and each must still be answered. The loop lags by itself (a second
    // or more, here), and the more so when the process has other work: it is kept busy for two
    // seconds just after the clients have asked to connect.
    const session = () => capabilitiesSession(endpoint, created.plainToken);
    const busy = (ms) => {
      const end = Date.now() + ms;
      while (Date.now() < end);
    };
    for (const round of [1, 2]) {
      const sessions = Array.from({ length: 300 }, session);
      setImmediate(() => busy(2000));
      const outcomes = await Promise.allSettled(sessions);
      const failures = outcomes.filter((o) => o.status === 'rejected').map((o) => String(o.reason));
      assert.deepEqual(failures, [], `round ${round}: ${failures.length} of 300 clients failed`);
    }
  } finally {
    const { code } = await program.close();
    assert.equal(code, 0, program.stderr());
    assert.deepEqual(await outsideContacts(), []);
  }
});
