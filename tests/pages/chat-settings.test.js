// The shortcuts and settings views of the chat panel (ui/chat.js) with the fake shell: the
// shortcut list and editor saved whole through save_prefs, and every control of the settings
// view saved at once.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { EN, answered, openPanel, shownText, uiSettings, waitForView } from './chat-helpers.js';

const env = pageSuite();

const BUILT_IN = [0, 1, 2, 3, 4, 5, 6].map((i) => ({
  id: 's' + i, label: EN[`shortcut.s${i}.label`], prompt: EN[`shortcut.s${i}.prompt`],
}));

// The list as shown: [label, prompt] per row, the tool buttons' labels and states of the first
// and last rows, and the rest of the view.
function shortcutsView(page) {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).closest('[hidden]');
    const rows = [...document.querySelectorAll('#scList > li')];
    const tools = (row) => row ? [...row.querySelectorAll('button')].map((b) => [b.getAttribute('aria-label'), b.title === b.getAttribute('aria-label'), b.disabled]) : null;
    return {
      rows: rows.map((row) => [row.querySelector('.num').textContent, row.querySelector('.label').textContent, row.querySelector('.prompt').textContent, row.classList.contains('editing')]),
      first: tools(rows[0]),
      last: tools(rows[rows.length - 1]),
      editor: shown('editor'),
      title: document.getElementById('editTitle').textContent,
      ideas: shown('ideas') ? [...document.querySelectorAll('#ideas > *')].map((n) => n.textContent) : null,
      newRow: shown('newShortcut'),
      note: document.getElementById('countNote').textContent,
      restore: shown('restoreDefaults'),
    };
  });
}

const lastSaved = (core) => core.invoked('save_prefs').at(-1).args.prefs;

