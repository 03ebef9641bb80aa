// The chat panel's frame (ui/chat.html, ui/chat.js) with the fake shell: first start and the
// tray texts, the welcome view and Escape, the views the account state allows, the browser
// sign-in and its waiting view, the 60-second account refresh rule, offline, and the language
// change that re-translates the page.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import {
  EN, SITE, answered, locale, networkEvent, openPanel, shownText, shownView, uiSettings, waitForView,
} from './chat-helpers.js';

const env = pageSuite();

const TRAY_ORDER = [
  'open', 'toggle', 'settings', 'welcome', 'quit', 'permissionMissing', 'permissionOk',
  'updateIdle', 'updateChecking', 'updateReady', 'updateUpToDate', 'updateFailed',
  'updateCheckFailed',
];

function trayLabels(texts) {
  return Object.fromEntries(TRAY_ORDER.map((key) => [key, texts['tray.' + key] ?? EN['tray.' + key]]));
}

test('first start: settings, then tray texts once, then the account; welcome steps; Escape finishes onboarding', async () => {
  const state = { settings: uiSettings({ onboarded: false, trusted: false }), account: null };
  const { page, core, errors } = await openPanel(env, state);
  assert.deepEqual(core.invokes.map((r) => r.cmd), ['get_settings', 'set_tray_labels', 'get_account']);
  const labels = core.invoked('set_tray_labels')[0].args.labels;
  assert.deepEqual(Object.keys(labels), TRAY_ORDER);
  assert.deepEqual(labels, trayLabels(EN));
  assert.equal(labels.updateReady, 'Restart to Update to {version}');
  assert.equal(await page.title(), 'Quillbox');
  assert.equal(await shownView(page), 'mainView');  // no account known: the main view

  // The core shows the welcome view; the permission step comes first.
  await core.emit('show-view', 'welcome');
  await waitForView(page, 'welcomeView');
  const steps = () => page.evaluate(() => ({
    permission: !document.getElementById('stepPermission').hidden,
    numbers: [...document.querySelectorAll('#welcomeView .num')].filter((n) => !n.closest('[hidden]')).map((n) => n.textContent),
    allow: !document.getElementById('allowBtn').hidden,
    allowed: !document.getElementById('allowedLabel').hidden,
    key: document.querySelector('#welcomeView kbd[data-shortcut]').textContent,
  }));
  // The permission step says what its button does here, by the button's own label.
  assert.equal(await shownText(page, '#stepPermission .stext'), EN['welcome.s1.text']);
  assert.ok(EN['welcome.s1.text'].startsWith(`“${await shownText(page, '#allowBtn')}” switches on`));
  assert.deepEqual(await steps(), { permission: true, numbers: ['01', '02', '03'], allow: true, allowed: false, key: 'Ctrl + Super + Space' });
  await page.click('#allowBtn');
  await core.waitForInvoke('request_permission');

  // Access granted while the view is open: the step turns to "Allowed" by itself.
  state.settings.trusted = true;
  await core.emit('trust-changed', true);
  await page.waitForFunction(() => !document.getElementById('allowedLabel').hidden);
  assert.deepEqual(await steps(), { permission: true, numbers: ['01', '02', '03'], allow: false, allowed: true, key: 'Ctrl + Super + Space' });
  assert.equal(await shownText(page, '#allowedLabel'), 'Allowed');
  state.settings.needsPermission = false;
  await core.emit('trust-changed', true);
  await page.waitForFunction(() => document.getElementById('stepPermission').hidden);
  assert.deepEqual((await steps()).numbers, ['01', '02']);

  // Escape on the welcome view counts as finishing it.
  await page.keyboard.press('Escape');
  await core.waitForInvoke('finish_onboarding');
  await core.flush();
  assert.equal(core.invoked('hide_chat').length, 0);

  // "Start writing" does the same; afterwards the panel is back on the main view.
  await core.emit('show-view', 'welcome');
  await waitForView(page, 'welcomeView');
  await page.click('#startBtn');
  await core.waitForInvoke('finish_onboarding', { count: 2 });
  await core.emit('trust-changed', true);
  await waitForView(page, 'mainView');
  // Escape elsewhere only hides the panel.
  await page.keyboard.press('Escape');
  await core.waitForInvoke('hide_chat');

  // Many loads later, still only the one set of tray texts: the language never changed.
  await core.flush();
  assert.ok(core.invoked('get_settings').length >= 5);
  assert.equal(core.invoked('set_tray_labels').length, 1);
  assert.deepEqual(errors, []);
});

