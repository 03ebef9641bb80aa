// Helpers of the chat panel's tests (chat-*.test.js): a scripted core that keeps the settings and
// the account the way the real one does, opening the panel until it has started, the views,
// and where screenshots go.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { UI_DIR } from './lib/server.js';

// Screenshots go to a temporary folder, never into the tree.
export const SHOT_DIR = process.env.QB_SHOT_DIR
  ? path.join(process.env.QB_SHOT_DIR, 'chat')
  : path.join(os.tmpdir(), 'quillbox-page-shots', 'chat');

export function shotPath(name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  return path.join(SHOT_DIR, name);
}

export function locale(code) {
  return JSON.parse(fs.readFileSync(path.join(UI_DIR, 'locales', code + '.json'), 'utf8'));
}

export const EN = locale('en');

export const SITE = 'https://quillbox.example:8443';

// A `UiSettings` reply as the core gives it.
export function uiSettings(changes = {}) {
  return {
    appearance: 'system',
    currentApp: null,
    cursorIcon: 'nib',
    hiddenApps: [
      { id: 'com.apple.Terminal', name: 'Terminal' },
      { id: 'com.microsoft.VSCode*', name: 'Visual Studio Code' },
    ],
    language: 'en',
    needsPermission: true,
    onboarded: true,
    platform: 'mac',
    shortcut: 'Ctrl + Super + Space',
    shortcuts: null,
    showBubble: true,
    signedIn: true,
    siteUrl: SITE,
    theme: 'violet',
    trusted: true,
    ...changes,
  };
}

// The core's side: `state.settings` is what get_settings answers and what save_prefs and
// set_app_hidden change; get_account answers `state.account` or rejects with
// `state.accountError`. `extra` adds or replaces answers.
export function panelAnswers(state, extra = {}) {
  return {
    get_settings: async () => structuredClone(state.settings),
    save_prefs: async ({ prefs }) => {
      Object.assign(state.settings, prefs);
      return null;
    },
    set_app_hidden: async ({ id, name, hidden }) => {
      state.settings.hiddenApps = state.settings.hiddenApps.filter((app) => app.id !== id);
      if (hidden) state.settings.hiddenApps.push({ id, name });
      return null;
    },
    get_account: async () => {
      if (state.accountError) throw state.accountError;
      return state.account === undefined ? null : state.account;
    },
    '*': { value: null },
    ...extra,
  };
}

export const EVENTS = ['assistant-open', 'show-view', 'trust-changed', 'account-changed', 'sign-in-failed'];

// Opens the panel and waits until it has started: settings and language loaded, the account
// asked for and its answer rendered, every event listened to.
export async function openPanel(env, state, { answers = {}, before } = {}) {
  const opened = await env.open('/chat.html', { answers: panelAnswers(state, answers), before });
  const { page, core } = opened;
  for (const event of EVENTS) await core.waitForListener(event);
  await answered(core, 'get_account');
  return opened;
}

// Waits until the `count`-th invoke of `cmd` has been answered and the page has taken the
// answer (the page's own reactions to it that need no further reply have run).
export async function answered(core, cmd, count = 1) {
  const record = await core.waitForInvoke(cmd, { count });
  const deadline = Date.now() + 5000;
  while (!record.reply) {
    if (Date.now() > deadline) throw new Error(`no answer to ${cmd} #${count}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  await core.page.evaluate(() => 0);
  return record;
}

// The name of the one view that shows, or a list when that is not exactly one.
export function shownView(page) {
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll('.view')].filter((v) => !v.hidden).map((v) => v.id);
    return shown.length === 1 ? shown[0] : shown;
  });
}

export async function waitForView(page, id) {
  await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('.view')].every((v) => v.hidden === (v.id !== wanted)),
    id,
  );
}

// The text of an element, or null when it is hidden (itself or by an ancestor) or missing.
export function shownText(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el || el.closest('[hidden]')) return null;
    return el.textContent;
  }, selector);
}

// Fires the window's "online" or "offline" event, as the web view does when the network goes.
export function networkEvent(page, name) {
  return page.evaluate((n) => window.dispatchEvent(new Event(n)), name);
}
