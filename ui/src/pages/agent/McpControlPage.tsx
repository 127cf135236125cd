// The agent page "mcp": the local MCP service switch, agent credentials with their scopes and
// pre-authorisations, the agents' pending confirmations, ready-made client configurations, custom
// routing rules previewed, applied and rolled back, and the audit log.
import { Fragment, useEffect, useState, useSyncExternalStore, type FormEvent, type ReactNode } from 'react';
import { Icon } from '../../components/Icon';
import { formatMessage } from '../../i18n/plural';
import { translatorFor, type Translate } from '../../i18n/translate';
import type { TunnelMode } from '../../state/rootStore';
import { createAgentPageStore, type AgentPageDeps, type AgentPageState, type AgentPageStore } from './agentPageStore';
import {
  activeAgents,
  AGENT_NAME_MAX,
  AUDIT_ROWS_SHOWN,
  chipMarker,
  pendingConfirmations,
  PERMISSION_KEYS,
  shownPort,
  snippetTexts,
  summaryPieces,
  timeOfDay,
  type ClientType,
  type CustomRouteRule,
  type PermissionKey,
  type RuleType,
  type Scope,
  type SnippetTab,
} from './model';

export interface McpControlPageProps {
  language: string;
  tunnelMode: TunnelMode;
  onBack(): void;
  // Empties the page error, then sets the notice.
  reportNotice(text: string): void;
  // Empties the notice, then sets the error.
  reportError(text: string): void;
  bridge: AgentPageDeps['bridge'];
  writeClipboard(text: string): Promise<void>;
  // Follows the native side's announcements of a changed MCP state; answers the end of it.
  onStateChanged?(reload: () => void): () => void;
}

// Only the English texts hold plural forms ("{n, plural, one {# rule} other {# rules}}").
const fill = (text: string, values: Record<string, string | number>) => formatMessage(text, 'en', values);

const SCOPE_TEXTS: Record<Scope, [string, string]> = {
  read: ['读取状态与节点', 'Read status & servers'],
  diagnose: ['执行连接与 DNS 诊断', 'Run DNS & route diagnostics'],
  modify: ['连接与修改分流规则', 'Connect & manage routing rules'],
};

const PERMISSION_FORM_TEXTS: Record<PermissionKey, [string, string]> = {
  allowConnect: ['允许自动连接 VPN', 'Auto-allow connect_vpn'],
  allowSwitchNode: ['允许切换节点', 'Auto-allow switching node'],
  allowAddProxyRules: ['允许新增走 VPN (proxy) 规则', 'Auto-allow adding proxy rules'],
  allowAddDirectRules: ['允许新增直连 (direct) 规则（默认需确认）', 'Auto-allow direct bypass rules'],
  allowDisconnect: ['允许断开 VPN（默认需确认）', 'Auto-allow disconnect_vpn'],
};

const PERMISSION_CHIP_TEXTS: Record<PermissionKey, [string, string]> = {
  allowConnect: ['连接 VPN', 'Connect'],
  allowSwitchNode: ['切换节点', 'Switch Node'],
  allowAddProxyRules: ['走 VPN 规则', 'Proxy Rules'],
  allowAddDirectRules: ['直连规则', 'Direct Rules'],
  allowDisconnect: ['断开 VPN', 'Disconnect'],
};

const RULE_TYPES: readonly [RuleType, string, string][] = [
  ['domain_suffix', '域名后缀 (domain_suffix)', 'Domain Suffix (domain_suffix)'],
  ['domain', '精确域名 (domain)', 'Exact Domain (domain)'],
  ['ip_cidr', 'IP / CIDR 网段 (ip_cidr)', 'IP / CIDR (ip_cidr)'],
  ['process_name', '应用进程名 (process_name · 仅 TUN)', 'Process Name (TUN only)'],
  ['service_preset', '已验证服务预设 (service_preset)', 'Verified Service Preset'],
];

const TABS: readonly [SnippetTab, string][] = [
  ['claude', 'Claude Code'],
  ['codex', 'OpenAI Codex'],
  ['stdio', 'Stdio Bridge (通用)'],
];

