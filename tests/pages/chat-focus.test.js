// Where the keyboard focus goes when the chat panel's main view shows: into the Ask box, once
// the view is rendered (the settings reload comes first), so the user can type at once.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { openPanel, uiSettings, waitForView } from './chat-helpers.js';

const env = pageSuite();

// Holds the next settings reload; `release` answers it once every timer the page set before
// it (a zero-delay one included) has run, then waits for the main view.
async function heldReload(page, core, state) {
  const count = core.invoked('get_settings').length + 1;
  core.answer('get_settings', { hold: true });
  return async () => {
    const record = await core.waitForInvoke('get_settings', { count });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    await core.resolve(record, structuredClone(state.settings));
    await waitForView(page, 'mainView');
  };
}

const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

const cases = [
  { name: 'Back', open: '#settingsBtn', view: 'settingsView', button: '#backBtn', key: 'Enter' },
  { name: 'Save', open: '#settingsBtn', view: 'settingsView', button: '#saveBtn', key: 'Space' },
  { name: 'Done', open: '#manageBtn', view: 'shortcutsView', button: '#doneShortcuts', key: 'Enter' },
];

for (const c of cases) {
  test(`${c.name} pressed by keyboard puts the focus in the Ask box of the main view`, async () => {
    const state = { settings: uiSettings(), account: { accounts: true, email: 'ada@example.com' } };
    const { page, core, errors } = await openPanel(env, state);
    await page.click(c.open);
    await waitForView(page, c.view);
    await page.focus(c.button);
    const release = await heldReload(page, core, state);
    await page.keyboard.press(c.key);
    await release();
    assert.equal(await focused(page), 'ask');
    await page.keyboard.type('typed');
    assert.equal(await page.$eval('#ask', (a) => a.value), 'typed');
    assert.deepEqual(errors, []);
  });
}

test('"assistant-open" soon after an account check puts the focus in the Ask box', async () => {
  const state = { settings: uiSettings(), account: { accounts: true, email: 'ada@example.com' } };
  const { page, core, errors } = await openPanel(env, state);
  // The panel was closed on its settings view: that view is still the one drawn.
  await page.click('#settingsBtn');
  await waitForView(page, 'settingsView');
  await page.keyboard.press('Escape');
  await core.waitForInvoke('hide_chat');
  const release = await heldReload(page, core, state);
  await core.emit('assistant-open', { canReplace: true, mode: 'selection', text: 'Hi', trusted: true });
  await release();
  assert.equal(await focused(page), 'ask');
  // The account was checked less than 60 s ago: no new check.
  await core.flush();
  assert.equal(core.invoked('get_account').length, 1);
  assert.deepEqual(errors, []);
});
