// The bubble page (ui/bubble.html, ui/bubble.js) with a fake shell: its look from the settings,
// the redraw at "prefs-changed", the press that opens the assistant without taking the focus,
// the fade while the caret moves, and a screenshot in every theme. The page's locale files are
// the controlled ones of fixtures/ui1/bubble-locales/.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { DEFAULT_MOUNTS, FIXTURES_DIR } from './lib/server.js';
import { finishTransitions, shotPath } from './ui1-helpers.js';

const env = pageSuite({
  mounts: { ...DEFAULT_MOUNTS, '/locales/': path.join(FIXTURES_DIR, 'ui1', 'bubble-locales') },
});

const MARKUP_TITLE = 'Quillbox – improve your writing';
const EN_TITLE = 'Quillbox – improve your writing (en)';
const DE_TITLE = 'Quillbox – besser schreiben (de)';

function uiSettings(changes = {}) {
  return { appearance: 'system', cursorIcon: 'nib', language: 'en', theme: 'violet', ...changes };
}

// Opens the bubble answering get_settings with the current value of `state.settings`.
async function openBubble(state, options = {}) {
  const opened = await env.open('/bubble.html', {
    answers: {
      get_settings: async () => state.settings,
      open_from_bubble: { value: null },
    },
    ...options,
  });
  await opened.core.waitForInvoke('get_settings');
  return opened;
}

// What the bubble shows: root properties, tooltip and the drawn icon.
function look(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const button = document.querySelector('button');
    const svg = button.querySelector('svg');
    const glyph = svg && svg.querySelector('.nib, .stroke');
    const style = (el) => el && getComputedStyle(el);
    return {
      solid: root.style.getPropertyValue('--qb-accent-solid'),
      on: root.style.getPropertyValue('--qb-on'),
      accent: root.style.getPropertyValue('--qb-accent'),
      mode: root.getAttribute('data-mode'),
      lang: root.lang,
      title: button.title,
      html: button.innerHTML,
      tile: svg && style(svg.querySelector('rect')).fill,
      glyphFill: glyph && style(glyph).fill,
      glyphStroke: glyph && style(glyph).stroke,
      linecap: glyph && style(glyph).strokeLinecap,
      svgSize: svg && [svg.getBoundingClientRect().width, svg.getBoundingClientRect().height],
    };
  });
}

// The markup of iconSvg as the page serialises it once it is parsed.
const expectedIcon = (page, id) =>
  page.evaluate((i) => {
    const holder = document.createElement('div');
    holder.innerHTML = QUILLBOX.iconSvg(i, 32, 2.6);
    return holder.innerHTML;
  }, id);

test('the page shows the English tooltip and nothing drawn until the settings arrive', async () => {
  const { page, core, errors } = await env.open('/bubble.html', { answers: { get_settings: { hold: true } } });
  const record = await core.waitForInvoke('get_settings');
  assert.deepEqual(record.args, {});
  const scripts = await page.evaluate(() => Array.from(document.scripts, (s) => s.getAttribute('src')));
  assert.deepEqual(scripts, ['i18n.js', 'theme.js', 'bubble.js']);
  const before = await look(page);
  assert.equal(before.title, MARKUP_TITLE);
  assert.equal(before.html, '');
  assert.equal(await page.evaluate(() => document.querySelectorAll('body *:not(script)').length), 1);
  await core.resolve(record, uiSettings({ theme: 'sunset', cursorIcon: 'wand' }));
  await page.waitForFunction(() => document.querySelector('button svg'));
  const after = await look(page);
  assert.equal(after.solid, '#C2410C');
  assert.equal(after.on, '#fff');
  assert.equal(after.accent, '');  // the bubble has no use for the accent fill
  assert.equal(after.mode, null);  // nor for the appearance setting
  assert.equal(after.title, EN_TITLE);
  assert.equal(after.html, await expectedIcon(page, 'wand'));
  assert.deepEqual(await env.violations(page), []);
  assert.deepEqual(errors, []);
});

