// The agent page's state and operations. The page holds nothing of its own beyond the form values,
// the one-time credential and a previewed plan: everything else is the native MCP state view,
// replaced by each command's answer and read again after the commands that answer none.
import type { TikoBridge } from '../../bridge/tiko';
import type { Translate } from '../../i18n/translate';
import {
  agentNameToSend,
  readIssued,
  readPlan,
  readState,
  SCOPES,
  tabForClientType,
  nameForClientType,
  withPermissionInverted,
  type AgentPermissions,
  type ClientType,
  type CustomRouteRule,
  type IssuedCredential,
  type McpAgent,
  type McpState,
  type Outbound,
  type PendingConfirmation,
  type PermissionKey,
  type RoutingPlan,
  type RuleType,
  type Scope,
  type SnippetTab,
} from './model';

export interface AgentPageState {
  view: McpState | null;
  loading: boolean;
  busy: boolean;
  agentName: string;
  clientType: ClientType;
  scopes: Record<Scope, boolean>;
  permissions: AgentPermissions;
  issued: IssuedCredential | null;
  tab: SnippetTab;
  ruleType: RuleType;
  ruleValue: string;
  ruleNote: string;
  ruleOutbound: Outbound;
  plan: RoutingPlan | null;
}

export function initialAgentPageState(): AgentPageState {
  return {
    view: null,
    loading: true,
    busy: false,
    agentName: 'Claude Code',
    clientType: 'claude-code',
    scopes: { read: true, diagnose: true, modify: true },
    permissions: {
      allowConnect: true,
      allowSwitchNode: true,
      allowAddProxyRules: true,
      allowAddDirectRules: false,
      allowDisconnect: false,
    },
    issued: null,
    tab: 'claude',
    ruleType: 'domain_suffix',
    ruleValue: '',
    ruleNote: '',
    ruleOutbound: 'proxy',
    plan: null,
  };
}

export type McpBridge = Pick<
  TikoBridge,
  | 'getMcpState'
  | 'setMcpEnabled'
  | 'createMcpAgent'
  | 'updateMcpAgent'
  | 'revokeMcpAgent'
  | 'resolveMcpConfirmation'
  | 'previewCustomRouting'
  | 'applyCustomRouting'
  | 'rollbackCustomRouting'
  | 'removeCustomRule'
>;

export interface AgentPageDeps {
  bridge(): McpBridge;
  // `translate` in the page's language at the moment of the report.
  translate: Translate;
  // Empties the page's error, then sets the notice.
  reportNotice(text: string): void;
  // Empties the notice, then sets the error.
  reportError(text: string): void;
  writeClipboard(text: string): Promise<void>;
}

export type FormPatch = Partial<
  Pick<AgentPageState, 'agentName' | 'scopes' | 'permissions' | 'tab' | 'ruleValue' | 'ruleNote' | 'ruleOutbound'>
>;

export interface AgentPageStore {
  getState(): AgentPageState;
  subscribe(listener: () => void): () => void;
  setForm(patch: FormPatch): void;
  setClientType(clientType: ClientType): void;
  setRuleType(ruleType: RuleType): void;
  cancelPreview(): void;

  load(): Promise<void>;
  toggleService(): Promise<void>;
  createAgent(): Promise<void>;
  togglePermission(agent: McpAgent, key: PermissionKey): Promise<void>;
  revokeAgent(agent: McpAgent): Promise<void>;
  resolveConfirmation(confirmation: PendingConfirmation, approve: boolean): Promise<void>;
  previewRule(): Promise<void>;
  applyPlan(): Promise<void>;
  removeRule(rule: CustomRouteRule): Promise<void>;
  rollback(snapshotId?: string): Promise<void>;
  copy(text: string, label: string): Promise<void>;
}

// The native side's own message, unchanged: an error object's message, else the failure as text.
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

const fill = (template: string, values: Record<string, string | number>) =>
  template.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));