test('views by account state: no accounts, signed out, the gear and Back, the account section', async () => {
  // A backend without accounts: main view, no account section.
  const state = { settings: uiSettings(), account: { accounts: false } };
  const { page, core, errors } = await openPanel(env, state);
  assert.equal(await shownView(page), 'mainView');
  await page.click('#settingsBtn');
  await waitForView(page, 'settingsView');
  assert.equal(await page.getAttribute('#settingsBtn', 'aria-pressed'), 'true');
  assert.equal(await page.isHidden('#accountSect'), true);
  await page.click('#settingsBtn');  // the gear again leads back
  await waitForView(page, 'mainView');
  assert.equal(await page.getAttribute('#settingsBtn', 'aria-pressed'), 'false');

  // "signed_out" from get_account: accounts are taken to be in use, the signed-out view shows.
  state.accountError = { code: 'signed_out', message: 'Quillbox is having trouble right now. Please try again in a moment.' };
  await core.emit('account-changed', null);
  await waitForView(page, 'signedOutView');
  assert.equal(await page.isHidden('#signInError'), true);
  assert.equal(await shownText(page, '#signedOutView .title'), EN['signedOut.title']);

  // The gear still opens the settings; the account section says who is (not) signed in.
  await page.click('#settingsBtn');
  await waitForView(page, 'settingsView');
  assert.deepEqual(await page.evaluate(() => ({
    badge: document.getElementById('acctBadge').hidden ? null : document.getElementById('acctBadge').textContent,
    hint: document.getElementById('acctHint').textContent,
    button: document.getElementById('signOutBtn').textContent,
  })), { badge: 'Signed out', hint: 'Sign in to use Quillbox', button: 'Sign in' });
  await page.click('#backBtn');
  await waitForView(page, 'signedOutView');
  await page.click('#settingsBtn');
  await waitForView(page, 'settingsView');
  await page.click('#signOutBtn');  // reads "Sign in": leads to the signed-out view
  await waitForView(page, 'signedOutView');
  assert.equal(core.invoked('sign_out').length, 0);

  // Signed in: the e-mail and "Sign out"; signing out refreshes into the signed-out view.
  state.accountError = null;
  state.account = { accounts: true, email: 'ada@example.com', siteUrl: 'https://www.quillbox.example' };
  await core.emit('show-view', 'settings');
  await page.waitForFunction(() => document.getElementById('acctHint').textContent === 'ada@example.com');
  assert.equal(await page.isHidden('#acctBadge'), true);
  assert.equal(await shownText(page, '#signOutBtn'), 'Sign out');
  await page.click('#manageAccount');  // the account's own site address wins
  assert.deepEqual((await core.waitForInvoke('open_url')).args, { url: 'https://www.quillbox.example/account/' });
  const gets = core.invoked('get_account').length;
  core.answer('sign_out', async () => {
    state.account = undefined;
    state.accountError = { code: 'signed_out', message: 'M' };
    return null;
  });
  await page.click('#signOutBtn');
  await core.waitForInvoke('sign_out');
  await core.waitForInvoke('get_account', { count: gets + 1 });
  await waitForView(page, 'signedOutView');

  // Other failures of get_account change nothing.
  state.accountError = { code: 'trouble', message: 'M' };
  await core.emit('account-changed', null);
  await answered(core, 'get_account', gets + 2);
  assert.equal(await shownView(page), 'signedOutView');
  assert.deepEqual(errors, []);
});