const PROMPTS: readonly [string, string][] = [
  ['检查我的 VPN 状态。', 'Check my VPN status.'],
  [
    '先预览让这个测试域名走 VPN 的方案，其他规则保持不变。',
    'Preview routing this test domain through the VPN while keeping other rules unchanged.',
  ],
  ['应用我已授权的方案，并检查是否真正生效。', 'Apply the authorized plan and verify that the route is active.'],
  ['恢复到上一个配置。', 'Roll back to the previous configuration.'],
];

function valuePlaceholder(ruleType: RuleType): string {
  if (ruleType === 'ip_cidr') return '1.1.1.1/32';
  if (ruleType === 'process_name') return 'curl / claude';
  return 'example.com';
}

function Group(props: { number: string; title: string; line: string; className?: string; children: ReactNode }) {
  return (
    <section className={props.className ? `settings-group mcp-group ${props.className}` : 'settings-group mcp-group'}>
      <div className="settings-group-heading">
        <span className="settings-group-number">{props.number}</span>
        <div>
          <h2>{props.title}</h2>
          <p>{props.line}</p>
        </div>
      </div>
      {props.children}
    </section>
  );
}

function CodeBlock(props: { title: string; button: string; text: string; onCopy(): void }) {
  return (
    <div className="mcp-code-block">
      <div className="mcp-code-head">
        <span>{props.title}</span>
        <button type="button" className="settings-mini-button" onClick={props.onCopy}>
          {props.button}
        </button>
      </div>
      <pre className="mcp-code">{props.text}</pre>
    </div>
  );
}

function RuleLine(props: { rule: CustomRouteRule; marker: string; className: string }) {
  return (
    <div className={props.className}>
      <span className="mcp-diff-marker">{props.marker}</span> <code>{`${props.rule.ruleType}: ${props.rule.value}`}</code>{' '}
      <span className="mcp-diff-outbound">{`→ ${props.rule.outbound.toUpperCase()}`}</span>
    </div>
  );
}