export function createAgentPageStore(deps: AgentPageDeps): AgentPageStore {
  let state = initialAgentPageState();
  const listeners = new Set<() => void>();
  const t = deps.translate;

  function update(patch: Partial<AgentPageState>): void {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  }

  // Runs one command with the busy flag; a failure is reported and changes nothing held.
  async function busyWhile(work: () => Promise<void>): Promise<void> {
    update({ busy: true });
    try {
      await work();
    } catch (error) {
      deps.reportError(failureText(error));
    } finally {
      update({ busy: false });
    }
  }

  async function load(): Promise<void> {
    const bridge = deps.bridge();
    if (typeof bridge.getMcpState !== 'function') {
      update({ loading: false });
      return;
    }
    try {
      update({ view: readState(await bridge.getMcpState()) });
    } catch (error) {
      deps.reportError(failureText(error));
    } finally {
      update({ loading: false });
    }
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    setForm: (patch) => update(patch),
    setClientType(clientType) {
      update({ clientType, agentName: nameForClientType(state.agentName, clientType) });
    },
    setRuleType(ruleType) {
      const presets = state.view?.servicePresets ?? [];
      update({ ruleType, ruleValue: ruleType === 'service_preset' && presets.length > 0 ? presets[0].id : '' });
    },
    cancelPreview: () => update({ plan: null }),

    load,

    async toggleService() {
      const view = state.view;
      const bridge = deps.bridge();
      if (!view || !bridge.setMcpEnabled) return;
      const enabled = !view.enabled;
      await busyWhile(async () => {
        const next = readState(await bridge.setMcpEnabled!(enabled, view.port));
        update({ view: next });
        deps.reportNotice(
          enabled
            ? fill(t('本地 MCP 服务已启动（127.0.0.1:{port}）', 'Local MCP server started on 127.0.0.1:{port}'), {
                port: next.port ?? '',
              })
            : t('本地 MCP 服务已关闭（当前 VPN 连接保持不断开）', 'Local MCP server stopped (active VPN connection remains untouched)'),
        );
      });
    },

    async createAgent() {
      const scopes = SCOPES.filter((scope) => state.scopes[scope]);
      if (scopes.length === 0) {
        deps.reportError(t('请至少勾选一项基础权限（读取 / 诊断 / 修改）。', 'Select at least one permission scope.'));
        return;
      }
      const bridge = deps.bridge();
      if (!bridge.createMcpAgent) return;
      const { clientType, permissions } = state;
      await busyWhile(async () => {
        const issued = readIssued(await bridge.createMcpAgent!(agentNameToSend(state.agentName), clientType, scopes, { ...permissions }));
        update({ issued, tab: tabForClientType(clientType) });
        await load();
        const name = issued.agent.name;
        deps.reportNotice(t(`已为「${name}」生成专属接入凭证`, `Created token for "${name}"`));
      });
    },

    async togglePermission(agent, key) {
      const bridge = deps.bridge();
      if (!bridge.updateMcpAgent) return;
      // Computed from the agent as drawn: two quick clicks send the same value.
      const permissions = withPermissionInverted(agent.permissions, key);
      await busyWhile(async () => {
        update({ view: readState(await bridge.updateMcpAgent!(agent.id, [...agent.scopes], { ...permissions })) });
      });
    },

    async revokeAgent(agent) {
      const bridge = deps.bridge();
      if (!bridge.revokeMcpAgent) return;
      await busyWhile(async () => {
        const view = readState(await bridge.revokeMcpAgent!(agent.id));
        const issued = state.issued && state.issued.agent.id === agent.id ? null : state.issued;
        update({ view, issued });
        deps.reportNotice(
          t(`已撤销「${agent.name}」的授权（VPN 隧道保持原状态不断开）`, `Revoked "${agent.name}" (VPN tunnel remains unaffected)`),
        );
      });
    },

    async resolveConfirmation(confirmation, approve) {
      const bridge = deps.bridge();
      if (!bridge.resolveMcpConfirmation) return;
      await busyWhile(async () => {
        update({ view: readState(await bridge.resolveMcpConfirmation!(confirmation.confirmationId, approve)) });
        deps.reportNotice(
          approve
            ? t('已批准该高风险操作，Agent 现在可以继续执行。', 'Approved action. The Agent can now proceed.')
            : t('已拒绝该操作请求。', 'Rejected action request.'),
        );
      });
    },

    async previewRule() {
      const value = state.ruleValue.trim();
      if (value === '') {
        deps.reportError(t('请输入域名、IP/CIDR、进程名或选择服务预设。', 'Enter a domain, IP/CIDR, process name, or preset.'));
        return;
      }
      const bridge = deps.bridge();
      if (!bridge.previewCustomRouting) return;
      const note = state.ruleNote.trim();
      const rule: Record<string, string> = { ruleType: state.ruleType, value, outbound: state.ruleOutbound };
      if (note !== '') rule.note = note;
      await busyWhile(async () => {
        // No smart-split value: the plan keeps the current setting.
        update({ plan: readPlan(await bridge.previewCustomRouting!('add', [rule])) });
        deps.reportNotice(
          t('已生成分流变更预览，确认无误后可点击「应用方案」。', 'Preview generated. Review the diff and click Apply.'),
        );
      });
    },

    async applyPlan() {
      const plan = state.plan;
      const bridge = deps.bridge();
      if (!plan || !bridge.applyCustomRouting) return;
      await busyWhile(async () => {
        await bridge.applyCustomRouting!(plan.planId);
        update({ plan: null, ruleValue: '', ruleNote: '' });
        await load();
        deps.reportNotice(t('分流规则已应用并通过本地内核校验！', 'Routing rules applied and verified by the local kernel!'));
      });
    },

    async removeRule(rule) {
      const bridge = deps.bridge();
      if (!bridge.removeCustomRule) return;
      await busyWhile(async () => {
        update({ view: readState(await bridge.removeCustomRule!(rule.id)) });
        deps.reportNotice(t('已移除该自定义分流规则。', 'Removed custom routing rule.'));
      });
    },

    async rollback(snapshotId) {
      const bridge = deps.bridge();
      if (!bridge.rollbackCustomRouting) return;
      await busyWhile(async () => {
        await bridge.rollbackCustomRouting!(snapshotId);
        update({ plan: null });
        await load();
        deps.reportNotice(t('已一键恢复到上一个安全分流配置！', 'Restored previous safe routing configuration!'));
      });
    },

    async copy(text, label) {
      try {
        await deps.writeClipboard(text);
      } catch {
        deps.reportError(t('复制失败，请手动选中复制。', 'Could not copy automatically.'));
        return;
      }
      deps.reportNotice(t(`已复制 ${label}`, `Copied ${label}`));
    },
  };
}