test('shortcut editor round trip through save_prefs: add from an idea, edit, move, delete, restore', async () => {
  const state = { settings: uiSettings(), account: { accounts: true } };
  const { page, core, errors } = await openPanel(env, state);
  await page.click('#manageBtn');
  await waitForView(page, 'shortcutsView');
  let shown = await shortcutsView(page);
  assert.deepEqual(shown.rows, BUILT_IN.map((s, i) => [String(i + 1), s.label, s.prompt, false]));
  assert.deepEqual(shown.first, [['Move Fix grammar up', true, true], ['Move Fix grammar down', true, false], ['Edit Fix grammar', true, false], ['Delete Fix grammar', true, false]]);
  assert.deepEqual(shown.last.map((tool) => tool[2]), [false, true, false, false]);
  assert.deepEqual([shown.editor, shown.newRow, shown.restore, shown.note], [false, true, false,
    '7 of 12 shortcuts. Your custom ones run on whatever text is loaded, like the built-in ones.']);

  // A new one from the second idea.
  await page.click('#newShortcut');
  shown = await shortcutsView(page);
  assert.deepEqual([shown.editor, shown.title, shown.newRow, shown.ideas], [true, 'New shortcut', false,
    ['Ideas:', 'Translate to Hindi', 'Make it polite', 'Reply', 'Bullet points']]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sc-name');
  await page.click('#ideas .idea >> nth=1');
  assert.deepEqual([await page.inputValue('#sc-name'), await page.inputValue('#sc-prompt')], [EN['idea.2.label'], EN['idea.2.prompt']]);
  await page.click('#saveShortcut');
  await core.waitForInvoke('save_prefs');
  const added = lastSaved(core).shortcuts;
  assert.deepEqual(added.slice(0, 7), BUILT_IN);
  assert.match(added[7].id, /^c\d{13}$/);
  assert.deepEqual([added[7].label, added[7].prompt], [EN['idea.2.label'], EN['idea.2.prompt']]);
  shown = await shortcutsView(page);
  assert.deepEqual([shown.editor, shown.rows.length, shown.newRow], [false, 8, true]);

  // Edit s0: it keeps its id and place, so nothing is missing for "Restore".
  await page.click('#scList li:nth-child(1) [data-tool="pen"]');
  shown = await shortcutsView(page);
  assert.deepEqual([shown.title, shown.ideas, shown.rows[0][3], shown.rows[1][3]], ['Edit shortcut', null, true, false]);
  assert.equal(await page.inputValue('#sc-name'), 'Fix grammar');
  await page.fill('#sc-name', '  Grammar!  ');
  await page.press('#sc-name', 'Enter');
  await core.waitForInvoke('save_prefs', { count: 2 });
  assert.deepEqual(lastSaved(core).shortcuts[0], { id: 's0', label: 'Grammar!', prompt: BUILT_IN[0].prompt });
  assert.equal((await shortcutsView(page)).restore, false);

  // Blank names save nothing, the name stops at 24 characters; Cancel saves nothing either.
  await page.click('#scList li:nth-child(2) [data-tool="pen"]');
  await page.fill('#sc-name', '   ');
  await page.click('#saveShortcut');
  await page.fill('#sc-name', '');
  await page.keyboard.type('x'.repeat(30));
  assert.equal((await page.inputValue('#sc-name')).length, 24);
  await page.click('#cancelEdit');
  await core.flush();
  assert.equal(core.invoked('save_prefs').length, 2);
  assert.equal((await shortcutsView(page)).editor, false);

  // Move the second one down, and the last one up: saved at once, in the shown order.
  await page.click('#scList li:nth-child(2) [data-tool="down"]');
  await core.waitForInvoke('save_prefs', { count: 3 });
  assert.deepEqual(lastSaved(core).shortcuts.map((s) => s.id).slice(0, 3), ['s0', 's2', 's1']);
  assert.equal(await page.evaluate(() => document.activeElement.closest('li').querySelector('.label').textContent), 'Improve');
  await page.click('#scList li:nth-child(8) [data-tool="up"]');
  await core.waitForInvoke('save_prefs', { count: 4 });
  assert.deepEqual(lastSaved(core).shortcuts.map((s) => s.id).slice(5), ['s5', added[7].id, 's6']);

  // Deleting the one under edit closes the editor; deleting another leaves it open.
  await page.click('#scList li:nth-child(1) [data-tool="pen"]');
  await page.click('#scList li:nth-child(3) [data-tool="bin"]');  // Improve
  await core.waitForInvoke('save_prefs', { count: 5 });
  assert.equal((await shortcutsView(page)).editor, true);
  await page.click('#scList li:nth-child(1) [data-tool="bin"]');  // Grammar!, under edit
  await core.waitForInvoke('save_prefs', { count: 6 });
  shown = await shortcutsView(page);
  assert.equal(shown.editor, false);
  assert.deepEqual(lastSaved(core).shortcuts.map((s) => s.id), ['s2', 's3', 's4', 's5', added[7].id, 's6']);
  assert.equal(shown.restore, true);

  // Restore adds the missing built-in ones at the end, in their order and current texts.
  await page.click('#restoreDefaults');
  await core.waitForInvoke('save_prefs', { count: 7 });
  assert.deepEqual(lastSaved(core).shortcuts.slice(6), [BUILT_IN[0], BUILT_IN[1]]);
  assert.equal((await shortcutsView(page)).restore, false);

  // Done: the chips show the saved list.
  await page.click('#doneShortcuts');
  await waitForView(page, 'mainView');
  assert.deepEqual(await page.$$eval('#chips .chip', (c) => c.map((x) => x.textContent)),
    lastSaved(core).shortcuts.map((s) => s.label));
  assert.deepEqual(errors, []);
});

test('shortcut limits: 11 offer a new one, 12 do not; Restore stops at 12; an empty list shows no chips', async () => {
  const custom = (n) => Array.from({ length: n }, (_, i) => ({ id: 'c' + (1700000000000 + i), label: 'Custom ' + i, prompt: 'Do ' + i }));
  const state = { settings: uiSettings({ shortcuts: custom(11) }), account: null };
  const { page, core, errors } = await openPanel(env, state);
  await core.emit('show-view', 'main');
  await page.click('#manageBtn');
  await waitForView(page, 'shortcutsView');
  let shown = await shortcutsView(page);
  assert.deepEqual([shown.newRow, shown.restore], [true, true]);
  await page.click('#newShortcut');
  await page.fill('#sc-name', 'Twelfth');
  await page.fill('#sc-prompt', 'Do twelve');
  await page.click('#saveShortcut');
  await core.waitForInvoke('save_prefs');
  shown = await shortcutsView(page);
  assert.deepEqual([shown.rows.length, shown.newRow, shown.note], [12, false,
    '12 of 12 shortcuts. Your custom ones run on whatever text is loaded, like the built-in ones.']);

  // Ten custom ones and no built-in ones: Restore adds s0 and s1 only.
  state.settings.shortcuts = custom(10);
  await core.emit('show-view', 'shortcuts');
  await page.waitForFunction(() => document.querySelectorAll('#scList > li').length === 10);
  await page.click('#restoreDefaults');
  await core.waitForInvoke('save_prefs', { count: 2 });
  assert.deepEqual(lastSaved(core).shortcuts.slice(10).map((s) => s.id), ['s0', 's1']);

  // Deleting every entry saves an empty list: no chips, Restore offered.
  state.settings.shortcuts = custom(1);
  await core.emit('show-view', 'shortcuts');
  await page.waitForFunction(() => document.querySelectorAll('#scList > li').length === 1);
  await page.click('#scList li [data-tool="bin"]');
  await core.waitForInvoke('save_prefs', { count: 3 });
  assert.deepEqual(lastSaved(core), { shortcuts: [] });
  assert.equal((await shortcutsView(page)).restore, true);
  await page.click('#doneShortcuts');
  await waitForView(page, 'mainView');
  assert.equal(await page.$$eval('#chips .chip', (c) => c.length), 0);

  // Any view change closes an open editor.
  await page.click('#manageBtn');
  await waitForView(page, 'shortcutsView');
  await page.click('#newShortcut');
  await core.emit('show-view', 'shortcuts');
  await page.waitForFunction(() => document.getElementById('editor').hidden);
  assert.deepEqual(errors, []);
});

test('settings view: appearance, theme, show icon, cursor icon, hidden apps, permission and tip, each saved at once', async () => {
  const state = {
    settings: uiSettings({
      trusted: false,
      currentApp: { id: 'com.apple.Mail', name: 'Mail' },
      hiddenApps: [{ id: 'com.apple.Terminal', name: 'Terminal' }, { id: 'com.apple.mail', name: 'mail (lower case)' }],
    }),
    account: { accounts: true, email: 'ada@example.com' },
  };
  const { page, core, errors } = await openPanel(env, state);
  await page.click('#settingsBtn');
  await waitForView(page, 'settingsView');
  const look = () => page.evaluate(() => {
    const checked = (id) => [...document.querySelectorAll(`#${id} [role="radio"]`)].filter((b) => b.getAttribute('aria-checked') === 'true').map((b) => b.getAttribute('aria-label') ?? b.textContent);
    const root = document.documentElement;
    return {
      mode: checked('modes'),
      modeHint: document.getElementById('modeHint').textContent,
      dataMode: root.getAttribute('data-mode'),
      theme: [document.getElementById('themeName').textContent, ...checked('themes')],
      accent: root.style.getPropertyValue('--qb-accent'),
      showBubble: document.getElementById('showBubble').checked,
      iconSect: !document.getElementById('iconSect').hidden,
      icon: [document.getElementById('iconName').textContent, ...checked('icons')],
      preview: document.querySelector('#previewIcon svg').outerHTML,
    };
  });
  // The catalogue's markup as the page serialises it.
  const iconSvg = (id, size, stroke) => page.evaluate(([i, s, w]) => {
    const holder = document.createElement('div');
    holder.innerHTML = QUILLBOX.iconSvg(i, s, w);
    return holder.innerHTML;
  }, [id, size, stroke]);
  assert.deepEqual(await look(), {
    mode: ['System'], modeHint: 'Follows your computer’s light or dark setting.', dataMode: 'system',
    theme: ['Violet', 'Violet'], accent: 'linear-gradient(135deg,#6D5DFC,#B455F7)',
    showBubble: true, iconSect: true, icon: ['Nib', 'Nib'], preview: await iconSvg('nib', 20, 2.4),
  });
  assert.equal(await page.$$eval('#themes [role="radio"]', (s) => s.map((x) => x.title).join()), 'Violet,Ocean,Forest,Sunset,Rose,Amber,Ink');
  assert.equal(await page.$eval('#icons [data-icon="wand"]', (b) => b.innerHTML), await iconSvg('wand', 30));

  await page.click('#modes [data-mode="dark"]');
  await page.click('#themes [data-theme="ocean"]');
  await page.click('#icons [data-icon="pen"]');
  await core.waitForInvoke('save_prefs', { count: 3 });
  assert.deepEqual(core.invoked('save_prefs').map((r) => r.args), [
    { prefs: { appearance: 'dark' } }, { prefs: { theme: 'ocean' } }, { prefs: { cursorIcon: 'pen' } },
  ]);
  assert.deepEqual(await look(), {
    mode: ['Dark'], modeHint: 'Always dark.', dataMode: 'dark',
    theme: ['Ocean', 'Ocean'], accent: 'linear-gradient(135deg,#1D4ED8,#0891B2)',
    showBubble: true, iconSect: true, icon: ['Pen', 'Pen'], preview: await iconSvg('pen', 20, 2.4),
  });
  // The accent buttons take the theme at once.
  assert.match(await page.$eval('#saveBtn', (b) => getComputedStyle(b).backgroundImage), /rgb\(29, 78, 216\)/);

  await page.click('#showBubble');
  assert.deepEqual((await core.waitForInvoke('save_prefs', { count: 4 })).args, { prefs: { showBubble: false } });
  assert.equal((await look()).iconSect, false);

  // Hidden apps: ids are compared exactly, so Mail is offered although com.apple.mail is listed.
  const apps = () => page.$$eval('#hiddenApps > li', (items) => items.map((li) => {
    const x = li.querySelector('.x');
    return li.classList.contains('add') ? ['add', li.textContent] : [li.querySelector('.name').textContent, x.getAttribute('aria-label'), x.title];
  }));
  assert.deepEqual(await apps(), [
    ['Terminal', 'Remove Terminal', 'Show the icon in Terminal again'],
    ['mail (lower case)', 'Remove mail (lower case)', 'Show the icon in mail (lower case) again'],
    ['add', '+ Hide in Mail'],
  ]);
  await page.click('#hiddenApps .add button');
  assert.deepEqual((await core.waitForInvoke('set_app_hidden')).args, { id: 'com.apple.Mail', name: 'Mail', hidden: true });
  await page.waitForFunction(() => !document.querySelector('#hiddenApps .add'));
  assert.deepEqual((await apps()).at(-1), ['Mail', 'Remove Mail', 'Show the icon in Mail again']);
  await page.click('#hiddenApps li:nth-child(1) .x');
  assert.deepEqual((await core.waitForInvoke('set_app_hidden', { count: 2 })).args, { id: 'com.apple.Terminal', name: 'Terminal', hidden: false });
  await page.waitForFunction(() => document.querySelectorAll('#hiddenApps > li').length === 2);
  // A failed change leaves the list and reloads nothing.
  core.answer('set_app_hidden', { reject: 'could not save' });
  const loads = core.invoked('get_settings').length;
  await page.click('#hiddenApps li:nth-child(1) .x');
  await answered(core, 'set_app_hidden', 3);
  await core.flush();
  assert.equal(core.invoked('get_settings').length, loads);
  assert.equal((await apps()).length, 2);

  // Permission row and tip.
  assert.equal(await page.isHidden('#permOk'), true);
  await page.click('#permBtn');
  await core.waitForInvoke('request_permission');
  state.settings.trusted = true;
  await core.emit('trust-changed', true);
  await page.waitForFunction(() => !document.getElementById('permOk').hidden);
  assert.equal(await page.isHidden('#permBtn'), true);
  assert.equal(await shownText(page, '#settingsView .tip'), 'Tip: press Ctrl + Super + Space to open Quillbox from anywhere.');
  state.settings.needsPermission = false;
  await core.emit('trust-changed', true);
  await page.waitForFunction(() => document.getElementById('permRow').hidden);

  // The page sees the saved settings at the next load; Save and Back only lead to the main view.
  assert.deepEqual(await look(), {
    mode: ['Dark'], modeHint: 'Always dark.', dataMode: 'dark',
    theme: ['Ocean', 'Ocean'], accent: 'linear-gradient(135deg,#1D4ED8,#0891B2)',
    showBubble: false, iconSect: false, icon: ['Pen', 'Pen'], preview: await iconSvg('pen', 20, 2.4),
  });
  const saves = core.invoked('save_prefs').length;
  await page.click('#saveBtn');
  await waitForView(page, 'mainView');
  await core.flush();
  assert.equal(core.invoked('save_prefs').length, saves);
  assert.deepEqual(errors, []);
});
