// The account pages as the frame mounts them: the sign-in flows end a running connection through
// the connection controller, which the frame's services hold.
import { useEffect, type ComponentType } from 'react';
import { usePageServices } from '../../services/pageServices';
import { AccountDetailsPage } from './AccountDetailsPage';
import { DevicesPage } from './DevicesPage';
import { MembershipPage } from './MembershipPage';
import { ReferralsPage } from './ReferralsPage';
import { useAccountFlows } from './useAccount';

function useController(): void {
  const { controller } = usePageServices();
  const flows = useAccountFlows();
  useEffect(() => {
    flows.setConnectionHooks({ disconnectForAccountChange: () => controller.disconnectForAccountChange() });
  }, [flows, controller]);
}

function withController(Page: ComponentType): ComponentType {
  return function MountedAccountPage() {
    useController();
    return <Page />;
  };
}

export const MountedAccountDetailsPage = withController(AccountDetailsPage);
export const MountedMembershipPage = withController(MembershipPage);
export const MountedReferralsPage = withController(ReferralsPage);
export const MountedDevicesPage = withController(DevicesPage);
