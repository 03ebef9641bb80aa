// Helpers of the tests of the localisation module, the theme catalogue, the bubble page and the
// panel styles (i18n, theme, bubble and styles .test.js).

import fs from 'node:fs';
import path from 'node:path';

import { REPO_DIR, UI_DIR } from './lib/server.js';

// Screenshots go under the build tree, which is not committed.
export const SHOT_DIR = process.env.QB_SHOT_DIR || path.join(REPO_DIR, 'build', 'page-shots', 'ui1');

export function shotPath(name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  return path.join(SHOT_DIR, name);
}

export function readLocale(code) {
  return JSON.parse(fs.readFileSync(path.join(UI_DIR, 'locales', code + '.json'), 'utf8'));
}

// The computer's preferred languages as the page sees them. `list` null leaves
// navigator.languages empty, so only `single` (navigator.language) counts.
export async function setLanguages(page, list, single = 'en-US') {
  await page.evaluate(
    ([languages, language]) => {
      Object.defineProperty(navigator, 'languages', { configurable: true, get: () => languages });
      Object.defineProperty(navigator, 'language', { configurable: true, get: () => language });
    },
    [list ?? [], single],
  );
}

// The page's time zone, through the browser's own emulation.
export async function setTimezone(page, timezoneId) {
  const session = await page.context().newCDPSession(page);
  await session.send('Emulation.setTimezoneOverride', { timezoneId });
}

// Finishes every running CSS transition of the page at once, so that computed styles show their
// end values without waiting.
export async function finishTransitions(page) {
  await page.evaluate(() => {
    for (const animation of document.getAnimations()) {
      if (animation instanceof CSSTransition) animation.finish();
    }
  });
}
