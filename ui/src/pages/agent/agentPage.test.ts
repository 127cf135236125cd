import { describe, expect, test } from 'vitest';
import { createAgentPageStore, failureText, type McpBridge } from './agentPageStore';
import {
  buildSnippets,
  chipMarker,
  nameForClientType,
  readState,
  snippetTexts,
  tabForClientType,
  TOKEN_PLACEHOLDER,
  tunnelModeInUse,
  type ClientType,
  type PermissionKey,
} from './model';
import { translatorFor } from '../../i18n/translate';

const AGENT = {
  id: 'agent_1',
  name: 'Claude Code',
  clientType: 'claude-code',
  tokenPreview: 'kvr_ab…1234',
  scopes: ['read', 'modify'],
  permissions: { allowConnect: true, allowSwitchNode: false, allowAddProxyRules: true, allowAddDirectRules: false, allowDisconnect: false },
  lastUsedAt: null,
  revokedAt: null,
};
const OTHER = { ...AGENT, id: 'agent_2', name: 'Other' };

function view(extra: Record<string, unknown> = {}) {
  return {
    enabled: false,
    listening: false,
    port: 38410,
    agents: [AGENT, OTHER, { ...AGENT, id: 'gone', revokedAt: 1700000000 }],
    pendingConfirmations: [],
    auditLog: [],
    policy: { policyVersion: 3, customRules: [], snapshots: [] },
    servicePresets: [{ id: 'github', name: 'GitHub', domainSuffix: ['github.com', 'githubusercontent.com'] }],
    clientConfigs: {
      claudeCode: { cliCommand: 'cli from view', mcpJson: 'json from view' },
      codex: { configToml: 'toml from view' },
      universalStdio: { mcpJson: 'stdio from view' },
    },
    ...extra,
  };
}

interface Held {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

// A bridge that records every call and answers from a script; `defer` holds answers back.
function fakeBridge(answers: Record<string, unknown> = {}) {
  const calls: [string, unknown[]][] = [];
  const held: Record<string, Held[]> = {};
  const deferred = new Set<string>();
  const op =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, args]);
      if (deferred.has(name)) return new Promise((resolve, reject) => (held[name] ??= []).push({ resolve, reject }));
      const answer = name in answers ? answers[name] : view();
      return answer instanceof Error || (typeof answer === 'string' && answer.startsWith('!'))
        ? Promise.reject(typeof answer === 'string' ? answer.slice(1) : answer)
        : Promise.resolve(answer);
    };
  const bridge: McpBridge = {
    getMcpState: op('getMcpState') as McpBridge['getMcpState'],
    setMcpEnabled: op('setMcpEnabled') as McpBridge['setMcpEnabled'],
    createMcpAgent: op('createMcpAgent') as McpBridge['createMcpAgent'],
    updateMcpAgent: op('updateMcpAgent') as McpBridge['updateMcpAgent'],
    revokeMcpAgent: op('revokeMcpAgent') as McpBridge['revokeMcpAgent'],
    resolveMcpConfirmation: op('resolveMcpConfirmation') as McpBridge['resolveMcpConfirmation'],
    previewCustomRouting: op('previewCustomRouting') as McpBridge['previewCustomRouting'],
    applyCustomRouting: op('applyCustomRouting') as McpBridge['applyCustomRouting'],
    rollbackCustomRouting: op('rollbackCustomRouting') as McpBridge['rollbackCustomRouting'],
    removeCustomRule: op('removeCustomRule') as McpBridge['removeCustomRule'],
  };
  const named = (name: string) => calls.filter(([n]) => n === name).map(([, args]) => args);
  return { bridge, calls, named, held, deferred, answers };
}

function setup(answers: Record<string, unknown> = {}, language = 'en') {
  const fake = fakeBridge(answers);
  const reports: string[] = [];
  const clipboard: string[] = [];
  let clipboardRefuses = false;
  const store = createAgentPageStore({
    bridge: () => fake.bridge,
    translate: translatorFor(language),
    reportNotice: (text) => reports.push(`notice: ${text}`),
    reportError: (text) => reports.push(`error: ${text}`),
    writeClipboard: async (text) => {
      if (clipboardRefuses) throw new Error('denied');
      clipboard.push(text);
    },
  });
  return { store, fake, reports, clipboard, refuseClipboard: () => (clipboardRefuses = true) };
}

