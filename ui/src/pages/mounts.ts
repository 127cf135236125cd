// The pages of other areas that the frame mounts. An area that has not landed yet is null here and
// the frame shows in its place that the page is not available; when it lands, its export replaces
// the null, for instance `export { AccountPage as accountDetailsView } from './account';`.
import type { ComponentType } from 'react';
import type { AccountLink } from '../services/accountLink';
import type { RootStore } from '../state/rootStore';
import { createAccountLink as accountLinkFor } from './account/accountLink';
import {
  MountedAccountDetailsPage,
  MountedDevicesPage,
  MountedMembershipPage,
  MountedReferralsPage,
} from './account/mounted';
import { MountedAgentPage } from './agent/mounted';

// The account view or the sign-in form of "account-details" (the subscription-link panel follows it).
export const accountDetailsView: ComponentType | null = MountedAccountDetailsPage;
// "recharge": the membership page.
export const membershipPage: ComponentType | null = MountedMembershipPage;
// "referrals": the invite page.
export const referralsPage: ComponentType | null = MountedReferralsPage;
// "devices": the device list page.
export const devicesPage: ComponentType | null = MountedDevicesPage;
// "mcp": the agent page.
export const agentPage: ComponentType | null = MountedAgentPage;
// The account flows behind the connection screens; without them the page has no account.
export const createAccountLink: ((store: RootStore) => AccountLink) | null = accountLinkFor;