test('browser sign-in: busy button, waiting view with the host, cancel, failures, the poll that succeeds', async () => {
  const state = { settings: uiSettings({ siteUrl: SITE }), accountError: { code: 'signed_out', message: 'M' } };
  const { page, core, errors } = await openPanel(env, state, { answers: { start_sign_in: { hold: true } } });
  await waitForView(page, 'signedOutView');

  await page.click('#signInBtn');
  const start = await core.waitForInvoke('start_sign_in');
  assert.deepEqual(start.args, { lang: 'en' });
  assert.equal(await page.getAttribute('#signInBtn', 'aria-busy'), 'true');
  await page.focus('#signInBtn');
  await page.keyboard.press('Enter');  // a busy button starts nothing more
  await core.flush();
  assert.equal(core.invoked('start_sign_in').length, 1);
  await core.resolve(start, null);
  await waitForView(page, 'waitingView');
  assert.equal(await page.getAttribute('#signInBtn', 'aria-busy'), null);
  assert.equal(await shownText(page, '#waitText'),
    'We opened quillbox.example:8443 in your browser. Quillbox will continue here by itself.');

  // "Open browser again" fails: the waiting view stays; Cancel shows the error.
  await page.click('#reopenBtn');
  await core.reject(await core.waitForInvoke('start_sign_in', { count: 2 }), { code: 'accounts_off', message: 'ignored' });
  await page.waitForFunction(() => document.getElementById('reopenBtn').getAttribute('aria-busy') === null);
  assert.equal(await shownView(page), 'waitingView');
  await page.click('#cancelSignInBtn');
  await core.waitForInvoke('cancel_sign_in');
  await waitForView(page, 'signedOutView');
  assert.equal(await shownText(page, '#signInError'), "Accounts aren't set up on this server.");

  // A new attempt hides the error; "sign-in-failed" ends the waiting with its own text.
  await page.click('#signInBtn');
  assert.equal(await page.isHidden('#signInError'), true);
  await core.resolve(await core.waitForInvoke('start_sign_in', { count: 3 }), null);
  await waitForView(page, 'waitingView');
  await core.emit('sign-in-failed', null);
  await waitForView(page, 'signedOutView');
  assert.equal(await shownText(page, '#signInError'), 'Sign-in took too long. Please try again.');
  assert.equal(await page.getAttribute('#signInError', 'role'), 'alert');

  // A start that fails from the signed-out view shows its text at once (message when the code
  // has no text of its own).
  await page.click('#signInBtn');
  await core.reject(await core.waitForInvoke('start_sign_in', { count: 4 }), { code: 'nope', message: 'The link service is down.' });
  await page.waitForFunction(() => document.getElementById('signInError').textContent === 'The link service is down.');
  assert.equal(await shownView(page), 'signedOutView');

  // The poll succeeds: the core says the account changed, the refresh shows the main view.
  await page.click('#signInBtn');
  await core.resolve(await core.waitForInvoke('start_sign_in', { count: 5 }), null);
  await waitForView(page, 'waitingView');
  state.accountError = null;
  state.account = { accounts: true, email: 'ada@example.com' };
  await core.emit('account-changed', null);
  await waitForView(page, 'mainView');
  assert.deepEqual(errors, []);
});

test('the waiting dots step every 450 ms while the waiting view shows, and stop when it goes', async () => {
  const state = { settings: uiSettings(), accountError: { code: 'signed_out', message: 'M' } };
  const { page, core, errors } = await openPanel(env, state, {
    before: (p) => p.clock.install({ time: 0 }),
  });
  await page.clock.pauseAt(10000);
  await waitForView(page, 'signedOutView');
  await page.click('#signInBtn');
  await answered(core, 'start_sign_in');
  await waitForView(page, 'waitingView');
  const dots = () => page.evaluate(() => [...document.querySelectorAll('#waitDots > span')].map((d) => (d.classList.contains('on') ? 1 : 0)).join(''));
  const seen = [await dots()];
  for (let i = 0; i < 4; i++) {
    await page.clock.runFor(449);
    assert.equal(await dots(), seen[seen.length - 1], 'no step before 450 ms');
    await page.clock.runFor(1);
    seen.push(await dots());
  }
  assert.deepEqual(seen, ['100', '110', '111', '100', '110']);
  await page.click('#cancelSignInBtn');
  await waitForView(page, 'signedOutView');
  const stopped = await dots();
  await page.clock.runFor(450 * 3);
  assert.equal(await dots(), stopped);
  // A new waiting view starts again from the first dot.
  await page.click('#signInBtn');
  await answered(core, 'start_sign_in', 2);
  await waitForView(page, 'waitingView');
  assert.equal(await dots(), '100');
  await page.clock.runFor(450);
  assert.equal(await dots(), '110');
  assert.deepEqual(errors, []);
});

