// The settings page ("account"): identity card, account overview and the four groups of rows.
import type { ReactNode } from 'react';
import { platform } from '../../bridge/install';
import { errorText } from '../../bridge/tiko';
import { Icon } from '../../components/Icon';
import { formatDate, formatDays } from '../../i18n/format';
import { isSupportedLanguage, languageChoiceOrder } from '../../i18n/languages';
import { displayNodeName } from '../../i18n/nodeNames';
import { englishPlural } from '../../i18n/plural';
import { localizeMessage, translatorFor } from '../../i18n/translate';
import { updateStatusLabel } from '../../services/appUpdate';
import { importedServersOf } from '../../services/controller';
import { useAccountState, usePageServices, useScreenState } from '../../services/pageServices';
import { setAlwaysOnTop, setAutoConnect, setTheme } from '../../services/preferences';
import { allRoutes, fastestRoute, nodeRoute } from '../../services/routes';
import type { Theme } from '../../services/screenStore';
import { useRootKeys, useRootSelect, useRootStore } from '../../state/RootState';
import { EMPTY_SUBSCRIPTION, type PageId } from '../../state/rootStore';

// The domestic rule sets are described by this fixed figure, whatever they hold.
const DOMESTIC_RULE_COUNT = 31;

function Row(props: {
  icon: string;
  title: string;
  line: ReactNode;
  className?: string;
  onClick?: () => void;
  disabled?: boolean;
  children?: ReactNode;
}) {
  const content = (
    <>
      <i className="settings-row-symbol">
        <Icon name={props.icon} />
      </i>
      <span className="settings-row-copy">
        <strong>{props.title}</strong>
        <small>{props.line}</small>
      </span>
      {props.children}
    </>
  );
  const className = props.className ?? 'settings-action-row';
  return props.onClick ? (
    <button type="button" className={className} onClick={props.onClick} disabled={props.disabled}>
      {content}
    </button>
  ) : (
    <div className={className}>{content}</div>
  );
}

function Toggle(props: { on: boolean; label: string; disabled?: boolean; onClick(): void }) {
  return (
    <button
      type="button"
      className={props.on ? 'toggle on' : 'toggle'}
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={props.onClick}
    />
  );
}

function Group(props: { number: string; title: string; line: string; children: ReactNode }) {
  return (
    <section className="settings-group">
      <div className="settings-group-heading">
        <span className="settings-group-number">{props.number}</span>
        <div>
          <h2>{props.title}</h2>
          <p>{props.line}</p>
        </div>
      </div>
      <div className="settings-list">{props.children}</div>
    </section>
  );
}

