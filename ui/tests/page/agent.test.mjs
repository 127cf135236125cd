// The agent page in Chromium with the stub desktop shell: reached from the settings page, it
// switches the local MCP service on, creates an agent and shows its token once, changes a
// pre-authorisation, resolves a pending confirmation announced by "mcp-state-changed", previews,
// applies (after a refused apply) and rolls back a routing rule, revokes the agent and stops
// listening when left. A screenshot of the page goes to artifacts/.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, settled, WINDOW } from './lib/browser.mjs';
import { builtPages, repoRoot } from './lib/build.mjs';
import { serveDirectory } from './lib/static.mjs';
import { installStubHost } from './lib/stubHost.mjs';

const ARTIFACTS = join(repoRoot, 'artifacts');
let site;
let browser;

before(async () => {
  site = await serveDirectory((await builtPages()).product);
  browser = await launchBrowser();
  mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await site?.close();
});

const NATIVE_PLACEHOLDER = '<在下方创建 Agent 获取专属凭证>';

function configsFor(token, port = 38410) {
  const url = `http://127.0.0.1:${port}/mcp`;
  return {
    endpoint: url,
    claudeCode: {
      cliCommand: `claude mcp add --transport http kavro ${url} --header "Authorization: Bearer ${token}"`,
      mcpJson: JSON.stringify({ mcpServers: { kavro: { type: 'http', url, headers: { Authorization: `Bearer ${token}` } } } }, null, 2),
    },
    codex: {
      configToml: `# ~/.codex/config.toml\n[mcp_servers.kavro]\nurl = "${url}"\n\n[mcp_servers.kavro.http_headers]\nAuthorization = "Bearer ${token}"`,
      stdioConfigToml: '',
    },
    universalStdio: { mcpJson: `{ "token": "${token}" }` },
  };
}

const PERMISSIONS = { allowConnect: true, allowSwitchNode: true, allowAddProxyRules: true, allowAddDirectRules: false, allowDisconnect: false };
const AGENT = {
  id: 'agent_codex',
  name: 'OpenAI Codex',
  clientType: 'codex',
  tokenHash: 'h',
  tokenPreview: 'kvr_Ab…9xYz',
  scopes: ['read', 'diagnose', 'modify'],
  permissions: PERMISSIONS,
  createdAt: 1700000000,
  lastUsedAt: null,
  revokedAt: null,
};
const RULE = {
  id: 'rule_suffix_example.com',
  ruleType: 'domain_suffix',
  value: 'example.com',
  outbound: 'proxy',
  sourcePreset: null,
  note: null,
  createdBy: 'KAVRO App 用户',
  createdAt: 1700000100,
};
const BASELINE = { snapshotId: 'snap_initial', policyVersion: 1, smartSplit: true, customRules: [], createdAt: 1700000000, createdBy: 'system', reason: '初始安全基线配置' };
const APPLY_SNAPSHOT = { ...BASELINE, snapshotId: 'snap_v1_1700000100', createdBy: 'KAVRO App 用户', reason: '客户端手动应用方案 plan_0123456789ab' };

function mcpView({ enabled = false, agents = [], pending = [], rules = [], snapshots = [BASELINE], version = 1, audit = [] } = {}) {
  const active = agents.filter((a) => !a.revokedAt);
  return {
    enabled,
    listening: enabled,
    port: 38410,
    endpoint: 'http://127.0.0.1:38410/mcp',
    agents,
    pendingConfirmations: pending,
    auditLog: audit,
    policy: { policyVersion: version, smartSplit: true, customRules: rules, snapshots, lastDiffSummary: null },
    servicePresets: [{ id: 'github', name: 'GitHub', domainSuffix: ['github.com', 'githubusercontent.com'] }],
    clientConfigs: configsFor(active[0]?.tokenPreview ?? NATIVE_PLACEHOLDER),
  };
}

