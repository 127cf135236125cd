// Debian's Chromium driven by playwright-core; never a downloaded browser. Nothing it does may
// leave this machine: every host name but the loopback ones fails to resolve.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KAVRO_CHROMIUM || '/usr/bin/chromium';

export function launchBrowser() {
  // Playwright gives every launch a fresh profile folder of its own (the --user-data-dir).
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
    ],
  });
}

// The full-size window of the program.
export const WINDOW = { width: 380, height: 690 };

// Resolves once the page's fonts are loaded and no finite animation is still running. A paused
// animation (the orb's spin while idle) would never finish: only running ones are awaited.
export async function settled(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const finite = document
      .getAnimations()
      .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
  });
}