const PLAN = {
  planId: 'plan_0123456789ab',
  basePolicyVersion: 3,
  addedRules: [{ id: 'rule_suffix_example.com', ruleType: 'domain_suffix', value: 'example.com', outbound: 'proxy', createdBy: 'KAVRO App 用户' }],
  removedRules: [],
  conflicts: [],
  reconnectRequired: true,
};

describe('client configurations', () => {
  test('built in the page from the port and the token, in their exact forms', () => {
    const texts = buildSnippets(38410, 'TOKEN');
    expect(texts.cliCommand).toBe(
      'claude mcp add --transport http kavro http://127.0.0.1:38410/mcp --header "Authorization: Bearer TOKEN"',
    );
    expect(texts.claudeJson).toBe(
      [
        '{',
        '  "mcpServers": {',
        '    "kavro": {',
        '      "type": "http",',
        '      "url": "http://127.0.0.1:38410/mcp",',
        '      "headers": {',
        '        "Authorization": "Bearer TOKEN"',
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    );
    expect(texts.codexToml).toBe(
      '# ~/.codex/config.toml\n[mcp_servers.kavro]\nurl = "http://127.0.0.1:38410/mcp"\n\n[mcp_servers.kavro.http_headers]\nAuthorization = "Bearer TOKEN"',
    );
    expect(JSON.parse(texts.stdioJson)).toEqual({
      mcpServers: {
        kavro: {
          command: 'node',
          args: ['<PATH_TO_KAVRO>/scripts/kavro-mcp-stdio.mjs'],
          env: { KAVRO_MCP_URL: 'http://127.0.0.1:38410/mcp', KAVRO_MCP_TOKEN: 'TOKEN' },
        },
      },
    });
    expect(Object.keys(JSON.parse(texts.stdioJson).mcpServers.kavro)).toEqual(['command', 'args', 'env']);
  });

  test('each text comes first from the issued credential, then the state view, then the page', () => {
    expect(snippetTexts(null, null)).toEqual(buildSnippets(38410, TOKEN_PLACEHOLDER));
    const state = readState(view());
    expect(snippetTexts(null, state).codexToml).toBe('toml from view');
    const issued = {
      agent: readState({ agents: [AGENT] }).agents[0],
      plainToken: 'kvr_full',
      clientConfigs: { claudeCode: { cliCommand: 'cli with token' } },
    };
    expect(snippetTexts(issued, state)).toEqual({
      cliCommand: 'cli with token',
      claudeJson: 'json from view',
      codexToml: 'toml from view',
      stdioJson: 'stdio from view',
    });
    // A credential without configurations and no view: built with the plain token.
    expect(snippetTexts({ ...issued, clientConfigs: null }, null).cliCommand).toContain('Bearer kvr_full"');
  });
});

describe('form rules', () => {
  test.each<[string, ClientType, string]>([
    ['Claude Code', 'codex', 'OpenAI Codex'],
    ['OpenAI Codex', 'claude-code', 'Claude Code'],
    ['My agent', 'codex', 'My agent'],
    ['Claude Code', 'custom', 'Claude Code'],
    ['Claude Code ', 'codex', 'Claude Code '],
  ])('name %j after choosing %s is %j', (name, type, expected) => {
    expect(nameForClientType(name, type)).toBe(expected);
  });

  test('the snippet tab follows the client type', () => {
    expect([tabForClientType('codex'), tabForClientType('claude-code'), tabForClientType('custom')]).toEqual([
      'codex',
      'claude',
      'stdio',
    ]);
  });

  test.each<[PermissionKey, boolean, string]>([
    ['allowConnect', true, '✓ '],
    ['allowConnect', false, '+ '],
    ['allowSwitchNode', false, '+ '],
    ['allowAddProxyRules', false, '+ '],
    ['allowAddDirectRules', false, '🔒 '],
    ['allowDisconnect', false, '🔒 '],
    ['allowDisconnect', true, '✓ '],
  ])('chip %s granted=%s begins with %j', (key, granted, marker) => {
    expect(chipMarker(key, granted)).toBe(marker);
  });

  test('an odd state view reads as empty values instead of failing', () => {
    const state = readState({ agents: [null, 5], policy: 'x', port: '1', auditLog: {} });
    expect(state.port).toBeNull();
    expect(state.agents).toHaveLength(2);
    expect(state.agents[0].permissions.allowConnect).toBe(false);
    expect(state.policy.customRules).toEqual([]);
    expect(readState(null).clientConfigs).toBeNull();
  });

  test('failures are reported as the native text, unchanged', () => {
    expect(failureText('未找到该预览方案。')).toBe('未找到该预览方案。');
    expect(failureText(new Error('boom'))).toBe('boom');
    expect(failureText({ message: '' })).toBe('');
    expect(failureText(42)).toBe('42');
  });
});

describe('loading', () => {
  test('without the operation loading ends and nothing is asked', async () => {
    const { store, fake, reports } = setup();
    delete fake.bridge.getMcpState;
    await store.load();
    expect(store.getState()).toMatchObject({ loading: false, view: null });
    expect(reports).toEqual([]);
  });

  test('a failed load reports the error and ends loading; the switch then does nothing', async () => {
    const { store, fake, reports } = setup({ getMcpState: '!MCP 配置不可用。' });
    await store.load();
    expect(store.getState()).toMatchObject({ loading: false, view: null });
    expect(reports).toEqual(['error: MCP 配置不可用。']);
    await store.toggleService();
    expect(fake.named('setMcpEnabled')).toEqual([]);
  });
});

describe('the service switch', () => {
  test('sends the opposite of enabled with the view port and reports the answer port', async () => {
    const { store, fake, reports } = setup({ setMcpEnabled: view({ enabled: true, listening: true, port: 40001 }) });
    await store.load();
    await store.toggleService();
    expect(fake.named('setMcpEnabled')).toEqual([[true, 38410]]);
    expect(store.getState().view?.listening).toBe(true);
    expect(reports).toEqual(['notice: Local MCP server started on 127.0.0.1:40001']);
    expect(store.getState().busy).toBe(false);
  });

  test('switching off reports the stop in Chinese; a refusal keeps the view', async () => {
    const on = setup({ getMcpState: view({ enabled: true, listening: true }), setMcpEnabled: view() }, 'zh');
    await on.store.load();
    await on.store.toggleService();
    expect(on.fake.named('setMcpEnabled')).toEqual([[false, 38410]]);
    expect(on.reports).toEqual(['notice: 本地 MCP 服务已关闭（当前 VPN 连接保持不断开）']);

    const refused = setup({ setMcpEnabled: '!端口 38410 已被占用。' });
    await refused.store.load();
    const before = refused.store.getState().view;
    await refused.store.toggleService();
    expect(refused.store.getState().view).toBe(before);
    expect(refused.reports).toEqual(['error: 端口 38410 已被占用。']);
    expect(refused.store.getState().busy).toBe(false);
  });
});

describe('agents', () => {
  const created = { agent: { ...AGENT, id: 'agent_9', name: 'AI Agent', clientType: 'codex' }, plainToken: 'kvr_secret', clientConfigs: { codex: { configToml: 'toml with secret' } } };

  test('a blank name creates "AI Agent" with the ticked scopes in order and the five permissions', async () => {
    const { store, fake, reports } = setup({ createMcpAgent: created });
    await store.load();
    store.setClientType('codex');
    expect(store.getState().agentName).toBe('OpenAI Codex');
    store.setForm({ agentName: '   ', scopes: { read: false, diagnose: true, modify: true } });
    store.setForm({ permissions: { ...store.getState().permissions, allowDisconnect: true } });
    await store.createAgent();
    expect(fake.named('createMcpAgent')).toEqual([
      [
        'AI Agent',
        'codex',
        ['diagnose', 'modify'],
        { allowConnect: true, allowSwitchNode: true, allowAddProxyRules: true, allowAddDirectRules: false, allowDisconnect: true },
      ],
    ]);
    const state = store.getState();
    expect(state.issued?.plainToken).toBe('kvr_secret');
    expect(state.tab).toBe('codex');
    expect(snippetTexts(state.issued, state.view).codexToml).toBe('toml with secret');
    // Loaded again after the creation, and the form keeps its values.
    expect(fake.named('getMcpState')).toHaveLength(2);
    expect(state.agentName).toBe('   ');
    expect(reports).toEqual(['notice: Created token for "AI Agent"']);
  });

  test('with no scope ticked nothing is sent', async () => {
    const { store, fake, reports } = setup({}, 'zh');
    store.setForm({ scopes: { read: false, diagnose: false, modify: false } });
    await store.createAgent();
    expect(fake.named('createMcpAgent')).toEqual([]);
    expect(reports).toEqual(['error: 请至少勾选一项基础权限（读取 / 诊断 / 修改）。']);
  });

  test('two quick clicks on a chip both send the value inverted from the agent as drawn', async () => {
    const { store, fake } = setup();
    await store.load();
    fake.deferred.add('updateMcpAgent');
    const drawn = store.getState().view!.agents[0];
    const first = store.togglePermission(drawn, 'allowSwitchNode');
    const second = store.togglePermission(drawn, 'allowSwitchNode');
    expect(store.getState().busy).toBe(true);
    const sent = fake.named('updateMcpAgent');
    expect(sent).toHaveLength(2);
    expect(sent[0]).toEqual(sent[1]);
    expect(sent[0]).toEqual(['agent_1', ['read', 'modify'], { ...AGENT.permissions, allowSwitchNode: true }]);
    for (const h of fake.held.updateMcpAgent) h.resolve(view());
    await Promise.all([first, second]);
    expect(store.getState().busy).toBe(false);
  });

  test('revoking another agent keeps the token banner; revoking the issued one drops it', async () => {
    const { store, reports } = setup({
      createMcpAgent: { agent: AGENT, plainToken: 'kvr_secret', clientConfigs: null },
    });
    await store.load();
    await store.createAgent();
    reports.length = 0;
    await store.revokeAgent(store.getState().view!.agents[1]);
    expect(store.getState().issued?.plainToken).toBe('kvr_secret');
    await store.revokeAgent(store.getState().view!.agents[0]);
    expect(store.getState().issued).toBeNull();
    expect(reports).toEqual([
      'notice: Revoked "Other" (VPN tunnel remains unaffected)',
      'notice: Revoked "Claude Code" (VPN tunnel remains unaffected)',
    ]);
  });

  test('approving and rejecting a confirmation', async () => {
    const { store, fake, reports } = setup();
    const confirmation = { confirmationId: 'conf_1', agentName: 'Codex', action: 'disconnect_vpn', summary: 's', status: 'pending' };
    await store.resolveConfirmation(confirmation, true);
    await store.resolveConfirmation(confirmation, false);
    expect(fake.named('resolveMcpConfirmation')).toEqual([
      ['conf_1', true],
      ['conf_1', false],
    ]);
    expect(reports).toEqual(['notice: Approved action. The Agent can now proceed.', 'notice: Rejected action request.']);
  });
});

describe('routing rules', () => {
  test('the preset rule type takes the first preset, and without presets an empty value', async () => {
    const { store, fake, reports } = setup({ getMcpState: view({ servicePresets: [] }) });
    store.setForm({ ruleValue: 'x.com' });
    store.setRuleType('service_preset');
    expect(store.getState().ruleValue).toBe('');
    await store.previewRule();
    expect(fake.named('previewCustomRouting')).toEqual([]);
    expect(reports).toEqual(['error: Enter a domain, IP/CIDR, process name, or preset.']);

    const withPresets = setup();
    await withPresets.store.load();
    withPresets.store.setRuleType('service_preset');
    expect(withPresets.store.getState().ruleValue).toBe('github');
    withPresets.store.setRuleType('ip_cidr');
    expect(withPresets.store.getState().ruleValue).toBe('');
  });

  test('a preview sends one trimmed rule without smart split; a failed one keeps the plan', async () => {
    const { store, fake, reports } = setup({ previewCustomRouting: PLAN });
    store.setForm({ ruleValue: '  example.com ', ruleNote: '  ', ruleOutbound: 'direct' });
    await store.previewRule();
    expect(fake.named('previewCustomRouting')).toEqual([
      ['add', [{ ruleType: 'domain_suffix', value: 'example.com', outbound: 'direct' }]],
    ]);
    expect(store.getState().plan?.planId).toBe('plan_0123456789ab');
    store.setForm({ ruleNote: ' test ' });
    fake.answers.previewCustomRouting = '!E_RULE_INVALID: 规则值无效。';
    await store.previewRule();
    expect(fake.named('previewCustomRouting')[1][1]).toEqual([
      { ruleType: 'domain_suffix', value: 'example.com', outbound: 'direct', note: 'test' },
    ]);
    expect(store.getState().plan?.planId).toBe('plan_0123456789ab');
    expect(reports).toEqual([
      'notice: Preview generated. Review the diff and click Apply.',
      'error: E_RULE_INVALID: 规则值无效。',
    ]);
  });

  test('apply: a failure keeps the plan and shows the native text; success clears the form and loads', async () => {
    const { store, fake, reports } = setup({ previewCustomRouting: PLAN, applyCustomRouting: '!应用失败，已自动恢复上一份安全配置：check failed' });
    store.setForm({ ruleValue: 'example.com', ruleNote: 'n' });
    await store.previewRule();
    await store.applyPlan();
    expect(store.getState().plan).not.toBeNull();
    expect(reports.at(-1)).toBe('error: 应用失败，已自动恢复上一份安全配置：check failed');
    fake.answers.applyCustomRouting = view();
    await store.applyPlan();
    expect(fake.named('applyCustomRouting')).toEqual([['plan_0123456789ab'], ['plan_0123456789ab']]);
    expect(store.getState()).toMatchObject({ plan: null, ruleValue: '', ruleNote: '', busy: false });
    expect(fake.named('getMcpState')).toHaveLength(1);
    expect(reports.at(-1)).toBe('notice: Routing rules applied and verified by the local kernel!');
  });

  test('rollback by the button and by a snapshot row: same notice, plan dropped; removal keeps the plan', async () => {
    const { store, fake, reports } = setup({ previewCustomRouting: PLAN, rollbackCustomRouting: view() });
    store.setForm({ ruleValue: 'example.com' });
    await store.previewRule();
    await store.removeRule({ id: 'rule_x', ruleType: 'domain', value: 'x', outbound: 'proxy', sourcePreset: null, createdBy: 'u' });
    expect(store.getState().plan).not.toBeNull();
    await store.rollback();
    expect(store.getState().plan).toBeNull();
    await store.rollback('snap_v3_1700000000');
    expect(fake.named('removeCustomRule')).toEqual([['rule_x']]);
    expect(fake.named('rollbackCustomRouting')).toEqual([[undefined], ['snap_v3_1700000000']]);
    expect(reports.slice(1)).toEqual([
      'notice: Removed custom routing rule.',
      'notice: Restored previous safe routing configuration!',
      'notice: Restored previous safe routing configuration!',
    ]);
  });
});

describe('the mode shown', () => {
  // The settings page says connections use the system proxy when the engine lacks the network
  // capability; the agent page names the same mode.
  test.each([
    ['tun', false, 'tun'],
    ['tun', true, 'proxy'],
    ['proxy', false, 'proxy'],
    ['proxy', true, 'proxy'],
  ] as const)('asked %s, capability missing %s: %s', (asked, missing, shown) => {
    expect(tunnelModeInUse(asked, missing)).toBe(shown);
  });
});

describe('copy', () => {
  test('reports the label, or the fixed text when the clipboard refuses', async () => {
    const { store, clipboard, reports, refuseClipboard } = setup();
    await store.copy('kvr_secret', 'Token');
    refuseClipboard();
    await store.copy('x', 'config.toml');
    expect(clipboard).toEqual(['kvr_secret']);
    expect(reports).toEqual(['notice: Copied Token', 'error: Could not copy automatically.']);
  });
});