function ServiceCard({ s, t, store, tunnelMode }: { s: AgentPageState; t: Translate; store: AgentPageStore; tunnelMode: TunnelMode }) {
  const view = s.view;
  const listening = view?.listening === true;
  return (
    <div className="card mcp-hero-card">
      <div className="mcp-pills">
        <span className={listening ? 'mcp-pill is-running' : 'mcp-pill'}>
          {listening ? t('● 运行中', '● RUNNING') : t('○ 默认关闭', '○ OFF BY DEFAULT')}
        </span>
        <span className="mcp-pill is-loopback">{`127.0.0.1:${shownPort(view)}`}</span>
      </div>
      <h3 className="mcp-hero-title">
        {listening
          ? t('本机 MCP 服务已开启，仅响应本机 127.0.0.1 授权请求', 'Local MCP server active on loopback 127.0.0.1 only')
          : t('开启本机 MCP 服务，让您的 AI 助手安全接管网络诊断与分流', 'Enable Local MCP to let your AI agent diagnose & route traffic')}
      </h3>
      <p className="mcp-safety">
        {t(
          '安全承诺：不开放任意 Shell 或文件读写；不暴露节点私钥、订阅凭证或访问历史；关闭 MCP 或撤销 Agent 绝不会断开正在运行的 VPN。',
          'Safety guarantee: No arbitrary shell/file access; node private keys and subscription secrets are never exposed; stopping MCP or revoking agents never disconnects your active VPN.',
        )}
      </p>
      <div className="mcp-switch-row">
        <span>{t('开启本地 MCP 服务', 'Enable Local MCP Server')}</span>
        <button
          type="button"
          className={view?.enabled ? 'toggle on' : 'toggle'}
          role="switch"
          aria-checked={view?.enabled === true}
          aria-label={t('开启本地 MCP 服务', 'Enable Local MCP Server')}
          disabled={s.busy || s.loading}
          onClick={() => void store.toggleService()}
        />
      </div>
      {view ? (
        <div className="mcp-metrics-bar">
          <div>
            <small>{t('策略版本', 'Policy Version')}</small>
            <strong>{`v${view.policy.policyVersion}`}</strong>
          </div>
          <div>
            <small>{t('当前模式', 'Active Mode')}</small>
            <strong>{tunnelMode.toUpperCase()}</strong>
          </div>
          <div>
            <small>{t('授权 Agent', 'Active Agents')}</small>
            <strong>{activeAgents(view).length}</strong>
          </div>
          <div>
            <small>{t('自定义规则', 'Custom Rules')}</small>
            <strong>{view.policy.customRules.length}</strong>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function Confirmations({ s, t, store }: { s: AgentPageState; t: Translate; store: AgentPageStore }) {
  const pending = pendingConfirmations(s.view);
  if (pending.length === 0) return null;
  return (
    <div className="card mcp-alert-card" role="region" aria-label={t('待确认高风险操作', 'Pending high-risk confirmations')}>
      <h3>{t('⚠️ 待您确认的操作请求', '⚠️ Action Requests Awaiting Your Confirmation')}</h3>
      <p>{t('超出预先授权范围的操作必须由您在应用内手动批准', 'Out-of-scope actions require explicit user approval')}</p>
      {pending.map((c) => (
        <div key={c.confirmationId} className="mcp-confirmation">
          <div className="mcp-confirmation-text">
            <strong>{c.agentName}</strong>
            {' · '}
            <code>{c.action}</code>
            <p>{c.summary}</p>
          </div>
          <div className="mcp-confirmation-actions">
            <button type="button" className="quiet-button" disabled={s.busy} onClick={() => void store.resolveConfirmation(c, false)}>
              {t('拒绝', 'Reject')}
            </button>
            <button type="button" className="primary-button" disabled={s.busy} onClick={() => void store.resolveConfirmation(c, true)}>
              {t('批准执行', 'Approve')}
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

function Agents({ s, t, store }: { s: AgentPageState; t: Translate; store: AgentPageStore }) {
  const agents = activeAgents(s.view);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void store.createAgent();
  };
  return (
    <Group
      number="01"
      title={t('谁在控制 · 允许改什么', 'Authorized Agents & Scopes')}
      line={t('为每个 AI 客户端分配独立、可随时撤销的凭证，并精细限制自动执行范围。', 'Issue per-agent revocable tokens and configure pre-authorized boundaries.')}
    >
      <form className="card mcp-create-agent-form" onSubmit={submit}>
        <div className="mcp-form-row">
          <label>
            <span>{t('Agent 名称', 'Agent Name')}</span>
            <input
              type="text"
              required
              maxLength={AGENT_NAME_MAX}
              placeholder="Claude Code / Codex"
              value={s.agentName}
              onChange={(e) => store.setForm({ agentName: e.target.value })}
            />
          </label>
          <label>
            <span>{t('客户端类型', 'Client Type')}</span>
            <select value={s.clientType} onChange={(e) => store.setClientType(e.target.value as ClientType)}>
              <option value="claude-code">Claude Code</option>
              <option value="codex">OpenAI Codex</option>
              <option value="custom">Cursor / Windsurf / Stdio</option>
            </select>
          </label>
        </div>
        <div className="mcp-checks">
          {(Object.keys(SCOPE_TEXTS) as Scope[]).map((scope) => (
            <label key={scope} className="mcp-check">
              <input
                type="checkbox"
                checked={s.scopes[scope]}
                onChange={(e) => store.setForm({ scopes: { ...s.scopes, [scope]: e.target.checked } })}
              />
              <span>
                <b>{scope}</b>
                {' · '}
                {t(...SCOPE_TEXTS[scope])}
              </span>
            </label>
          ))}
        </div>
        <div className="mcp-checks mcp-permission-checks">
          {PERMISSION_KEYS.map((key) => (
            <label key={key} className="mcp-check">
              <input
                type="checkbox"
                checked={s.permissions[key]}
                onChange={(e) => store.setForm({ permissions: { ...s.permissions, [key]: e.target.checked } })}
              />
              <span>{t(...PERMISSION_FORM_TEXTS[key])}</span>
            </label>
          ))}
        </div>
        <button type="submit" className="primary-button" disabled={s.busy}>
          {t('生成 Agent 专属凭证', 'Generate Agent Credential')}
        </button>
      </form>

      {s.issued ? (
        <div className="card mcp-issued-banner" role="status">
          <div className="mcp-issued-head">
            <strong>
              {t(`🎉 已生成「${s.issued.agent.name}」的访问令牌（仅明文显示一次）`, `🎉 Token created for "${s.issued.agent.name}" (shown once)`)}
            </strong>
            <button type="button" className="settings-mini-button" onClick={() => void store.copy(s.issued!.plainToken, 'Token')}>
              {t('复制 Token', 'Copy Token')}
            </button>
          </div>
          <code className="mcp-token-box">{s.issued.plainToken}</code>
        </div>
      ) : null}

      <div className="mcp-agent-list">
        {agents.length === 0 ? (
          <p className="card mcp-empty">
            {t(
              '尚未授权任何 Agent。在上方创建一个凭证即可接入 Claude Code 或 Codex。',
              'No active agents yet. Create a credential above to connect Claude Code or Codex.',
            )}
          </p>
        ) : (
          agents.map((agent) => (
            <div key={agent.id} className="card mcp-agent-card">
              <div className="mcp-agent-head">
                <div>
                  <strong className="mcp-agent-name">{agent.name}</strong>
                  <small className="mcp-agent-line">
                    {`${agent.clientType} · ${agent.tokenPreview} · ${t('权限', 'Scopes')}: ${agent.scopes.join(', ')}`}
                  </small>
                  {agent.lastUsedAt !== null ? (
                    <small className="mcp-agent-used">{`${t('最近调用', 'Last used')}: ${timeOfDay(agent.lastUsedAt)}`}</small>
                  ) : null}
                </div>
                <button type="button" className="device-revoke-button" disabled={s.busy} onClick={() => void store.revokeAgent(agent)}>
                  {t('撤销授权', 'Revoke')}
                </button>
              </div>
              <div className="mcp-perm-chips">
                {PERMISSION_KEYS.map((key) => {
                  const granted = agent.permissions[key];
                  return (
                    <button
                      key={key}
                      type="button"
                      className={granted ? 'mcp-perm-chip on' : 'mcp-perm-chip'}
                      aria-pressed={granted}
                      onClick={() => void store.togglePermission(agent, key)}
                    >
                      {chipMarker(key, granted) + t(...PERMISSION_CHIP_TEXTS[key])}
                    </button>
                  );
                })}
              </div>
            </div>
          ))
        )}
      </div>
    </Group>
  );
}

function ClientConfigs({ s, t, store }: { s: AgentPageState; t: Translate; store: AgentPageStore }) {
  const texts = snippetTexts(s.issued, s.view);
  return (
    <Group
      number="02"
      title={t('客户端接入配置（Codex / Claude Code）', 'Client Integration Configs')}
      line={t('按各客户端官方文档格式分别生成配置，一键复制即可接入。', 'Dedicated configuration formats for Claude Code, OpenAI Codex, and stdio clients.')}
    >
      <div className="card mcp-configs">
        <div className="mcp-config-tabs" role="tablist">
          {TABS.map(([tab, label]) => (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={s.tab === tab}
              className={s.tab === tab ? 'active' : undefined}
              onClick={() => store.setForm({ tab })}
            >
              {label}
            </button>
          ))}
        </div>
        {s.tab === 'claude' ? (
          <>
            <CodeBlock
              title={t('方式一：Claude Code 终端一键添加（推荐）', 'Option 1: Claude Code CLI command (Recommended)')}
              button={t('复制命令', 'Copy CLI')}
              text={texts.cliCommand}
              onCopy={() => void store.copy(texts.cliCommand, 'Claude Code CLI')}
            />
            <CodeBlock
              title={t('方式二：写入项目 .mcp.json 或 ~/.claude.json', 'Option 2: Add to .mcp.json or ~/.claude.json')}
              button={t('复制 JSON', 'Copy JSON')}
              text={texts.claudeJson}
              onCopy={() => void store.copy(texts.claudeJson, '.mcp.json')}
            />
          </>
        ) : s.tab === 'codex' ? (
          <CodeBlock
            title={t('OpenAI Codex 配置文件（~/.codex/config.toml）', 'OpenAI Codex config (~/.codex/config.toml)')}
            button={t('复制 TOML', 'Copy TOML')}
            text={texts.codexToml}
            onCopy={() => void store.copy(texts.codexToml, 'config.toml')}
          />
        ) : (
          <CodeBlock
            title={t('通用 Stdio 桥接模式（适用于仅支持 stdio 的 MCP 客户端）', 'Universal Stdio Bridge (for stdio-only MCP clients)')}
            button={t('复制配置', 'Copy JSON')}
            text={texts.stdioJson}
            onCopy={() => void store.copy(texts.stdioJson, 'Stdio JSON')}
          />
        )}
        <div className="mcp-prompt-box">
          <p>{t('💬 接入后可直接对您的 Agent 说：', '💬 Example prompts you can ask your Agent:')}</p>
          <ul className="mcp-prompt-examples">
            {PROMPTS.map(([zh, en]) => (
              <li key={zh}>{`“${t(zh, en)}”`}</li>
            ))}
          </ul>
        </div>
      </div>
    </Group>
  );
}

function Routing({ s, t, store }: { s: AgentPageState; t: Translate; store: AgentPageStore }) {
  const view = s.view;
  const rules = view?.policy.customRules ?? [];
  const snapshots = view?.policy.snapshots ?? [];
  const presets = view?.servicePresets ?? [];
  const audit = view?.auditLog ?? [];
  const plan = s.plan;
  const tf = (zh: string, en: string, values: Record<string, string | number>) => t(fill(zh, values), fill(en, values));
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void store.previewRule();
  };
  return (
    <Group
      number="03"
      title={t('这次改了什么 · 一键恢复', 'Rule Changes, Preview & One-Click Rollback')}
      line={t(
        '支持域名、IP/CIDR、进程名（仅 TUN 模式）及已验证服务预设。每次应用前自动保存安全快照，校验失败自动回滚。',
        'Supports domain, IP/CIDR, process_name (TUN only) and verified service presets. Snapshots are saved before every apply.',
      )}
    >
      <form className="card mcp-rule-form" onSubmit={submit}>
        <div className="mcp-form-row">
          <label>
            <span>{t('规则类型', 'Rule Type')}</span>
            <select value={s.ruleType} onChange={(e) => store.setRuleType(e.target.value as RuleType)}>
              {RULE_TYPES.map(([value, zh, en]) => (
                <option key={value} value={value}>
                  {t(zh, en)}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span>{t('出站方向', 'Outbound')}</span>
            <select value={s.ruleOutbound} onChange={(e) => store.setForm({ ruleOutbound: e.target.value as 'proxy' | 'direct' })}>
              <option value="proxy">{t('走当前 VPN 出口 (proxy)', 'Via Current VPN Exit (proxy)')}</option>
              <option value="direct">{t('本地直连 (direct)', 'Direct Local Connection (direct)')}</option>
            </select>
          </label>
        </div>
        <div className="mcp-form-row mcp-target-row">
          <label className="mcp-target-field">
            <span>{t('匹配目标', 'Target Value')}</span>
            {s.ruleType === 'service_preset' ? (
              <select value={s.ruleValue} onChange={(e) => store.setForm({ ruleValue: e.target.value })}>
                {presets.map((p) => (
                  <option key={p.id} value={p.id}>{`${p.name} (${p.id} · ${p.domainSuffix.join(', ')})`}</option>
                ))}
              </select>
            ) : (
              <input
                type="text"
                required
                placeholder={valuePlaceholder(s.ruleType)}
                value={s.ruleValue}
                onChange={(e) => store.setForm({ ruleValue: e.target.value })}
              />
            )}
          </label>
          <label className="mcp-note-field">
            <span>{t('备注（选填）', 'Note (Optional)')}</span>
            <input
              type="text"
              placeholder={t('例如：测试域名走代理', 'e.g. Test domain via VPN')}
              value={s.ruleNote}
              onChange={(e) => store.setForm({ ruleNote: e.target.value })}
            />
          </label>
        </div>
        <div className="mcp-rule-actions">
          <button type="submit" className="primary-button" disabled={s.busy}>
            {t('1. 预览规则变更', '1. Preview Diff')}
          </button>
          {snapshots.length > 0 ? (
            <button type="button" className="quiet-button mcp-rollback-btn" disabled={s.busy} onClick={() => void store.rollback()}>
              {'↺ ' +
                tf('一键恢复上一安全配置（共 {n} 份快照）', 'Rollback to Previous Safe Snapshot ({n})', { n: snapshots.length })}
            </button>
          ) : null}
        </div>
      </form>

      {plan ? (
        <div className="card mcp-preview-box" role="region" aria-label={t('规则变更预览', 'Routing Plan Preview')}>
          <h3>
            {t('📋 拟议变更预览', '📋 Proposed Plan Preview')}
            {' · '}
            <code>{plan.planId}</code>
          </h3>
          <p className="mcp-preview-base">
            {`${t('基于策略版本', 'Base Version')} v${plan.basePolicyVersion} · `}
            {plan.reconnectRequired
              ? t('应用后将热重载 sing-box 隧道（已有长连接可能短暂重连）', 'Will reload sing-box tunnel')
              : t('当前未连接，将在下次连接时生效', 'Will take effect on next connection')}
          </p>
          <div className="mcp-preview-diff">
            {plan.addedRules.map((rule, i) => (
              <RuleLine key={`a${i}`} rule={rule} marker="+ [新增]" className="mcp-diff-line is-added" />
            ))}
            {plan.removedRules.map((rule, i) => (
              <RuleLine key={`r${i}`} rule={rule} marker="- [移除]" className="mcp-diff-line is-removed" />
            ))}
            {plan.conflicts.map((conflict, i) => (
              <div key={`c${i}`} className="mcp-diff-line is-conflict">
                {`⚠️ [${conflict.conflictSource}] ${conflict.description}`}
              </div>
            ))}
          </div>
          <div className="mcp-preview-actions">
            <button type="button" className="quiet-button" onClick={() => store.cancelPreview()}>
              {t('取消预览', 'Cancel')}
            </button>
            <button type="button" className="primary-button" disabled={s.busy} onClick={() => void store.applyPlan()}>
              {t('2. 确认应用并验证生效', '2. Apply & Verify Route')}
            </button>
          </div>
        </div>
      ) : null}

      <div className="card mcp-active-rules">
        <div className="mcp-active-head">
          <strong>{tf('当前生效的自定义分流规则（{n}）', 'Active Custom Routing Rules ({n})', { n: rules.length })}</strong>
          <small>{t('优先级高于默认智能分流', 'Higher priority than default smart split')}</small>
        </div>
        {rules.length === 0 ? (
          <p className="mcp-empty">
            {t('当前暂无自定义分流规则，所有流量按默认分流策略处理。', 'No custom rules active. Traffic follows default routing policy.')}
          </p>
        ) : (
          rules.map((rule) => (
            <div key={rule.id} className="mcp-rule-row">
              <span className={rule.outbound === 'proxy' ? 'mcp-outbound-tag is-proxy' : 'mcp-outbound-tag is-direct'}>
                {rule.outbound === 'proxy' ? 'VPN (PROXY)' : 'DIRECT'}
              </span>
              <div className="mcp-rule-text">
                <code>{`${rule.ruleType}: ${rule.value}`}</code>
                {rule.sourcePreset ? <span className="mcp-preset-tag">{`preset:${rule.sourcePreset}`}</span> : null}
                <small>{`${t('来源', 'By')}: ${rule.createdBy}`}</small>
              </div>
              <button type="button" className="settings-mini-button" disabled={s.busy} onClick={() => void store.removeRule(rule)}>
                {t('移除', 'Remove')}
              </button>
            </div>
          ))
        )}
      </div>

      {snapshots.length > 0 ? (
        <details className="card mcp-snapshots-disclosure">
          <summary>
            <strong>{tf('历史安全快照（最近 {n} 份）', 'Safety Snapshots ({n})', { n: snapshots.length })}</strong>
            <small>{t('点击可恢复到任意历史版本', 'Click to restore any snapshot')}</small>
          </summary>
          {snapshots.map((snapshot) => (
            <div key={snapshot.snapshotId} className="mcp-snapshot-row">
              <div>
                <code>{`${snapshot.snapshotId} · v${snapshot.policyVersion}`}</code>
                <small>
                  {`${snapshot.reason} · ${tf('{n} 条规则', '{n, plural, one {# rule} other {# rules}}', { n: snapshot.customRules.length })} · ${timeOfDay(snapshot.createdAt)}`}
                </small>
              </div>
              <button
                type="button"
                className="settings-mini-button"
                disabled={s.busy}
                onClick={() => void store.rollback(snapshot.snapshotId)}
              >
                {t('恢复此快照', 'Restore')}
              </button>
            </div>
          ))}
        </details>
      ) : null}

      {audit.length > 0 ? (
        <details className="card mcp-audit-disclosure">
          <summary>
            <strong>{tf('操作审计日志（最近 {n} 条）', 'Audit Log ({n})', { n: audit.length })}</strong>
            <small>{t('记录所有 Agent 工具调用与本地回滚事件（已自动脱敏）', 'Sanitized record of all MCP tool calls and auto-rollbacks')}</small>
          </summary>
          {audit.slice(0, AUDIT_ROWS_SHOWN).map((entry, i) => (
            <div key={entry.id || i} className="mcp-audit-row">
              {/* Log lines: status, actor and tool, then the summary and its time, read left to right
                  in this order on every page; a name keeps its own direction. */}
              <div dir="ltr">
                {`[${entry.status.toUpperCase()}] `}
                <bdi>{entry.actor}</bdi>
                {' · '}
                <code>{entry.tool}</code>
              </div>
              <small dir="ltr">
                {summaryPieces(entry.summary).map((piece, j) =>
                  piece.quoted ? <bdi key={j}>{piece.text}</bdi> : <Fragment key={j}>{piece.text}</Fragment>,
                )}
                {' · '}
                {timeOfDay(entry.timestamp)}
              </small>
            </div>
          ))}
        </details>
      ) : null}
    </Group>
  );
}

export function McpControlPage(props: McpControlPageProps) {
  // Language is read at each report: a notice is shown in the language of that moment.
  const [languageRef] = useState(() => ({ current: props.language }));
  languageRef.current = props.language;
  const [store] = useState(() =>
    createAgentPageStore({
      bridge: props.bridge,
      translate: (zh, en) => translatorFor(languageRef.current)(zh, en),
      reportNotice: props.reportNotice,
      reportError: props.reportError,
      writeClipboard: props.writeClipboard,
    }),
  );
  const s = useSyncExternalStore(store.subscribe, store.getState);
  const t = translatorFor(props.language);
  const { onStateChanged } = props;

  useEffect(() => {
    void store.load();
    return onStateChanged ? onStateChanged(() => void store.load()) : undefined;
  }, [store, onStateChanged]);

  return (
    <section className="page-content narrow-content settings-page mcp-page">
      <header className="account-page-head mcp-page-head">
        <button type="button" className="settings-back" aria-label={t('返回设置', 'Back to settings')} onClick={props.onBack}>
          <Icon name="chevron" className="back-chevron" />
          <span>{t('设置', 'Settings')}</span>
        </button>
        <p className="settings-kicker">KAVRO / LOCAL MCP SERVER</p>
        <h2>{t('本地 MCP（AI Agent 控制）', 'Local MCP (AI Agent Control)')}</h2>
        <p className="settings-description">
          {t(
            '允许您本机的 Claude Code、OpenAI Codex 等兼容 MCP 的 Agent 查询 VPN 状态、诊断连接并受控管理分流规则。',
            'Let your local Claude Code, OpenAI Codex, or MCP-compatible agents inspect VPN status, diagnose routes, and manage split-tunnel rules safely.',
          )}
        </p>
      </header>
      <ServiceCard s={s} t={t} store={store} tunnelMode={props.tunnelMode} />
      <Confirmations s={s} t={t} store={store} />
      <Agents s={s} t={t} store={store} />
      <ClientConfigs s={s} t={t} store={store} />
      <Routing s={s} t={t} store={store} />
    </section>
  );
}
