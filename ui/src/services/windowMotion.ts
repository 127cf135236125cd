// The page's motion follows whether anyone can see the window: hidden, minimised or put in the tray,
// every animation is paused (the root's data-motion="paused"), and it goes on where it stopped once
// the window shows again. Focus changes are looked at too, since a window manager may report the
// minimising as a loss of focus before the page's visibility changes.

export interface MotionTarget {
  visibilityState: DocumentVisibilityState;
  documentElement: { setAttribute(name: string, value: string): void };
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export interface MotionWindow {
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export const MOTION_ATTRIBUTE = 'data-motion';

// Keeps the attribute up to date until the returned function is called.
export function followWindowVisibility(doc: MotionTarget, win: MotionWindow): () => void {
  const apply = () => doc.documentElement.setAttribute(MOTION_ATTRIBUTE, doc.visibilityState === 'hidden' ? 'paused' : 'running');
  apply();
  const windowEvents = ['focus', 'blur', 'pagehide', 'pageshow'];
  doc.addEventListener('visibilitychange', apply);
  windowEvents.forEach((type) => win.addEventListener(type, apply));
  return () => {
    doc.removeEventListener('visibilitychange', apply);
    windowEvents.forEach((type) => win.removeEventListener(type, apply));
  };
}
