// What the agent page reads of the native MCP state view, and the values it derives from it: the
// active agents, the pending confirmations, the rules and snapshots of the routing policy, the
// port and the ready-made client configurations; and the tunnel mode it shows.
import type { TunnelMode } from '../../state/rootStore';

export const DEFAULT_MCP_PORT = 38410;
export const TOKEN_PLACEHOLDER = '<YOUR_AGENT_TOKEN>';
export const STDIO_BRIDGE_SCRIPT = '<PATH_TO_KAVRO>/scripts/kavro-mcp-stdio.mjs';
export const AUDIT_ROWS_SHOWN = 15;
export const AGENT_NAME_MAX = 40;

export type Scope = 'read' | 'diagnose' | 'modify';
export const SCOPES: readonly Scope[] = ['read', 'diagnose', 'modify'];

export type ClientType = 'claude-code' | 'codex' | 'custom';
export type SnippetTab = 'claude' | 'codex' | 'stdio';
export type RuleType = 'domain_suffix' | 'domain' | 'ip_cidr' | 'process_name' | 'service_preset';
export type Outbound = 'proxy' | 'direct';

export interface AgentPermissions {
  allowConnect: boolean;
  allowSwitchNode: boolean;
  allowAddProxyRules: boolean;
  allowAddDirectRules: boolean;
  allowDisconnect: boolean;
}
export type PermissionKey = keyof AgentPermissions;
export const PERMISSION_KEYS: readonly PermissionKey[] = [
  'allowConnect',
  'allowSwitchNode',
  'allowAddProxyRules',
  'allowAddDirectRules',
  'allowDisconnect',
];

export interface McpAgent {
  id: string;
  name: string;
  clientType: string;
  tokenPreview: string;
  scopes: string[];
  permissions: AgentPermissions;
  lastUsedAt: number | null;
  revokedAt: number | null;
}

export interface PendingConfirmation {
  confirmationId: string;
  agentName: string;
  action: string;
  summary: string;
  status: string;
}

export interface AuditLogEntry {
  id: string;
  timestamp: number;
  actor: string;
  tool: string;
  status: string;
  summary: string;
}

export interface CustomRouteRule {
  id: string;
  ruleType: string;
  value: string;
  outbound: string;
  sourcePreset: string | null;
  createdBy: string;
}

export interface RoutingSnapshot {
  snapshotId: string;
  policyVersion: number;
  reason: string;
  customRules: CustomRouteRule[];
  createdAt: number;
}

export interface ServicePreset {
  id: string;
  name: string;
  domainSuffix: string[];
}

export interface AgentClientConfigs {
  claudeCode?: { cliCommand?: string; mcpJson?: string };
  codex?: { configToml?: string };
  universalStdio?: { mcpJson?: string };
}

export interface McpState {
  enabled: boolean;
  listening: boolean;
  port: number | null;
  agents: McpAgent[];
  pendingConfirmations: PendingConfirmation[];
  auditLog: AuditLogEntry[];
  policy: { policyVersion: number; customRules: CustomRouteRule[]; snapshots: RoutingSnapshot[] };
  servicePresets: ServicePreset[];
  clientConfigs: AgentClientConfigs | null;
}

export interface RuleConflict {
  conflictSource: string;
  description: string;
}

export interface RoutingPlan {
  planId: string;
  basePolicyVersion: number;
  addedRules: CustomRouteRule[];
  removedRules: CustomRouteRule[];
  conflicts: RuleConflict[];
  reconnectRequired: boolean;
}

export interface IssuedCredential {
  agent: McpAgent;
  plainToken: string;
  clientConfigs: AgentClientConfigs | null;
}

// ---- reading the native answers: a missing or mistyped member reads as its empty value, so that
// one odd record never takes the page down.

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const time = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function readPermissions(value: unknown): AgentPermissions {
  const o = obj(value);
  return {
    allowConnect: o.allowConnect === true,
    allowSwitchNode: o.allowSwitchNode === true,
    allowAddProxyRules: o.allowAddProxyRules === true,
    allowAddDirectRules: o.allowAddDirectRules === true,
    allowDisconnect: o.allowDisconnect === true,
  };
}

