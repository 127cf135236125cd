// The desktop shell's updater as the page uses it: a check, a download-and-install with progress
// events that restarts the application, and the release of an update's handle. The shell grants
// the page only the operations it implements; where the host has no updater these operations are
// refused, and the update flow ends in its ordinary failure paths.
import { subscribeFirst } from '../bridge/events';
import { getShell } from '../bridge/shell';

export interface UpdateHandle {
  version: string;
  // The host's handle of the update it found.
  rid?: number;
  // False when this copy cannot replace itself: it is told how it gets updates instead of being
  // offered to install one.
  installable?: boolean;
  // The host's word on the update (how this copy gets updates, or what changes after installing),
  // a native message.
  note?: string;
}

export type DownloadEvent =
  // `reason`: the host's sentence saying why a download began again from its first byte.
  | { event: 'Started'; data?: { contentLength?: number | null; reason?: string } }
  | { event: 'Progress'; data?: { chunkLength?: number } }
  | { event: 'Finished'; data?: unknown };

export interface Updater {
  check(timeoutMs: number): Promise<UpdateHandle | null>;
  // Downloads and installs the update, then restarts the application.
  downloadAndInstall(update: UpdateHandle, onEvent: (event: DownloadEvent) => void, timeoutMs: number): Promise<void>;
  release(update: UpdateHandle): Promise<void>;
}

export const UPDATER_PROGRESS_EVENT = 'updater-download-progress';

// The host refuses an operation it does not grant with "<name> not allowed", a developer's text.
// That refusal reaches the update flow without a text, so the user reads the flow's own sentence.
async function plugin(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const shell = getShell();
  if (!shell) throw undefined;
  try {
    return await shell.plugin(name, args);
  } catch (failure) {
    if (failure === `${name} not allowed`) throw undefined;
    throw failure;
  }
}

function handleOf(answer: unknown): UpdateHandle | null {
  if (answer === null || typeof answer !== 'object') return null;
  const record = answer as Record<string, unknown>;
  if (typeof record.version !== 'string' || record.version === '') return null;
  return {
    version: record.version,
    rid: typeof record.rid === 'number' ? record.rid : undefined,
    installable: record.installable !== false,
    note: typeof record.note === 'string' && record.note !== '' ? record.note : undefined,
  };
}

export const shellUpdater: Updater = {
  check: async (timeoutMs) => handleOf(await plugin('plugin:updater|check', { timeout: timeoutMs })),
  async downloadAndInstall(update, onEvent, timeoutMs) {
    // A download that goes on from what an earlier attempt kept says how far it is in its first
    // two events, sent the moment it is asked for: the subscription is in place before it is asked
    // for, or those events are lost and the progress stays at 0 for the whole download.
    const stop = await subscribeFirst(UPDATER_PROGRESS_EVENT, (payload) => {
      if (payload !== null && typeof payload === 'object' && 'event' in payload) onEvent(payload as DownloadEvent);
    });
    try {
      // The host restarts the application itself once the update is installed.
      await plugin('plugin:updater|download_and_install', { rid: update.rid, timeout: timeoutMs, restart: true });
    } finally {
      stop();
    }
  },
  release: async (update) => {
    if (update.rid !== undefined) await plugin('plugin:resources|close', { rid: update.rid });
  },
};