const PLAN = {
  planId: 'plan_0123456789ab',
  agentId: 'user_ui',
  agentName: 'KAVRO App 用户',
  basePolicyVersion: 1,
  operation: 'add',
  targetSmartSplit: true,
  proposedRules: [RULE],
  addedRules: [RULE],
  removedRules: [],
  unchangedCount: 0,
  conflicts: [
    {
      ruleType: 'domain_suffix',
      value: 'example.com',
      previousOutbound: 'direct',
      newOutbound: 'proxy',
      conflictSource: 'custom_rule',
      description: '该规则会改变现有流量的出口。',
    },
  ],
  reconnectRequired: false,
  requiresUserConfirmation: false,
  confirmationReason: null,
  userApproved: true,
  simulateFailure: false,
  createdAt: 1700000100,
  expiresAt: 1700000700,
};

const BASE_ANSWERS = {
  get_api_base_url: { ok: 'https://svc.test/tiko-api' },
  get_subscription: {
    ok: { configured: false, url: null, host: '', updatedAt: null, nodes: [], traffic: null, expireAt: null },
  },
  get_vpn_status: { ok: { connected: false, mode: null } },
  get_startup_enabled: { ok: false },
  get_tunnel_mode: { ok: { platform: 'windows', preferredMode: 'tun', activeMode: null, tunHelperInstalled: true } },
  get_adblock_settings: { ok: { enabled: false, allowlist: [], ruleCount: 0 } },
  get_session: { ok: null },
  get_mcp_state: { ok: mcpView() },
};