test('"assistant-open" refreshes the account when none is known or the last check is over 60 s old', async () => {
  const state = { settings: uiSettings(), account: null };
  const { page, core, errors } = await openPanel(env, state, {
    before: (p) => p.clock.install({ time: 0 }),
  });
  await page.clock.pauseAt(10000);
  const open = () => core.emit('assistant-open', { canReplace: true, mode: 'selection', text: 'Hi', trusted: true });
  // No account known (the reply was null): every opening asks.
  await open();
  await answered(core, 'get_account', 2);
  state.account = { accounts: true, email: 'ada@example.com' };
  await open();
  await answered(core, 'get_account', 3);
  // Known now: 30 s later nothing is asked, 61 s after the check it is.
  await page.clock.runFor(30000);
  await open();
  await core.flush();
  assert.equal(core.invoked('get_account').length, 3);
  await page.clock.runFor(31000);
  await open();
  await answered(core, 'get_account', 4);
  // "show-view" always refreshes.
  await core.emit('show-view', 'settings');
  await answered(core, 'get_account', 5);
  assert.deepEqual(errors, []);
});

test('offline: the strip, chips off, Try again; the window events and an "offline" account error', async () => {
  const state = { settings: uiSettings({ trusted: true }), account: { accounts: true } };
  const { page, core, errors } = await openPanel(env, state);
  await core.emit('assistant-open', { canReplace: true, mode: 'all', text: 'Some text', trusted: true });
  await page.waitForFunction(() => document.getElementById('source').value === 'Some text');
  // The strip as shown (null when hidden) and the state of the chips.
  const look = () => page.evaluate(() => {
    const strip = document.getElementById('strip');
    const chips = document.getElementById('chips');
    return {
      strip: strip.hidden ? null : [document.getElementById('stripText').textContent, document.getElementById('stripLinkText').textContent, strip.classList.contains('dark') ? 'dark' : 'light'],
      chipsOff: chips.classList.contains('off'),
      disabled: [...chips.querySelectorAll('.chip')].map((c) => c.disabled),
    };
  });
  const OFFLINE = ["You're offline. Quillbox needs internet to help.", 'Try again', 'dark'];
  const on = Array(7).fill(false);
  const off = Array(7).fill(true);
  // The panel settles (its start-up calls answered) before the first look.
  await page.waitForFunction(() => !document.getElementById('chips').classList.contains('off'));
  assert.deepEqual(await look(), { strip: null, chipsOff: false, disabled: on });

  await networkEvent(page, 'offline');
  assert.deepEqual(await look(), { strip: OFFLINE, chipsOff: true, disabled: off });
  await page.click('#chips .chip', { force: true });
  await page.fill('#ask', 'Anything');
  await page.press('#ask', 'Enter');  // refused while offline, and lost
  await core.flush();
  assert.equal(core.invoked('chat').length, 0);
  assert.equal(await page.inputValue('#ask'), '');

  // "Try again" asks for the account; its success clears offline.
  const gets = core.invoked('get_account').length;
  await page.click('#stripLink');
  await answered(core, 'get_account', gets + 1);
  assert.deepEqual(await look(), { strip: null, chipsOff: false, disabled: on });

  // An "offline" error of get_account turns it on; the window's "online" refreshes.
  state.accountError = { code: 'offline', message: 'M' };
  await networkEvent(page, 'online');
  await answered(core, 'get_account', gets + 2);
  assert.deepEqual((await look()).strip, OFFLINE);
  state.accountError = null;
  await networkEvent(page, 'online');
  await answered(core, 'get_account', gets + 3);
  assert.equal((await look()).strip, null);

  // Without access the strip asks for it, in its light look.
  state.settings.trusted = false;
  await core.emit('trust-changed', false);
  await page.waitForFunction(() => !document.getElementById('strip').hidden);
  assert.deepEqual(await look(), { strip: ["Quillbox can't see where you type yet.", 'Allow access', 'light'], chipsOff: false, disabled: on });
  await page.click('#stripLink');
  await core.waitForInvoke('request_permission');
  assert.deepEqual(errors, []);
});