test('"prefs-changed" redraws theme, icon and tooltip without reloading the page', async () => {
  const state = { settings: uiSettings() };
  const { page, core, errors } = await openBubble(state);
  await page.waitForFunction((t) => document.querySelector('button').title === t, EN_TITLE);
  const first = await look(page);
  assert.equal(first.html, await expectedIcon(page, 'nib'));
  assert.equal(first.tile, 'rgb(109, 93, 252)');
  assert.equal(first.glyphFill, 'rgb(255, 255, 255)');
  await page.evaluate(() => (window.sameDocument = true));

  state.settings = uiSettings({ theme: 'ocean', cursorIcon: 'pen', language: 'de' });
  await core.waitForListener('prefs-changed');
  await core.emit('prefs-changed', null);
  await core.waitForInvoke('get_settings', { count: 2 });
  await page.waitForFunction((t) => document.querySelector('button').title === t, DE_TITLE);
  const second = await look(page);
  assert.equal(second.lang, 'de');
  assert.equal(second.solid, '#1D4ED8');
  assert.equal(second.html, await expectedIcon(page, 'pen'));
  assert.equal(second.tile, 'rgb(29, 78, 216)');
  assert.equal(second.glyphFill, 'none');
  assert.equal(second.glyphStroke, 'rgb(255, 255, 255)');
  assert.equal(second.linecap, 'round');
  assert.equal(await page.evaluate(() => window.sameDocument), true);

  // Unknown ids draw the violet nib; a language without its file shows the English tooltip.
  state.settings = uiSettings({ theme: 'teal', cursorIcon: 'brush', language: 'fr' });
  await core.emit('prefs-changed', null);
  await page.waitForFunction((t) => document.querySelector('button').title === t, EN_TITLE);
  const third = await look(page);
  assert.equal(third.solid, '#6D5DFC');
  assert.equal(third.html, await expectedIcon(page, 'nib'));
  assert.deepEqual(errors, []);
});

test('the icon fills the window, whatever size the window has', async () => {
  const state = { settings: uiSettings({ cursorIcon: 'feather' }) };
  const { page } = await openBubble(state);
  for (const size of [24, 32, 57]) {
    await page.setViewportSize({ width: size, height: size });
    await page.waitForFunction(() => document.querySelector('button svg'));
    const { svgSize } = await look(page);
    assert.deepEqual(svgSize, [size, size]);
  }
});

test('Ink follows the system colours, not the appearance setting', async () => {
  const state = { settings: uiSettings({ theme: 'ink', appearance: 'light' }) };
  const { page } = await openBubble(state, { before: (p) => p.emulateMedia({ colorScheme: 'dark' }) });
  await page.waitForFunction(() => document.querySelector('button svg'));
  const dark = await look(page);
  assert.equal(dark.tile, 'rgb(239, 236, 235)');  // a light tile …
  assert.equal(dark.glyphFill, 'rgb(22, 21, 20)');  // … with a dark glyph
  await page.emulateMedia({ colorScheme: 'light' });
  const light = await look(page);
  assert.equal(light.tile, 'rgb(32, 30, 29)');
  assert.equal(light.glyphFill, 'rgb(243, 242, 242)');
});

test('a press opens the assistant on mouse-down, keeps the focus, and counts once', async () => {
  const state = { settings: uiSettings() };
  const { page, core, errors } = await openBubble(state);
  await page.waitForFunction(() => document.querySelector('button svg'));
  await page.setViewportSize({ width: 40, height: 40 });
  await page.evaluate(() => {
    window.pressPrevented = null;
    document.querySelector('button').addEventListener('mousedown', (e) => {
      setTimeout(() => (window.pressPrevented = e.defaultPrevented));
    });
  });
  await page.mouse.move(20, 20);
  await page.mouse.down();
  const record = await core.waitForInvoke('open_from_bubble');
  assert.deepEqual(record.args, {});
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.waitForFunction(() => window.pressPrevented !== null);
  assert.equal(await page.evaluate(() => window.pressPrevented), true);
  // Dragged off before release: the press already counted, and nothing more is sent.
  await page.mouse.move(120, 120);
  await page.mouse.up();
  await core.flush();
  assert.equal(core.invoked('open_from_bubble').length, 1);

  // A failing open is not reported on the page.
  core.answer('open_from_bubble', { reject: { code: 'trouble', message: 'no' } });
  await page.mouse.move(20, 20);
  await page.mouse.down();
  await page.mouse.up();
  await core.waitForInvoke('open_from_bubble', { count: 2 });
  await core.flush();
  assert.equal(core.invoked('open_from_bubble').length, 2);
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  assert.deepEqual(errors, []);
});

