// The page "devices": the devices signed in to the account, how many are online with the VPN, and
// the sign-out of another device.
import type { DeviceEntry } from '../../api/client';
import { Icon } from '../../components/Icon';
import { devicePlatformLabel, formatDateTime } from '../../i18n/format';
import { formatMessage } from '../../i18n/plural';
import { useRootKeys, useRootStore } from '../../state/RootState';
import { shownDeviceLimit } from './accountState';
import { deviceIcon } from './device';
import { Dialog } from './Dialog';
import { useAccountFlows, useAccountState, useTranslate } from './useAccount';

// Only the English texts hold plural forms ("{n, plural, one {# rule} other {# rules}}").
const fill = (text: string, values: Record<string, string | number>) => formatMessage(text, 'en', values);

export function DevicesPage() {
  const t = useTranslate();
  const root = useRootStore();
  const { error, language } = useRootKeys('error', 'language');
  const flows = useAccountFlows();
  const state = useAccountState();
  const { deviceList, deviceListLoading: loading, removalEntry } = state;
  const limit = shownDeviceLimit(state);
  const tf = (zh: string, en: string, values: Record<string, string | number>) => t(fill(zh, values), fill(en, values));

  let body;
  if (loading && deviceList.length === 0) {
    body = (
      <div className="card devices-state" role="status">
        <span className="settings-spinner" aria-hidden="true" />
        <span>{t('正在读取设备…', 'Loading devices…')}</span>
      </div>
    );
  } else if (error) {
    body = (
      <div className="card devices-state devices-error" role="alert">
        <strong>{t('设备列表暂不可用', 'Device list unavailable')}</strong>
        <small>{error}</small>
        <button type="button" className="quiet-button" onClick={() => void flows.openDeviceList()}>
          {t('重试', 'Retry')}
        </button>
      </div>
    );
  } else if (deviceList.length === 0) {
    body = (
      <div className="card devices-state">
        <Icon name="device" />
        <strong>{t('没有设备记录', 'No device records')}</strong>
        <small>{t('登录成功后，本设备会自动登记在这里。', 'This device will appear here after you sign in.')}</small>
      </div>
    );
  } else {
    body = (
      <ul className="device-list">
        {deviceList.map((entry) => (
          <li key={entry.id} className={entry.isCurrent ? 'card device-card is-current' : 'card device-card'}>
            <span className="device-card-icon">
              <Icon name={deviceIcon(entry.platform)} />
            </span>
            <div className="device-card-text">
              <strong>
                <span className="device-name">{entry.name}</span>
                {entry.isOnline ? <em className="device-badge is-online">{t('VPN 在线', 'VPN ONLINE')}</em> : null}
              </strong>
              <small>
                {devicePlatformLabel(entry.platform, language)} · {entry.isCurrent ? t('本设备', 'This device') : t('其他设备', 'Other device')}
              </small>
              <small className="tabular">
                {t('最近活动', 'Last active')} · {formatDateTime(entry.lastSeenAt, language)}
              </small>
            </div>
            {entry.isCurrent ? (
              <em className="device-badge is-current">{t('当前设备', 'CURRENT')}</em>
            ) : (
              <button type="button" className="device-revoke-button" disabled={loading} onClick={() => flows.chooseForRemoval(entry)}>
                {t('下线', 'Remove')}
              </button>
            )}
          </li>
        ))}
      </ul>
    );
  }

  return (
    <section className="page-content narrow-content settings-page devices-page">
      <header className="account-page-head">
        <button
          type="button"
          className="settings-back"
          aria-label={t('返回设置', 'Back to settings')}
          onClick={() => root.update({ currentPage: 'account' })}
        >
          <Icon name="chevron" className="back-chevron" />
          <span>{t('设置', 'Settings')}</span>
        </button>
        <p className="settings-kicker">KAVRO / ACCOUNT SECURITY</p>
        <h2>{t('设备管理', 'Devices')}</h2>
        <p className="settings-description">
          {tf('当前会员支持电脑、平板、手机最多 {limit} 台设备同时在线。', 'Your VIP plan supports up to {limit, plural, one {# PC, tablet, or phone} other {# PCs, tablets, and phones}} online at once.', { limit })}
        </p>
      </header>

      <div className="card devices-summary">
        <Icon name="device" />
        <div>
          <strong className="tabular">
            {tf('已登录 {signedIn}/{limit} · VPN 在线 {online}/{limit}', 'Signed in {signedIn}/{limit} · VPN online {online}/{limit}', {
              signedIn: deviceList.length,
              limit,
              online: state.devicesOnline,
            })}
          </strong>
          <small>{t('移除设备后，该设备会立即退出登录。', 'Removing a device signs it out immediately.')}</small>
        </div>
      </div>

      {body}

      {removalEntry ? <RemovalDialog entry={removalEntry} loading={loading} /> : null}
    </section>
  );
}

function RemovalDialog({ entry, loading }: { entry: DeviceEntry; loading: boolean }) {
  const t = useTranslate();
  const flows = useAccountFlows();
  const close = () => flows.chooseForRemoval(null);
  const [zh, en] = [
    '{name} 的登录会话将立即失效并释放 1 个在线设备名额；若该设备正在连接 VPN，将在下一次心跳校验时自动断开。',
    'The session on {name} will be revoked immediately and free up a device slot. If its VPN is active, it will disconnect on the next heartbeat check.',
  ];
  return (
    <Dialog titleId="device-removal-title" className="device-removal-dialog" closable={!loading} onClose={close}>
      <p className="settings-kicker">KAVRO / DEVICE ACCESS</p>
      <h3 id="device-removal-title">{t('下线这台设备？', 'Remove this device?')}</h3>
      <p className="muted">{t(fill(zh, { name: entry.name }), fill(en, { name: entry.name }))}</p>
      <div className="dialog-actions">
        <button type="button" className="quiet-button" disabled={loading} onClick={close}>
          {t('取消', 'Cancel')}
        </button>
        <button type="button" className="danger-button" disabled={loading} onClick={() => void flows.revokeOtherDevice(entry)}>
          {loading ? t('处理中…', 'Working…') : t('确认下线', 'Remove device')}
        </button>
      </div>
    </Dialog>
  );
}
