// The pages of other areas that the frame mounts. An area that has not landed yet is null here and
// the frame shows in its place that the page is not available; when it lands, its export replaces
// the null, for instance `export const accountDetailsView = onDemand(() => import('./account/x'), 'X');`.
//
// The window opens on the connection page, so these pages are loaded only when first shown: each is
// a script of its own that the page fetches from the program on the way there (the frame shows
// nothing in its place for that moment).
import { lazy, type ComponentType } from 'react';
import type { AccountLink } from '../services/accountLink';
import type { RootStore } from '../state/rootStore';
import { createAccountLink as accountLinkFor } from './account/accountLink';

// A page of a module loaded on first use, by the name it exports.
function onDemand<M, K extends keyof M>(load: () => Promise<M>, name: K): ComponentType {
  return lazy(() => load().then((module) => ({ default: module[name] as ComponentType })));
}

const accountPages = () => import('./account/mounted');

// The account view or the sign-in form of "account-details" (the subscription-link panel follows it).
export const accountDetailsView: ComponentType | null = onDemand(accountPages, 'MountedAccountDetailsPage');
// "recharge": the membership page.
export const membershipPage: ComponentType | null = onDemand(accountPages, 'MountedMembershipPage');
// "referrals": the invite page.
export const referralsPage: ComponentType | null = onDemand(accountPages, 'MountedReferralsPage');
// "devices": the device list page.
export const devicesPage: ComponentType | null = onDemand(accountPages, 'MountedDevicesPage');
// "mcp": the agent page.
export const agentPage: ComponentType | null = onDemand(() => import('./agent/mounted'), 'MountedAgentPage');
// The account flows behind the connection screens; without them the page has no account.
export const createAccountLink: ((store: RootStore) => AccountLink) | null = accountLinkFor;