test('opacity: 0.92 at rest, 1 under the pointer, 0.7 pressed, 0.3 while typing', async () => {
  const state = { settings: uiSettings() };
  const { page, core } = await openBubble(state);
  await page.setViewportSize({ width: 40, height: 40 });
  await page.waitForFunction(() => document.querySelector('button svg'));
  const opacity = async () => {
    await finishTransitions(page);
    return page.evaluate(() => getComputedStyle(document.querySelector('button')).opacity);
  };
  const transition = await page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('button'));
    return [s.transitionProperty, s.transitionDuration, s.transitionTimingFunction];
  });
  assert.deepEqual(transition, ['opacity', '0.2s', 'ease']);
  await page.mouse.move(100, 100);
  assert.equal(await opacity(), '0.92');
  await page.mouse.move(20, 20);
  assert.equal(await opacity(), '1');
  await page.mouse.down();
  assert.equal(await opacity(), '0.7');
  await page.mouse.up();
  await core.waitForListener('bubble-moving');
  await core.emit('bubble-moving', null);
  assert.equal(await opacity(), '0.3');  // also under the pointer
});

test('three "bubble-moving" 500 ms apart keep the fade until 900 ms after the third', async () => {
  const state = { settings: uiSettings() };
  const { page, core, errors } = await openBubble(state, { before: (p) => p.clock.install({ time: 0 }) });
  await core.waitForListener('bubble-moving');
  await page.clock.pauseAt(10000);  // from here on, page time moves only when the test says so
  const typing = () => page.evaluate(() => document.querySelector('button').classList.contains('typing'));
  assert.equal(await typing(), false);
  await core.emit('bubble-moving', null);
  assert.equal(await typing(), true);
  await page.clock.runFor(500);
  await core.emit('bubble-moving', null);
  await page.clock.runFor(500);  // 1000 ms after the first: its timer was cancelled
  assert.equal(await typing(), true);
  await core.emit('bubble-moving', null);
  await page.clock.runFor(899);
  assert.equal(await typing(), true);
  await page.clock.runFor(1);
  assert.equal(await typing(), false);
  // A single move later fades again for 900 ms.
  await core.emit('bubble-moving', null);
  await page.clock.runFor(899);
  assert.equal(await typing(), true);
  await page.clock.runFor(1);
  assert.equal(await typing(), false);
  assert.deepEqual(errors, []);
});

test('a failed settings read leaves the bubble as drawn, without a page error', async () => {
  const state = { settings: uiSettings({ theme: 'forest', cursorIcon: 'type' }) };
  const { page, core, errors } = await openBubble(state);
  await page.waitForFunction(() => document.querySelector('button svg'));
  const drawn = await look(page);
  core.answer('get_settings', { reject: 'settings lock poisoned' });
  await core.waitForListener('prefs-changed');
  await core.emit('prefs-changed', null);
  await core.waitForInvoke('get_settings', { count: 2 });
  await core.flush();
  assert.deepEqual(await look(page), drawn);
  assert.deepEqual(errors, []);
});

test('screenshots: the bubble in every theme', async () => {
  const themes = ['violet', 'ocean', 'forest', 'sunset', 'rose', 'amber', 'ink'];
  const icons = ['nib', 'sparkle', 'pen', 'wand', 'feather', 'type'];
  const state = { settings: uiSettings() };
  const { page, core } = await openBubble(state);
  await page.setViewportSize({ width: 96, height: 96 });
  await core.waitForListener('prefs-changed');
  for (const [scheme, list] of [['light', themes], ['dark', ['ink', 'violet']]]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [index, theme] of list.entries()) {
      const icon = icons[index % icons.length];
      state.settings = uiSettings({ theme, cursorIcon: icon });
      await core.emit('prefs-changed', null);
      await page.waitForFunction(
        ([t, html]) =>
          document.documentElement.style.getPropertyValue('--qb-accent-solid') === t &&
          document.querySelector('button').innerHTML === html,
        [await page.evaluate((id) => QUILLBOX.theme(id).solid, theme), await expectedIcon(page, icon)],
      );
      await page.mouse.move(200, 200);
      await finishTransitions(page);
      const file = shotPath(`bubble-${scheme}-${theme}-${icon}.png`);
      const png = await page.screenshot({ path: file, omitBackground: true });
      assert.ok(png.length > 200, file);
    }
  }
});
