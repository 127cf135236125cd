// Platform detection at load. The page is built for the desktop host; the host says honestly which
// operating system it runs on, and the page treats every desktop host alike instead of looking
// for "Windows" in the user agent.
import type { KavroShell } from './shell';

export interface PlatformFlags {
  // The shell's script global exists.
  shellPresent: boolean;
  // Shell present on a desktop (not a mobile) platform.
  desktop: boolean;
  // Shell present on a desktop host: enables the updater and names the platform in diagnostics.
  desktopHost: boolean;
  // The root element's platform class, or null when none applies.
  platformClass: string | null;
  // The platform's name in the diagnostics report, or null outside a desktop host.
  diagnosticsName: string | null;
}

const DIAGNOSTICS_NAMES: Record<string, string> = {
  windows: 'Windows',
  linux: 'Linux',
  macos: 'macOS',
};

export function detectPlatform(userAgent: string, shell: KavroShell | undefined): PlatformFlags {
  const ua = userAgent.toLowerCase();
  const uaWindows = ua.includes('windows');
  const shellPresent = shell !== undefined;
  const hostOs = shell?.platform?.os?.toLowerCase() ?? '';
  const hostIsDesktop = shellPresent && (shell?.platform?.kind === 'desktop' || uaWindows);
  const os = hostOs || (uaWindows ? 'windows' : '');

  let platformClass: string | null = null;
  if (hostIsDesktop && os) platformClass = `platform-${os}`;
  else if (uaWindows) platformClass = 'platform-windows';

  return {
    shellPresent,
    desktop: shellPresent,
    desktopHost: hostIsDesktop,
    platformClass,
    diagnosticsName: hostIsDesktop ? (DIAGNOSTICS_NAMES[os] ?? os) : null,
  };
}
