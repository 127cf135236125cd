// The device list with its sign-out of other devices, and the invite programme.
import type { DeviceEntry } from '../../api/client';
import { errorText } from '../../bridge/tiko';
import { inviteMessage } from '../../i18n/format';
import { cutText } from '../../text/cut';
import type { AccountContext } from './context';

type Pair = readonly [chinese: string, english: string];

const M = {
  signInForDevices: ['登录后可以查看账户设备。', 'Sign in to view devices on your account.'],
  listFailed: ['暂时无法读取设备列表。', 'Could not load the device list.'],
  revoked: ['已退出该设备的账户登录。', 'That device has been signed out.'],
  revokeFailed: ['无法退出该设备，请稍后重试。', 'Could not sign out that device. Try again.'],
  bindFailed: ['邀请码绑定失败。', 'Could not link invite code.'],
  inviteCopied: ['邀请文案已复制，发给好友即可。', 'Invite message copied. Share it with your friends!'],
  inviteCode: ['你的邀请码是：{code}', 'Your invite code is: {code}'],
} satisfies Record<string, Pair>;

// Has no English pair: it reads the same in every language.
const REFERRALS_FAILED = '推荐信息暂时无法加载。';

const isNumber = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

export interface DeviceFlows {
  openDeviceList(): Promise<void>;
  chooseForRemoval(entry: DeviceEntry | null): void;
  revokeOtherDevice(entry: DeviceEntry): Promise<void>;
  loadReferrals(): Promise<void>;
  setInviteCode(text: string): void;
  submitReferralCode(): Promise<void>;
  copyInviteMessage(): Promise<void>;
  start(): () => void;
}

export function createDeviceFlows(ctx: AccountContext): DeviceFlows {
  const { root, store, deps } = ctx;
  const api = deps.api;
  const t = (pair: Pair) => ctx.t(pair[0], pair[1]);

  async function openDeviceList(): Promise<void> {
    const token = store.getState().token;
    if (!token) {
      root.update({ currentPage: 'account-details' });
      root.showNotice(t(M.signInForDevices));
      return;
    }
    root.update({ currentPage: 'devices', error: '' });
    store.update({ deviceList: [], deviceListLoading: true });
    try {
      await api.registerDevice(token, ctx.describeDevice());
      const answer = await api.devices(token);
      store.update((s) => ({
        deviceList: Array.isArray(answer?.devices) ? answer.devices : [],
        deviceLimit: isNumber(answer?.maxDevices) ? answer.maxDevices : s.deviceLimit,
        devicesOnline: isNumber(answer?.onlineCount) ? answer.onlineCount : s.devicesOnline,
      }));
    } catch (error) {
      root.showError(errorText(error, t(M.listFailed)));
    } finally {
      store.update({ deviceListLoading: false });
    }
  }

  async function revokeOtherDevice(entry: DeviceEntry): Promise<void> {
    const token = store.getState().token;
    if (entry.isCurrent || !token) return;
    store.update({ deviceListLoading: true });
    root.update({ error: '' });
    try {
      await api.revokeDevice(token, entry.id);
      store.update((s) => {
        const deviceList = s.deviceList.filter((d) => d.id !== entry.id);
        return { removalEntry: null, deviceList, devicesOnline: deviceList.filter((d) => d.isOnline).length };
      });
      root.showNotice(t(M.revoked));
    } catch (error) {
      root.showError(errorText(error, t(M.revokeFailed)));
    } finally {
      store.update({ deviceListLoading: false });
    }
  }

  let referralRequest = 0;

  async function loadReferrals(): Promise<void> {
    const token = store.getState().token;
    if (!token) return;
    const own = ++referralRequest;
    try {
      const summary = await api.referrals(token);
      if (own === referralRequest && !ctx.gone()) store.update({ referralSummary: summary });
    } catch (error) {
      if (own === referralRequest && !ctx.gone()) root.showError(errorText(error, REFERRALS_FAILED));
    }
  }

  async function submitReferralCode(): Promise<void> {
    const token = store.getState().token;
    if (!token) return;
    store.update({ formBusy: true });
    root.update({ error: '' });
    try {
      const answer = await api.bindReferralCode(token, store.getState().inviteCode);
      if (answer?.message) root.showNotice(answer.message);
      store.update((s) => ({
        inviteCode: '',
        account: s.account ? { ...s.account, referralBound: true } : s.account,
      }));
    } catch (error) {
      root.showError(errorText(error, t(M.bindFailed)));
    } finally {
      store.update({ formBusy: false });
    }
  }

  async function copyInviteMessage(): Promise<void> {
    const code = store.getState().account?.referralCode;
    if (!code) return;
    try {
      await deps.writeClipboard(inviteMessage(code, root.getState().language));
      root.showNotice(t(M.inviteCopied));
    } catch {
      root.showNotice(t(M.inviteCode).replace('{code}', () => code));
    }
  }

  // The summary loads on entering "referrals" and when the token changes there; a late answer
  // after leaving is dropped.
  function start(): () => void {
    let key = '';
    const follow = () => {
      const page = root.getState().currentPage;
      const token = store.getState().token;
      const next = page === 'referrals' && token ? token : '';
      if (next === key) return;
      key = next;
      referralRequest += 1;
      if (next) void loadReferrals();
    };
    const offRoot = root.subscribe(follow);
    const offStore = store.subscribe(follow);
    follow();
    return () => {
      offRoot();
      offStore();
      referralRequest += 1;
    };
  }

  return {
    openDeviceList,
    chooseForRemoval: (entry) => store.update({ removalEntry: entry }),
    revokeOtherDevice,
    loadReferrals,
    setInviteCode: (text) => store.update({ inviteCode: cutText(text.toUpperCase(), 10) }),
    submitReferralCode,
    copyInviteMessage,
    start,
  };
}