test('a language change re-translates the page, sends the tray texts again and opens the site in it', async () => {
  const state = { settings: uiSettings({ language: '' }), account: { accounts: true, email: 'ada@example.com' } };
  const { page, core, errors } = await openPanel(env, state, {
    before: (p) => p.addInitScript(() => {
      Object.defineProperty(navigator, 'languages', { configurable: true, get: () => ['de-DE', 'de'] });
      Object.defineProperty(navigator, 'language', { configurable: true, get: () => 'de-DE' });
    }),
  });
  const DE = locale('de');
  const AR = locale('ar');
  // Automatic: the computer's German.
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.deepEqual(core.invoked('set_tray_labels')[0].args.labels, trayLabels(DE));
  assert.equal(await page.textContent('#chips .chip'), DE['shortcut.s0.label']);

  // English chosen: the first option names the computer's language in its own language.
  state.settings.language = 'en';
  await core.emit('show-view', 'settings');
  await waitForView(page, 'settingsView');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(core.invoked('set_tray_labels').length, 2);
  const first = await page.evaluate(() => {
    const select = document.getElementById('langSelect');
    return { text: select.options[0].text, value: select.options[0].value, count: select.options.length, selected: select.value, arLang: select.querySelector('option[value="ar"]').lang };
  });
  assert.deepEqual(first, { text: 'Automatic (Deutsch)', value: '', count: 51, selected: 'en', arLang: 'ar' });

  await page.selectOption('#langSelect', 'ar');
  const save = await core.waitForInvoke('save_prefs');
  assert.deepEqual(save.args, { prefs: { language: 'ar' } });
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
  assert.equal(await page.getAttribute('html', 'lang'), 'ar');
  await core.flush();
  assert.equal(core.invoked('set_tray_labels').length, 3);
  assert.deepEqual(core.invoked('set_tray_labels')[2].args.labels, trayLabels(AR));
  assert.deepEqual(await page.evaluate(() => ({
    head: document.querySelector('#settingsView h2').textContent,
    back: document.querySelector('#backBtn .grow').textContent,
    tip: document.querySelector('#settingsView .tip [data-shortcut]').textContent,
    close: document.getElementById('closeBtn').title,
  })), { head: AR['head.settings'], back: AR['common.back'], tip: 'Ctrl + Super + Space', close: AR['head.closeEsc'] });
  await page.click('#manageAccount');
  assert.deepEqual((await core.waitForInvoke('open_url')).args, { url: SITE + '/ar/account/' });

  // With no saved list the chips follow the language; after one reorder they keep their texts.
  await page.click('#backBtn');
  await waitForView(page, 'mainView');
  assert.equal(await page.textContent('#chips .chip'), AR['shortcut.s0.label']);
  await page.click('#manageBtn');
  await waitForView(page, 'shortcutsView');
  await page.click('#scList li:nth-child(1) [data-tool="down"]');
  await core.waitForInvoke('save_prefs', { count: 2 });
  state.settings.language = 'en';
  await core.emit('show-view', 'main');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await waitForView(page, 'mainView');
  assert.deepEqual(await page.$$eval('#chips .chip', (list) => list.slice(0, 2).map((c) => c.textContent)),
    [AR['shortcut.s1.label'], AR['shortcut.s0.label']]);

  // A failed save does not reload the page in the new language.
  core.answer('save_prefs', { reject: 'could not save' });
  await core.emit('show-view', 'settings');
  await waitForView(page, 'settingsView');
  const loads = core.invoked('get_settings').length;
  await page.selectOption('#langSelect', 'fr');
  await core.waitForInvoke('save_prefs', { count: 3 });
  await core.flush();
  assert.equal(core.invoked('get_settings').length, loads);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.deepEqual(errors, []);
});