async function openAgentPage({ answers = {}, language = 'en' } = {}) {
  const context = await browser.newContext({ viewport: WINDOW, locale: 'en-US', reducedMotion: 'reduce' });
  await context.addInitScript(installStubHost, { answers: { ...BASE_ANSWERS, ...answers } });
  await context.addInitScript((code) => {
    localStorage.setItem('tiko.language', code);
    // The clipboard as the page sees it: records what is copied, or refuses on demand.
    window.__copied = [];
    window.__clipboardRefuses = false;
    Object.defineProperty(Navigator.prototype, 'clipboard', {
      configurable: true,
      get: () => ({
        writeText: (t) => (window.__clipboardRefuses ? Promise.reject(new Error('denied')) : (window.__copied.push(t), Promise.resolve())),
      }),
    });
  }, language);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${site.url}/`);
  await page.click('.bottom-nav button:nth-of-type(3)');
  await page.click('.mcp-settings-entry-row');
  await page.waitForSelector('.mcp-page');
  return { context, page, errors };
}

const commands = (page, name) => page.evaluate((n) => window.__stubHost.commands(n), name);
const script = (page, name, scripted) => page.evaluate(([n, s]) => window.__stubHost.script(n, s), [name, scripted]);
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const noticeIs = (page, value) =>
  page.waitForFunction((v) => document.querySelector('.notice span')?.textContent === v, value);

describe('the agent page', () => {
  test('service, agent, token, permissions, confirmation, routing plan and rollback, revoke', async () => {
    const { context, page, errors } = await openAgentPage();
    await page.waitForFunction(() => document.querySelector('.mcp-metrics-bar'));
    assert.equal(await text(page, '.mcp-page h2'), 'Local MCP (AI Agent Control)');
    assert.deepEqual(await texts(page, '.mcp-pill'), ['○ OFF BY DEFAULT', '127.0.0.1:38410']);
    assert.deepEqual(await texts(page, '.mcp-metrics-bar strong'), ['v1', 'TUN', '0', '0']);
    // Loaded: the view's snippets carry the native placeholder, not the page's own.
    assert.ok((await text(page, '.mcp-code')).includes(NATIVE_PLACEHOLDER));
    // The agent page's subscription, beside the connection controller's, which follows agents'
    // changes of the connection whatever page is shown.
    assert.equal(await page.evaluate(() => window.__stubHost.listenerCount('mcp-state-changed')), 2);

    // The service switch.
    await script(page, 'set_mcp_enabled', { ok: mcpView({ enabled: true }) });
    await page.click('.mcp-hero-card .toggle');
    await noticeIs(page, 'Local MCP server started on 127.0.0.1:38410');
    assert.deepEqual(await commands(page, 'set_mcp_enabled'), [{ enabled: true, port: 38410 }]);
    assert.deepEqual(await texts(page, '.mcp-pill'), ['● RUNNING', '127.0.0.1:38410']);
    assert.equal(await page.getAttribute('.mcp-hero-card .toggle', 'aria-checked'), 'true');
    await settled(page);
    await page.screenshot({ path: join(ARTIFACTS, 'page-agent-running-380x690.png') });

    // A new agent: the client type renames the default name, the token is shown once.
    await script(page, 'create_mcp_agent', {
      ok: { agent: AGENT, plainToken: 'kvr_FULL_SECRET_TOKEN', clientConfigs: configsFor('kvr_FULL_SECRET_TOKEN') },
    });
    await script(page, 'get_mcp_state', { ok: mcpView({ enabled: true, agents: [AGENT] }) });
    await page.selectOption('.mcp-create-agent-form select', 'codex');
    assert.equal(await page.inputValue('.mcp-create-agent-form input[type="text"]'), 'OpenAI Codex');
    await page.click('.mcp-check:has-text("Auto-allow disconnect_vpn") input');
    await page.click('.mcp-create-agent-form button[type="submit"]');
    await noticeIs(page, 'Created token for "OpenAI Codex"');
    assert.deepEqual(await commands(page, 'create_mcp_agent'), [
      {
        name: 'OpenAI Codex',
        clientType: 'codex',
        scopes: ['read', 'diagnose', 'modify'],
        permissions: { ...PERMISSIONS, allowDisconnect: true },
      },
    ]);
    assert.equal(await text(page, '.mcp-issued-banner strong'), '🎉 Token created for "OpenAI Codex" (shown once)');
    assert.equal(await text(page, '.mcp-token-box'), 'kvr_FULL_SECRET_TOKEN');
    assert.equal(await text(page, '.mcp-config-tabs [aria-selected="true"]'), 'OpenAI Codex');
    assert.ok((await text(page, '.mcp-code')).endsWith('Authorization = "Bearer kvr_FULL_SECRET_TOKEN"'));
    assert.equal(await text(page, '.mcp-agent-line'), 'codex · kvr_Ab…9xYz · Scopes: read, diagnose, modify');
    assert.deepEqual(await texts(page, '.mcp-perm-chip'), ['✓ Connect', '✓ Switch Node', '✓ Proxy Rules', '🔒 Direct Rules', '🔒 Disconnect']);
    await page.click('.mcp-issued-banner button');
    await noticeIs(page, 'Copied Token');
    assert.deepEqual(await page.evaluate(() => window.__copied), ['kvr_FULL_SECRET_TOKEN']);
    await settled(page);
    await page.screenshot({ path: join(ARTIFACTS, 'page-agent-token-380x690.png') });

    // One pre-authorisation chip.
    const granted = { ...AGENT, permissions: { ...PERMISSIONS, allowAddDirectRules: true } };
    await script(page, 'update_mcp_agent', { ok: mcpView({ enabled: true, agents: [granted] }) });
    await page.click('.mcp-perm-chip:has-text("Direct Rules")');
    await page.waitForSelector('.mcp-perm-chip.on:has-text("✓ Direct Rules")');
    assert.deepEqual(await commands(page, 'update_mcp_agent'), [
      { agentId: 'agent_codex', scopes: ['read', 'diagnose', 'modify'], permissions: { ...PERMISSIONS, allowAddDirectRules: true } },
    ]);

    // A confirmation announced by the native side, then approved.
    const pending = { confirmationId: 'conf_1', agentName: 'OpenAI Codex', action: 'disconnect_vpn', summary: '断开当前 VPN 连接', status: 'pending' };
    await script(page, 'get_mcp_state', { ok: mcpView({ enabled: true, agents: [granted], pending: [pending] }) });
    await page.evaluate(() => window.__stubHost.emit('mcp-state-changed', null));
    await page.waitForSelector('[role="region"][aria-label="Pending high-risk confirmations"]');
    assert.equal(await text(page, '.mcp-confirmation-text'), 'OpenAI Codex · disconnect_vpn断开当前 VPN 连接');
    await script(page, 'resolve_mcp_confirmation', {
      ok: mcpView({ enabled: true, agents: [granted], pending: [{ ...pending, status: 'approved' }] }),
    });
    await page.click('.mcp-confirmation button:has-text("Approve")');
    await noticeIs(page, 'Approved action. The Agent can now proceed.');
    assert.deepEqual(await commands(page, 'resolve_mcp_confirmation'), [{ confirmationId: 'conf_1', approve: true }]);
    assert.equal(await page.$('.mcp-alert-card'), null);

    // A routing rule: preview, a refused apply keeps the plan, then apply.
    await script(page, 'preview_custom_routing', { ok: PLAN });
    await page.fill('.mcp-target-field input', '  example.com ');
    await page.fill('.mcp-note-field input', 'test');
    await page.click('.mcp-rule-form button[type="submit"]');
    await page.waitForSelector('.mcp-preview-box');
    assert.deepEqual(await commands(page, 'preview_custom_routing'), [
      { operation: 'add', rules: [{ ruleType: 'domain_suffix', value: 'example.com', outbound: 'proxy', note: 'test' }] },
    ]);
    assert.equal(await text(page, '.mcp-preview-box h3'), '📋 Proposed Plan Preview · plan_0123456789ab');
    assert.equal(await text(page, '.mcp-preview-base'), 'Base Version v1 · Will take effect on next connection');
    assert.deepEqual(await texts(page, '.mcp-preview-diff .mcp-diff-line'), [
      '+ [新增] domain_suffix: example.com → PROXY',
      '⚠️ [custom_rule] 该规则会改变现有流量的出口。',
    ]);
    // The native side's sentence, in the page's language, with the engine's own words kept.
    await script(page, 'apply_custom_routing', { error: '应用失败，已自动恢复上一份安全配置：engine check failed' });
    await page.click('.mcp-preview-box .primary-button');
    await page.waitForFunction(
      (v) => document.querySelector('.notice.notice-error span')?.textContent === v,
      'Applying failed; the last safe configuration was restored automatically: engine check failed',
    );
    assert.ok(await page.$('.mcp-preview-box'));

    const applied = mcpView({ enabled: true, agents: [granted], rules: [RULE], snapshots: [BASELINE, APPLY_SNAPSHOT], version: 2 });
    await script(page, 'apply_custom_routing', { ok: applied });
    await script(page, 'get_mcp_state', { ok: applied });
    await page.click('.mcp-preview-box .primary-button');
    await noticeIs(page, 'Routing rules applied and verified by the local kernel!');
    assert.equal(await page.$('.mcp-preview-box'), null);
    assert.equal(await page.inputValue('.mcp-target-field input'), '');
    assert.deepEqual(await commands(page, 'apply_custom_routing'), [{ planId: 'plan_0123456789ab' }, { planId: 'plan_0123456789ab' }]);
    assert.equal(await text(page, '.mcp-active-head strong'), 'Active Custom Routing Rules (1)');
    assert.deepEqual(await texts(page, '.mcp-rule-row .mcp-outbound-tag'), ['VPN (PROXY)']);
    assert.equal(await text(page, '.mcp-rollback-btn'), '↺ Rollback to Previous Safe Snapshot (2)');
    assert.deepEqual(await texts(page, '.mcp-metrics-bar strong'), ['v2', 'TUN', '1', '1']);

    // Roll back to the previous snapshot: the id is left out.
    await script(page, 'rollback_custom_routing', { ok: mcpView({ enabled: true, agents: [granted], version: 3, snapshots: [BASELINE, APPLY_SNAPSHOT] }) });
    await script(page, 'get_mcp_state', { ok: mcpView({ enabled: true, agents: [granted], version: 3, snapshots: [BASELINE, APPLY_SNAPSHOT] }) });
    await page.click('.mcp-rollback-btn');
    await noticeIs(page, 'Restored previous safe routing configuration!');
    assert.deepEqual(await commands(page, 'rollback_custom_routing'), [{}]);
    assert.equal(await text(page, '.mcp-active-rules .mcp-empty'), 'No custom rules active. Traffic follows default routing policy.');

    // Revoking the issued agent takes its token off the page.
    await script(page, 'revoke_mcp_agent', { ok: mcpView({ enabled: true, agents: [{ ...granted, revokedAt: 1700000200 }] }) });
    await page.click('.mcp-agent-card .device-revoke-button');
    await noticeIs(page, 'Revoked "OpenAI Codex" (VPN tunnel remains unaffected)');
    assert.deepEqual(await commands(page, 'revoke_mcp_agent'), [{ agentId: 'agent_codex' }]);
    assert.equal(await page.$('.mcp-issued-banner'), null);
    assert.ok((await text(page, '.mcp-agent-list')).startsWith('No active agents yet.'));

    // Leaving the page ends the subscription.
    await page.click('.settings-back');
    await page.waitForSelector('.mcp-page', { state: 'detached' });
    assert.equal(await page.evaluate(() => window.__stubHost.listenerCount('mcp-state-changed')), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('in Chinese: a refused clipboard, the scope check, and snapshot and audit disclosures', async () => {
    const audit = Array.from({ length: 40 }, (_, i) => ({
      id: `audit_${i}`,
      timestamp: 1700000000 + i,
      actor: 'user',
      tool: 'remove_custom_rule',
      status: 'ok',
      summary: `移除自定义分流规则 rule_${i}`,
    }));
    const { context, page, errors } = await openAgentPage({
      language: 'zh',
      answers: { get_mcp_state: { ok: mcpView({ snapshots: [BASELINE, APPLY_SNAPSHOT], audit }) } },
    });
    await page.waitForSelector('.mcp-audit-disclosure');
    assert.equal(await text(page, '.mcp-audit-disclosure summary strong'), '操作审计日志（最近 40 条）');
    assert.equal((await page.$$('.mcp-audit-row')).length, 15);
    assert.equal(await text(page, '.mcp-snapshots-disclosure summary strong'), '历史安全快照（最近 2 份）');
    assert.equal(await page.$eval('.mcp-snapshots-disclosure', (e) => e.open), false);

    await page.evaluate(() => (window.__clipboardRefuses = true));
    await page.click('.mcp-code-block button');
    await page.waitForFunction(() => document.querySelector('.notice.notice-error span')?.textContent === '复制失败，请手动选中复制。');

    await page.fill('.mcp-create-agent-form input[type="text"]', 'x'.repeat(50));
    assert.equal((await page.inputValue('.mcp-create-agent-form input[type="text"]')).length, 40);
    for (const scope of ['read', 'diagnose', 'modify']) await page.click(`.mcp-check:has-text("${scope}") input`);
    await page.click('.mcp-create-agent-form button[type="submit"]');
    await page.waitForFunction(
      () => document.querySelector('.notice.notice-error span')?.textContent === '请至少勾选一项基础权限（读取 / 诊断 / 修改）。',
    );
    assert.deepEqual(await commands(page, 'create_mcp_agent'), []);

    await script(page, 'rollback_custom_routing', { ok: mcpView() });
    await page.click('.mcp-snapshots-disclosure summary');
    await page.click('.mcp-snapshot-row:has-text("snap_initial") button');
    await noticeIs(page, '已一键恢复到上一个安全分流配置！');
    assert.deepEqual(await commands(page, 'rollback_custom_routing'), [{ snapshotId: 'snap_initial' }]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