export function readAgent(value: unknown): McpAgent {
  const o = obj(value);
  return {
    id: text(o.id),
    name: text(o.name),
    clientType: text(o.clientType),
    tokenPreview: text(o.tokenPreview),
    scopes: list(o.scopes).filter((s): s is string => typeof s === 'string'),
    permissions: readPermissions(o.permissions),
    lastUsedAt: time(o.lastUsedAt),
    revokedAt: time(o.revokedAt),
  };
}

function readRule(value: unknown): CustomRouteRule {
  const o = obj(value);
  return {
    id: text(o.id),
    ruleType: text(o.ruleType),
    value: text(o.value),
    outbound: text(o.outbound),
    sourcePreset: typeof o.sourcePreset === 'string' ? o.sourcePreset : null,
    createdBy: text(o.createdBy),
  };
}

function readClientConfigs(value: unknown): AgentClientConfigs | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as AgentClientConfigs) : null;
}

export function readState(value: unknown): McpState {
  const o = obj(value);
  const policy = obj(o.policy);
  return {
    enabled: o.enabled === true,
    listening: o.listening === true,
    port: typeof o.port === 'number' && Number.isFinite(o.port) ? o.port : null,
    agents: list(o.agents).map(readAgent),
    pendingConfirmations: list(o.pendingConfirmations).map((c) => {
      const r = obj(c);
      return {
        confirmationId: text(r.confirmationId),
        agentName: text(r.agentName),
        action: text(r.action),
        summary: text(r.summary),
        status: text(r.status),
      };
    }),
    auditLog: list(o.auditLog).map((e) => {
      const r = obj(e);
      return {
        id: text(r.id),
        timestamp: num(r.timestamp),
        actor: text(r.actor),
        tool: text(r.tool),
        status: text(r.status),
        summary: text(r.summary),
      };
    }),
    policy: {
      policyVersion: num(policy.policyVersion),
      customRules: list(policy.customRules).map(readRule),
      snapshots: list(policy.snapshots).map((s) => {
        const r = obj(s);
        return {
          snapshotId: text(r.snapshotId),
          policyVersion: num(r.policyVersion),
          reason: text(r.reason),
          customRules: list(r.customRules).map(readRule),
          createdAt: num(r.createdAt),
        };
      }),
    },
    servicePresets: list(o.servicePresets).map((p) => {
      const r = obj(p);
      return {
        id: text(r.id),
        name: text(r.name),
        domainSuffix: list(r.domainSuffix).filter((s): s is string => typeof s === 'string'),
      };
    }),
    clientConfigs: readClientConfigs(o.clientConfigs),
  };
}

export function readPlan(value: unknown): RoutingPlan {
  const o = obj(value);
  return {
    planId: text(o.planId),
    basePolicyVersion: num(o.basePolicyVersion),
    addedRules: list(o.addedRules).map(readRule),
    removedRules: list(o.removedRules).map(readRule),
    conflicts: list(o.conflicts).map((c) => {
      const r = obj(c);
      return { conflictSource: text(r.conflictSource), description: text(r.description) };
    }),
    reconnectRequired: o.reconnectRequired === true,
  };
}

export function readIssued(value: unknown): IssuedCredential {
  const o = obj(value);
  return { agent: readAgent(o.agent), plainToken: text(o.plainToken), clientConfigs: readClientConfigs(o.clientConfigs) };
}

// ---- derived values

export const activeAgents = (state: McpState | null): McpAgent[] =>
  state ? state.agents.filter((a) => a.revokedAt === null) : [];

export const pendingConfirmations = (state: McpState | null): PendingConfirmation[] =>
  state ? state.pendingConfirmations.filter((c) => c.status === 'pending') : [];

export const shownPort = (state: McpState | null): number => state?.port ?? DEFAULT_MCP_PORT;

// The mode connections actually use, as the settings page states it: without the network
// capability every connection goes through the system proxy, whatever mode was asked for.
export function tunnelModeInUse(asked: TunnelMode, tunPrivilegeMissing: boolean): TunnelMode {
  return tunPrivilegeMissing ? 'proxy' : asked;
}

// The snippet tab that suits a client type.
export function tabForClientType(clientType: ClientType): SnippetTab {
  return clientType === 'codex' ? 'codex' : clientType === 'custom' ? 'stdio' : 'claude';
}

