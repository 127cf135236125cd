// The account screens and flows, as the frame mounts and calls them.
export { AccountDetailsPage } from './AccountDetailsPage';
export { SignInForm } from './SignInForm';
export { DevicesPage } from './DevicesPage';
export { ReferralsPage } from './ReferralsPage';
export { MembershipPage } from './MembershipPage';
export { accountFlowsFor, attachAccountFlows, browserAccountDeps, createAccountFlows, type AccountFlows } from './flows';
export { useAccountFlows, useAccountState } from './useAccount';
export { hasServiceTime, shownDeviceLimit, signedInWithDetails, type AccountState } from './accountState';
export { describeDevice, formatLoginCode, maskLoginCode } from './device';
export type { AccountDeps } from './context';
export { accountLinkOf, createAccountLink, type AccountLinkOf } from './accountLink';