export function SettingsPage() {
  const services = usePageServices();
  const { controller, measurements, update, screen, account: link, deps } = services;
  const store = useRootStore();
  const state = useRootKeys(
    'language',
    'appVersion',
    'busy',
    'connected',
    'smartSplit',
    'tunnelMode',
    'tunPrivilegeMissing',
    'importedServers',
    'selectedRoute',
    'chainExit',
  );
  const accountState = useAccountState();
  const screenState = useScreenState();
  const t = translatorFor(state.language);
  const tr = () => translatorFor(store.getState().language);
  const flags = platform();
  const go = (page: PageId) => store.update({ currentPage: page });

  const account = accountState.account;
  const token = accountState.token;
  const guest = account?.isGuest === true;
  const days = account?.remainingDays ?? 0;
  const deviceLimit = Math.max(5, accountState.deviceLimit);
  const lists = { imported: state.importedServers, account: accountState.accountServers };
  const routeCount = allRoutes(lists).length;
  const fastestId = useRootSelect((s) => fastestRoute(lists, s.latencyMap)?.id);
  const busy = accountState.formBusy;

  // Identity card
  const initial = account && !guest ? (account.username || account.email || '').charAt(0).toUpperCase() : '';
  const name = guest ? t('游客账户', 'Guest account') : account?.username || account?.email || t('未登录', 'Signed out');
  const identityLine = account?.email
    ? account.email
    : guest
      ? t('支持激活码一键登录，或绑定账号多端同步', 'Sign in with activation code or link an account')
      : t('登录账户以同步会员和邀请奖励', 'Sign in to sync membership and invite rewards');
  const [tagText, tagClass] =
    days > 0
      ? [t('会员有效', 'MEMBER'), 'is-active']
      : guest
        ? [t('激活码 / 登录', 'SIGN IN'), 'is-action']
        : account
          ? [t('已登录', 'ACTIVE'), '']
          : [t('去登录', 'SIGN IN'), 'is-action'];

  const openIdentity = () => {
    link.prepareAccountDetails({ view: 'login', guestSignIn: guest && days <= 0 });
    go('account-details');
  };

  const routeUnit = state.language === 'zh' || state.language === 'zh-tw' ? ` ${t('条', '')}` : '';

  // Connection group
  const refreshRoutes = async () => {
    link.setFormBusy(true);
    store.update({ error: '' });
    const remembered = store.getState().selectedRoute;
    const rememberedAccount = link.getState().accountServers.map((n) => nodeRoute(n).id).filter((id) => id !== '');
    try {
      const t0 = link.getState().token;
      if (t0) await link.refreshAccount(t0);
      const view = (await deps.bridge().getSubscription()) ?? EMPTY_SUBSCRIPTION;
      const imported = importedServersOf(Array.isArray(view.nodes) ? view.nodes : []);
      const ids = imported.map((r) => r.id);
      const selected =
        remembered && ids.includes(remembered) ? remembered : (ids[0] ?? rememberedAccount[0] ?? '');
      store.update({ subscription: view, importedServers: imported, selectedRoute: selected });
      store.showNotice(tr()('账户线路和本机订阅已刷新。', 'Account routes and local subscription refreshed.'));
    } catch (failure) {
      store.showError(errorText(failure, tr()('线路刷新失败，请稍后重试。', 'Could not refresh routes. Try again later.')));
    } finally {
      link.setFormBusy(false);
    }
  };

  const adblockAvailable = flags.desktop && typeof deps.bridge().getAdblockSettings === 'function';
  const adblockDisabled = screenState.adblockBusy || state.busy;
  const openAdblock = () => {
    store.update({ error: '' });
    screen.update({ openSheet: 'adblock' });
  };

  // The chain proxy's entry is the route a connection would start from.
  const firstImported = state.importedServers[0]?.id;
  const entry = !token
    ? firstImported
    : state.selectedRoute ||
      fastestId ||
      firstImported ||
      (accountState.accountServers[0] ? nodeRoute(accountState.accountServers[0]).id : undefined);
  const chainOptions = state.importedServers.filter((s) => s.id !== entry);
  const chainValue = chainOptions.some((s) => s.id === state.chainExit) ? state.chainExit : '';
  const changeChain = (id: string) => {
    controller.setChainExit(id);
    store.showNotice(
      id
        ? tr()('链式代理将在下次连接时生效。', 'Chain proxy will apply on the next connection.')
        : tr()('链式代理已关闭，下次连接生效。', 'Chain proxy is off for the next connection.'),
    );
  };

  const mcp = screenState.mcpSummary;
  const [mcpTag, mcpTagClass] =
    mcp && mcp.pendingConfirmations > 0
      ? [t(`${mcp.pendingConfirmations} 待确认`, `${mcp.pendingConfirmations} PENDING`), 'is-action']
      : mcp?.running
        ? [t('已开启', 'ACTIVE'), 'online']
        : [t('管理', 'CONFIGURE'), ''];

  // Preferences group
  const toggleStartup = async () => {
    const next = !screen.getState().startupEnabled;
    screen.update({ startupSaving: true });
    store.update({ error: '' });
    try {
      await deps.bridge().setStartupEnabled(next);
      screen.update({ startupEnabled: next });
      store.showNotice(
        next ? tr()('已设置开机启动。', 'Launch at startup enabled.') : tr()('已关闭开机启动。', 'Launch at startup disabled.'),
      );
    } catch (failure) {
      store.showError(errorText(failure, tr()('开机启动设置失败。', 'Could not update startup setting.')));
    } finally {
      screen.update({ startupSaving: false });
    }
  };
  // The system this program is built for, when the page runs outside its host.
  const systemName = flags.diagnosticsName ?? 'Linux';
  const startupLine =
    systemName === 'macOS'
      ? t('登录 macOS 后自动打开 KAVRO。', 'Open KAVRO when you sign in to macOS.')
      : t(`登录 ${systemName} 后自动打开 KAVRO。`, `Open KAVRO when you sign in to ${systemName}.`);

  const themes: [Theme, string][] = [
    ['system', t('系统', 'Auto')],
    ['light', t('浅色', 'Light')],
    ['dark', t('深色', 'Dark')],
  ];

  // Support group
  const resetPassword = () => {
    const email = account?.email;
    if (!email) {
      go('account-details');
      store.showNotice(tr()('请先为账户绑定找回邮箱，再设置新密码。', 'Add a recovery email before resetting your password.'));
      return;
    }
    link.prepareAccountDetails({ view: 'forgot', email });
    go('account-details');
    store.showNotice(tr()('通过已绑定邮箱验证后即可设置新密码。', 'Verify your recovery email to set a new password.'));
  };

  const updateBusy = ['checking', 'downloading', 'installing'].includes(screenState.updateState);
  // The last result, else what the host said with the update it found (how this copy gets updates).
  const updateWord = screenState.updateMessage || screenState.update?.note || '';
  const updateLine = `${t('当前版本', 'Current version')} v${state.appVersion}${
    screenState.updateState === 'latest'
      ? ` · ${t('已是最新版本', 'Up to date')}`
      : updateWord
        ? ` · ${localizeMessage(state.language, updateWord)}`
        : ''
  }`;

  return (
    <section className="page-content narrow-content settings-page">
      <header className="settings-head">
        <p className="settings-kicker">KAVRO / ACCOUNT</p>
        <h2>{t('设置', 'Settings')}</h2>
        <p className="settings-description">{t('账户、连接和应用设置', 'Account, connection and app settings')}</p>
      </header>

      <button type="button" className="settings-identity" onClick={openIdentity}>
        <span className="settings-avatar">{initial || <Icon name="user" />}</span>
        <span className="settings-identity-copy">
          <strong>{name}</strong>
          <small>{identityLine}</small>
        </span>
        <em className={tagClass ? `settings-account-state ${tagClass}` : 'settings-account-state'}>{tagText}</em>
        <Icon name="chevron" />
      </button>

      <section className="settings-summary" aria-label={t('账户概览', 'Account overview')}>
        <div>
          <small>{t('会员剩余', 'Membership')}</small>
          <strong>{account && token ? formatDays(days, state.language) : '—'}</strong>
          <small>{account?.subscriptionEndsAt ? formatDate(account.subscriptionEndsAt, state.language) : ''}</small>
        </div>
        <div>
          <small>{t('可用线路', 'Routes')}</small>
          <strong>{`${routeCount}${routeUnit}`.trim()}</strong>
          <small>{t('全球高速', 'Global routes')}</small>
        </div>
        <div>
          <small>{t('同时在线', 'Online limit')}</small>
          <strong>{`${deviceLimit} ${t('台', 'max')}`}</strong>
          <small>{t('多端通用', 'All devices')}</small>
        </div>
      </section>

      <Group
        number="01"
        title={t('账户与权益', 'Account & benefits')}
        line={t('管理登录信息、邀请奖励和设备授权。', 'Manage sign-in, invite rewards and device access.')}
      >
        <Row
          icon="link"
          title={t('订阅与账户', 'Subscription & account')}
          line={t('管理订阅链接和登录信息', 'Manage subscription and sign-in details')}
          onClick={() => go('account-details')}
        >
          <Icon name="chevron" />
        </Row>
        <Row
          icon="users"
          title={t('邀请奖励', 'Invite rewards')}
          line={t('好友首次充值后，获得套餐时长的 20%', 'Earn 20% of a friend’s first plan as membership time')}
          onClick={() => {
            if (token) return go('referrals');
            go('account-details');
            store.showNotice(tr()('登录后查看邀请奖励。', 'Sign in to view invite rewards.'));
          }}
        >
          <Icon name="chevron" />
        </Row>
        <Row
          icon="device"
          title={t('设备管理', 'Device management')}
          line={t(`电脑、平板、手机最多 ${deviceLimit} 台同时在线`, `Up to ${deviceLimit} ${englishPlural(deviceLimit, 'PC, tablet or phone', 'PCs, tablets & phones')} online`)}
          onClick={() => {
            if (token) return link.openDeviceList();
            go('account-details');
            store.showNotice(tr()('登录后可以查看账户设备。', 'Sign in to view devices on your account.'));
          }}
        >
          <Icon name="chevron" />
        </Row>
      </Group>

      <Group
        number="02"
        title={t('连接策略', 'Connection')}
        line={t('控制分流和更新本机可用线路。', 'Control traffic routing and refresh available routes.')}
      >
        <Row
          icon="route"
          className="settings-toggle-row"
          title={t('智能分流', 'Smart routing')}
          line={t('国内域名和 IP 直连，其余流量通过 VPN。', 'Domestic domains and IPs go direct; other traffic uses VPN.')}
        >
          <Toggle on={state.smartSplit} label={t('智能分流', 'Smart routing')} onClick={() => void controller.toggleSmartSplit()} />
        </Row>
        <Row
          icon="activity"
          title={t('连接状态', 'Tunnel status')}
          line={state.connected ? t('系统隧道已连接', 'System tunnel connected') : t('系统隧道当前未连接', 'System tunnel is disconnected')}
        >
          <em className={state.connected ? 'settings-status online' : 'settings-status'}>
            {state.connected ? t('已连接', 'CONNECTED') : t('待机', 'IDLE')}
          </em>
        </Row>
        <Row
          icon="refresh"
          title={t('刷新线路', 'Refresh routes')}
          line={t('重新读取账户线路和本机订阅缓存。', 'Reload account routes and the local subscription.')}
        >
          <button type="button" className="settings-mini-button" disabled={busy} onClick={() => void refreshRoutes()}>
            {busy ? t('刷新中', 'Refreshing') : t('刷新', 'Refresh')}
          </button>
        </Row>
        <Row
          icon="list"
          title={t('国内分流规则', 'Domestic routing rules')}
          line={t(
            `当前内置 ${DOMESTIC_RULE_COUNT} 条域名规则；更新后会在需要时恢复连接。`,
            `${DOMESTIC_RULE_COUNT} built-in domain ${englishPlural(DOMESTIC_RULE_COUNT, 'rule', 'rules')}. The tunnel may reconnect after an update.`,
          )}
        >
          <button
            type="button"
            className="settings-mini-button"
            disabled={busy || state.busy}
            onClick={() => void controller.updateDomesticRules()}
          >
            {busy ? t('更新中', 'Updating') : t('检查更新', 'Update')}
          </button>
        </Row>
        <Row
          icon="shield"
          title={t('兼容模式', 'Tunnel mode')}
          line={
            state.tunPrivilegeMissing
              ? t(
                  'sing-box 核心没有 CAP_NET_ADMIN 权限，无法使用 TUN 模式，连接将直接使用系统代理；授权方法见安装目录中的 share/doc/kavro/README.md。',
                  'The sing-box engine lacks the CAP_NET_ADMIN capability, so TUN mode is unavailable and connections use the system proxy; share/doc/kavro/README.md in the install shows how to grant it.',
                )
              : state.tunnelMode === 'proxy'
              ? t(
                  '系统代理接管浏览器与常用桌面应用（免管理员授权即连）。',
                  'System proxy routes browser and desktop app traffic without admin prompts.',
                )
              : t(
                  '当前使用系统 VPN 隧道，终端与全系统流量由虚拟网卡接管。',
                  'The system VPN tunnel routes traffic from terminal and all apps.',
                )
          }
        >
          {/* The tag says what the line says: without the capability every connection goes through the
              system proxy, whatever mode was asked for. */}
          <em className="settings-status online">
            {state.tunPrivilegeMissing || state.tunnelMode === 'proxy' ? t('系统代理', 'PROXY') : t('系统隧道', 'TUNNEL')}
          </em>
        </Row>
        {adblockAvailable ? (
          <Row
            icon="shield"
            className="settings-toggle-row"
            title={t('广告与跟踪拦截', 'Ad & tracker blocking')}
            line={t(
              '连接时拦截部分广告和跟踪域名；更改会重新连接。',
              'Block some ad and tracker domains while connected. Changes reconnect the VPN.',
            )}
          >
            <button type="button" className="settings-mini-button" disabled={adblockDisabled} onClick={openAdblock}>
              {t('管理', 'Manage')}
            </button>
            <Toggle
              on={screenState.adblockEnabled}
              label={t('广告与跟踪拦截', 'Ad & tracker blocking')}
              disabled={adblockDisabled}
              onClick={() =>
                void controller.saveAdblockSettings(!screen.getState().adblockEnabled, screen.getState().adblockAllowlist)
              }
            />
          </Row>
        ) : null}
        {flags.shellPresent ? (
          <Row
            icon="link"
            className="settings-action-row chain-route-row"
            title={t('链式代理', 'Chain proxy')}
            line={t(
              '当前线路作为入口、订阅线路作为出口，下次连接时生效。',
              'The current route is the entry and an imported route the exit; applies from the next connection.',
            )}
          >
            {state.importedServers.length > 0 ? (
              <select
                className="chain-route-select"
                aria-label={t('链式代理出口', 'Chain exit route')}
                value={chainValue}
                disabled={state.busy}
                onChange={(event) => changeChain(event.target.value)}
              >
                {/* "Off", in a word of its own: the tables give "关闭" the sense of closing a window. */}
                <option value="">{t('不使用', 'Off')}</option>
                {chainOptions.map((s) => (
                  <option key={s.id} value={s.id} dir="auto">
                    {displayNodeName(s.name, state.language)}
                  </option>
                ))}
              </select>
            ) : (
              <button type="button" className="settings-mini-button" onClick={() => go('account-details')}>
                {t('导入线路', 'Import')}
              </button>
            )}
          </Row>
        ) : null}
        <Row
          icon="diagnostics"
          className="settings-action-row mcp-settings-entry-row"
          title={t('本地 MCP（AI Agent 控制）', 'Local MCP (AI Agent Control)')}
          line={
            mcp?.running
              ? t(
                  `运行中 (127.0.0.1:${mcp.port}) · ${mcp.activeAgents} 个授权 Agent · ${mcp.customRules} 条自定义分流规则`,
                  `Running (127.0.0.1:${mcp.port}) · ${mcp.activeAgents} ${englishPlural(mcp.activeAgents, 'agent', 'agents')} · ${mcp.customRules} custom ${englishPlural(mcp.customRules, 'rule', 'rules')}`,
                )
              : t(
                  '让 AI Agent 查询状态、诊断连接和管理分流规则；默认关闭。',
                  'Lets AI agents read status, diagnose connections and manage routing rules; off by default.',
                )
          }
          onClick={() => go('mcp')}
        >
          <em className={mcpTagClass ? `settings-status ${mcpTagClass}` : 'settings-status'}>{mcpTag}</em>
          <Icon name="chevron" />
        </Row>
      </Group>

      <Group
        number="03"
        title={t('应用偏好', 'App preferences')}
        line={t('这些选择仅保存在本机。', 'These preferences are stored on this device.')}
      >
        {flags.shellPresent ? (
          <Row icon="startup" className="settings-toggle-row" title={t('开机启动', 'Launch at startup')} line={startupLine}>
            <Toggle
              on={screenState.startupEnabled}
              label={t('开机启动', 'Launch at startup')}
              disabled={screenState.startupSaving}
              onClick={() => void toggleStartup()}
            />
          </Row>
        ) : null}
        <Row
          icon="play"
          className="settings-toggle-row"
          title={t('启动时自动连接', 'Connect on launch')}
          line={t('启动后尝试连接当前可用线路。', 'Connect to the current available route after startup.')}
        >
          <Toggle
            on={screenState.autoConnect}
            label={t('启动时自动连接', 'Connect on launch')}
            onClick={() => setAutoConnect(screen, deps.storage, !screen.getState().autoConnect)}
          />
        </Row>
        <label className="settings-toggle-row settings-select-row">
          <i className="settings-row-symbol">
            <Icon name="language" />
          </i>
          <span className="settings-row-copy">
            <strong>{t('显示语言', 'Language')}</strong>
            <small>{t('设置应用界面语言。', 'Choose the interface language.')}</small>
          </span>
          <select
            aria-label={t('显示语言', 'Language')}
            value={state.language}
            onChange={(event) => {
              const code = event.target.value;
              if (isSupportedLanguage(code)) store.update({ language: code });
            }}
          >
            {languageChoiceOrder(state.language).map((entry) => (
              <option key={entry.code} value={entry.code}>
                {entry.label}
              </option>
            ))}
          </select>
        </label>
        <Row
          icon="theme"
          className="settings-toggle-row settings-theme-row"
          title={t('外观主题', 'Appearance')}
          line={t('跟随系统或固定使用浅色、深色。', 'Follow the system or choose light or dark.')}
        >
          <div className="theme-picker" role="group" aria-label={t('外观主题', 'Appearance')}>
            {themes.map(([value, label]) => (
              <button
                key={value}
                type="button"
                className={screenState.theme === value ? 'selected' : undefined}
                aria-pressed={screenState.theme === value}
                onClick={() => setTheme(screen, deps.storage, value)}
              >
                {label}
              </button>
            ))}
          </div>
        </Row>
        {flags.shellPresent ? (
          <Row
            icon="pin"
            className="settings-toggle-row"
            title={t('窗口置顶', 'Keep on top')}
            line={t('让 KAVRO 窗口显示在其他窗口上方。', 'Keep KAVRO above other windows.')}
          >
            <Toggle
              on={screenState.alwaysOnTop}
              label={t('窗口置顶', 'Keep on top')}
              onClick={() => setAlwaysOnTop(screen, deps.storage, !screen.getState().alwaysOnTop)}
            />
          </Row>
        ) : null}
      </Group>

      <Group
        number="04"
        title={t('支持与关于', 'Support & about')}
        line={t('需要帮助、报告问题或查看应用版本。', 'Get help, report an issue or check the app version.')}
      >
        <Row
          icon="lock"
          title={t('修改密码', 'Reset password')}
          line={
            account?.email
              ? t('通过找回邮箱验证后设置新密码。', 'Verify your recovery email to set a new password.')
              : t('需要先绑定找回邮箱。', 'Link a recovery email first.')
          }
          onClick={resetPassword}
        >
          <Icon name="chevron" />
        </Row>
        <Row
          icon="help"
          title={t('帮助中心', 'Help center')}
          line={t('连接失败、线路刷新和诊断说明。', 'Connection, route refresh and diagnostic guidance.')}
          onClick={() => screen.update({ openSheet: 'help' })}
        >
          <Icon name="chevron" />
        </Row>
        {flags.shellPresent ? (
          <Row
            icon="diagnostics"
            title={t('连接诊断', 'Connection diagnostics')}
            line={t('复制不含账号、订阅和节点配置的摘要。', 'Copy a summary without account, subscription or node configuration.')}
            onClick={() => void measurements.copyDiagnostics()}
          >
            <Icon name="copy" />
          </Row>
        ) : null}
        <Row
          icon="refresh"
          className="settings-action-row settings-update-row"
          title={t('检查更新', 'Check for updates')}
          line={updateLine}
          disabled={!flags.desktopHost || updateBusy}
          onClick={() => void update.runUpdateAction()}
        >
          <em className="settings-status">{updateStatusLabel(screenState, t)}</em>
        </Row>
        <Row
          icon="info"
          title={t('关于KAVRO', 'About KAVRO')}
          line={t('应用版本与项目说明', 'App version and project information')}
          onClick={() => screen.update({ openSheet: 'about' })}
        >
          <Icon name="chevron" />
        </Row>
      </Group>

      {account && token && !guest ? (
        <button
          type="button"
          className="settings-signout"
          disabled={busy || state.busy}
          onClick={() => void link.signOut()}
        >
          {t('退出登录', 'Sign out')}
        </button>
      ) : null}
      <p className="settings-foot-note">KAVRO · kavro.app</p>
    </section>
  );
}