// The agent name follows a change of client type only while it is the other client's default name.
export function nameForClientType(name: string, clientType: ClientType): string {
  if (clientType === 'claude-code' && name === 'OpenAI Codex') return 'Claude Code';
  if (clientType === 'codex' && name === 'Claude Code') return 'OpenAI Codex';
  return name;
}

export function agentNameToSend(name: string): string {
  const trimmed = name.trim();
  return trimmed === '' ? 'AI Agent' : trimmed;
}

// The chip's marker: granted, or what granting would mean (the last two need a confirmation).
export function chipMarker(key: PermissionKey, granted: boolean): string {
  if (granted) return '✓ ';
  return key === 'allowAddDirectRules' || key === 'allowDisconnect' ? '🔒 ' : '+ ';
}

export function withPermissionInverted(permissions: AgentPermissions, key: PermissionKey): AgentPermissions {
  return { ...permissions, [key]: !permissions[key] };
}

// Unix seconds as a time of day in the webview's default locale, whatever the page language.
export function timeOfDay(seconds: number): string {
  return new Date(seconds * 1000).toLocaleTimeString();
}

// An audit summary as its own words and the names it quotes ("创建 Agent 授权凭证 'Claude 2' (custom)"),
// each quoted name without its quotes, so that a name keeps its own direction inside the line.
export function summaryPieces(summary: string): { text: string; quoted: boolean }[] {
  const pieces: { text: string; quoted: boolean }[] = [];
  let last = 0;
  for (const match of summary.matchAll(/'([^']+)'/g)) {
    const at = match.index ?? 0;
    pieces.push({ text: summary.slice(last, at + 1), quoted: false }, { text: match[1], quoted: true });
    last = at + match[0].length - 1;
  }
  pieces.push({ text: summary.slice(last), quoted: false });
  return pieces.filter((p) => p.text !== '');
}

export interface SnippetTexts {
  cliCommand: string;
  claudeJson: string;
  codexToml: string;
  stdioJson: string;
}

// The page's own configurations, built only while neither an issued credential nor a state view
// gives them.
export function buildSnippets(port: number, token: string): SnippetTexts {
  const endpoint = `http://127.0.0.1:${port}/mcp`;
  return {
    cliCommand: `claude mcp add --transport http kavro ${endpoint} --header "Authorization: Bearer ${token}"`,
    claudeJson: JSON.stringify(
      { mcpServers: { kavro: { type: 'http', url: endpoint, headers: { Authorization: `Bearer ${token}` } } } },
      null,
      2,
    ),
    codexToml: [
      '# ~/.codex/config.toml',
      '[mcp_servers.kavro]',
      `url = "${endpoint}"`,
      '',
      '[mcp_servers.kavro.http_headers]',
      `Authorization = "Bearer ${token}"`,
    ].join('\n'),
    stdioJson: JSON.stringify(
      {
        mcpServers: {
          kavro: {
            command: 'node',
            args: [STDIO_BRIDGE_SCRIPT],
            env: { KAVRO_MCP_URL: endpoint, KAVRO_MCP_TOKEN: token },
          },
        },
      },
      null,
      2,
    ),
  };
}

function pick(configs: AgentClientConfigs | null | undefined): Partial<SnippetTexts> {
  if (!configs) return {};
  const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
  return {
    cliCommand: str(configs.claudeCode?.cliCommand),
    claudeJson: str(configs.claudeCode?.mcpJson),
    codexToml: str(configs.codex?.configToml),
    stdioJson: str(configs.universalStdio?.mcpJson),
  };
}

// Each text, first found: the issued credential's, the state view's, the page's own.
export function snippetTexts(issued: IssuedCredential | null, state: McpState | null): SnippetTexts {
  const fromIssued = pick(issued?.clientConfigs);
  const fromState = pick(state?.clientConfigs);
  const built = buildSnippets(shownPort(state), issued?.plainToken || TOKEN_PLACEHOLDER);
  return {
    cliCommand: fromIssued.cliCommand ?? fromState.cliCommand ?? built.cliCommand,
    claudeJson: fromIssued.claudeJson ?? fromState.claudeJson ?? built.claudeJson,
    codexToml: fromIssued.codexToml ?? fromState.codexToml ?? built.codexToml,
    stdioJson: fromIssued.stdioJson ?? fromState.stdioJson ?? built.stdioJson,
  };
}
