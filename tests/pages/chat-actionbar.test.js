// The action bar under a finished answer, in every language of ui/locales, at the panel's size
// (440 × 640) and at the narrowest width the window allows (360): Replace (and Insert) at least
// 132 px wide, its label and its key hint on one line inside the button with the hint at its end;
// Copy and "Use as my text" each on one line and covered by nothing; nothing wider than the list
// and no sideways scrolling. The answer is long enough for the list to scroll, so its scroll bar
// takes its share of the width.
//
// The text is drawn in the fonts the panel gets on this machine: the web font cannot load (the
// network is fenced off, as the program is offline here), so the page falls back to system-ui and
// sans-serif, which fontconfig gives as the installed Debian faces; the first test checks which.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { UI_DIR } from './lib/server.js';
import { locale, openPanel, shotPath, uiSettings, waitForView } from './chat-helpers.js';

const env = pageSuite();

const LANGS = fs.readdirSync(path.join(UI_DIR, 'locales'))
  .filter((name) => name.endsWith('.json'))
  .map((name) => name.slice(0, -'.json'.length))
  .sort();
const WIDTHS = [440, 360];
const HEIGHT = 640;
const ANSWER = Array.from({ length: 6 }, () =>
  'The quick brown fox jumps over the lazy dog, and then it runs back again to see it twice.').join('\n\n');
const SLACK = 0.5;  // CSS pixels of rounding

// Opens the panel at the window's size with the chat held open, so that the test ends each
// answer itself.
async function openSized() {
  const state = { settings: uiSettings({ language: 'en' }), account: { accounts: true, email: 'ada@example.com' } };
  const opened = await openPanel(env, state, {
    answers: { chat: { hold: true } },
    before: (page) => page.setViewportSize({ width: WIDTHS[0], height: HEIGHT }),
  });
  return { ...opened, state };
}

// A fresh capture in `lang` with `mode`, one chip's answer streamed and finished: the version
// with its action bar. `count` is the number of chats invoked so far, this one included.
async function finishedAnswer(page, core, state, lang, mode, count) {
  state.settings.language = lang;
  await page.setViewportSize({ width: WIDTHS[0], height: HEIGHT });
  await core.emit('assistant-open', { canReplace: true, mode, text: 'hello wrold', trusted: true });
  await waitForView(page, 'mainView');
  const texts = locale(lang);
  const copy = texts['turn.copy'] ?? locale('en')['turn.copy'];
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  await page.waitForFunction(() => !document.getElementById('chips').classList.contains('off'));
  await page.click('#chips .chip >> nth=0');
  const call = await core.waitForInvoke('chat', { count });
  await core.send(call.args.onEvent, { type: 'delta', text: ANSWER });
  await core.resolve(call, null);
  await page.waitForFunction((c) => document.querySelector('#thread .bar .sec')?.textContent === c, copy);
}

// Where the parts of the bar lie, in CSS pixels of the viewport.
function measure(page) {
  return page.evaluate(() => {
    const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width });
    const rect = (el) => box(el.getBoundingClientRect());
    // The boxes of an element's text, one per line piece.
    const ink = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return [...range.getClientRects()].filter((r) => r.width > 0).map(box);
    };
    const thread = document.getElementById('thread');
    const bar = thread.querySelector('.bar');
    const replace = bar.querySelector('.replace');
    const [copy, use] = bar.querySelectorAll('.sec');
    const threadBox = rect(thread);
    const covered = (el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return !(hit && el.contains(hit));
    };
    return {
      rtl: getComputedStyle(bar).direction === 'rtl',
      padding: parseFloat(getComputedStyle(replace).paddingInlineEnd),
      threadInner: { left: threadBox.left + thread.clientLeft, right: threadBox.left + thread.clientLeft + thread.clientWidth },
      threadScrolls: thread.scrollHeight > thread.clientHeight,
      threadScrollsSideways: thread.scrollWidth > thread.clientWidth,
      barScrollsSideways: bar.scrollWidth > bar.clientWidth,
      pageScrollsSideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      bar: rect(bar),
      replace: rect(replace),
      label: rect(replace.querySelector('.grow')),
      labelInk: ink(replace.querySelector('.grow')),
      key: rect(replace.querySelector('.key')),
      keyText: replace.querySelector('.key').textContent,
      keyInk: ink(replace.querySelector('.key')),
      copy: rect(copy),
      copyInk: ink(copy),
      use: rect(use),
      useInk: ink(use),
      covered: { replace: covered(replace), copy: covered(copy), use: covered(use) },
    };
  });
}

const overlap = (a, b) => Math.min(
  Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)),
  Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top)),
);
const inside = (inner, outer) => inner.left >= outer.left - SLACK && inner.right <= outer.right + SLACK &&
  inner.top >= outer.top - SLACK && inner.bottom <= outer.bottom + SLACK;
const lines = (ink) => new Set(ink.map((r) => Math.round(r.top))).size;
const hull = (ink) => ink.reduce((a, r) => ({
  left: Math.min(a.left, r.left), right: Math.max(a.right, r.right),
  top: Math.min(a.top, r.top), bottom: Math.max(a.bottom, r.bottom),
}), { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity });
const px = (n) => `${Math.round(n * 10) / 10}px`;

// What is wrong with one bar, as short texts (none when it is right).
function problems(m, key) {
  const found = [];
  if (m.replace.width < 132 - SLACK) found.push(`Replace only ${px(m.replace.width)} wide`);
  if (m.keyText !== key) found.push(`key hint "${m.keyText}"`);
  if (lines(m.labelInk) !== 1) found.push(`Replace label on ${lines(m.labelInk)} lines`);
  if (lines(m.keyInk) !== 1) found.push(`key hint on ${lines(m.keyInk)} lines`);
  const label = hull(m.labelInk);
  if (!inside(label, m.replace)) found.push('Replace label runs out of the button');
  if (!inside(m.key, m.replace)) found.push(`key hint out of the button by ${px(Math.max(m.key.right - m.replace.right, m.replace.left - m.key.left))}`);
  if (overlap(label, m.key) > SLACK) found.push(`label and key hint overlap by ${px(overlap(label, m.key))}`);
  const fromEnd = m.rtl ? m.key.left - m.replace.left : m.replace.right - m.key.right;
  if (Math.abs(fromEnd - m.padding) > 1) found.push(`key hint ${px(fromEnd)} from the button's end`);
  for (const [name, button, ink] of [['Copy', m.copy, m.copyInk], ['Use as my text', m.use, m.useInk]]) {
    if (lines(ink) !== 1) found.push(`${name} on ${lines(ink)} lines`);
    if (!inside(hull(ink), button)) found.push(`${name} label runs out of its button`);
    if (overlap(button, m.replace) > SLACK) found.push(`Replace covers ${name} by ${px(overlap(button, m.replace))}`);
    if (overlap(m.key, button) > SLACK) found.push(`key hint over ${name} by ${px(overlap(m.key, button))}`);
  }
  if (overlap(m.copy, m.use) > SLACK) found.push('Copy and Use as my text overlap');
  if (Math.abs(m.copy.top - m.use.top) > SLACK) found.push('Copy and Use as my text on different lines');
  for (const [name, covered] of Object.entries(m.covered)) if (covered) found.push(`${name} is covered`);
  for (const [name, part] of [['bar', m.bar], ['Replace', m.replace], ['Copy', m.copy], ['Use as my text', m.use]]) {
    const past = Math.max(part.right - m.threadInner.right, m.threadInner.left - part.left);
    if (past > SLACK) found.push(`${name} ${px(past)} past the list's edge`);
  }
  if (m.barScrollsSideways) found.push('the bar overflows');
  if (m.threadScrollsSideways) found.push('the list scrolls sideways');
  if (m.pageScrollsSideways) found.push('the page scrolls sideways');
  return found;
}

test('the panel draws the bar in the fallback faces that fontconfig gives for system-ui', async () => {
  const { page, core, state, errors } = await openSized();
  await finishedAnswer(page, core, state, 'el', 'selection', 1);
  const installed = new Set(execFileSync('fc-list', [':', 'family'], { encoding: 'utf8' })
    .split('\n').flatMap((line) => line.split(',')).map((name) => name.trim()).filter(Boolean));
  const systemUi = execFileSync('fc-match', ['-f', '%{family[0]}', 'system-ui'], { encoding: 'utf8' });
  const family = await page.$eval('#thread .replace', (el) => getComputedStyle(el).fontFamily);
  assert.match(family, /^Archivo, system-ui, .*sans-serif$/);
  assert.equal(await page.evaluate(() => [...document.fonts].some((face) => /Archivo/.test(face.family) && face.status === 'loaded')), false);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const used = {};
  for (const selector of ['#thread .replace .grow', '#thread .replace .key', '#thread .bar .sec']) {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    used[selector] = fonts.map((font) => font.familyName);
  }
  for (const [selector, families] of Object.entries(used)) {
    assert.ok(families.length > 0, selector);
    for (const name of families) assert.ok(installed.has(name), `${selector}: ${name} is not an installed face`);
  }
  // Greek letters, the arrow and the plus sign all come from the face fontconfig names first.
  assert.deepEqual(used['#thread .replace .grow'], [systemUi]);
  assert.deepEqual(used['#thread .replace .key'], [systemUi]);
  assert.deepEqual(errors, []);
});

test(`the action bar fits in all ${LANGS.length} languages at ${WIDTHS.join(' and ')} px wide`, async () => {
  assert.equal(LANGS.length, 50);
  const { page, core, state, errors } = await openSized();
  const key = (await page.evaluate(() => navigator.userAgent)).includes('Mac') ? '⌘↵' : 'Ctrl+↵';
  const found = [];
  const wrapped = [];  // where the secondary buttons went below Replace
  let chats = 0;
  for (const lang of LANGS) {
    for (const mode of ['selection', 'none']) {
      chats += 1;
      await finishedAnswer(page, core, state, lang, mode, chats);
      const texts = { ...locale('en'), ...locale(lang) };
      assert.equal(await page.textContent('#thread .replace .grow'), texts[mode === 'none' ? 'turn.insert' : 'turn.replace']);
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: HEIGHT });
        // The list scrolled to its end, as the panel leaves it when an answer finishes.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
          const thread = document.getElementById('thread');
          thread.scrollTop = thread.scrollHeight;
          resolve();
        })));
        const m = await measure(page);
        if (!m.threadScrolls) found.push(`${lang} ${width}: the list does not scroll`);
        for (const problem of problems(m, key)) found.push(`${lang} ${mode} ${width}: ${problem}`);
        if (m.copy.top >= m.replace.bottom - SLACK) wrapped.push(`${lang} ${mode} ${width}`);
        if (process.env.QB_SHOT_DIR && ['el', 'de', 'ar', 'en'].includes(lang)) {
          await page.screenshot({ path: shotPath(`actionbar-${lang}-${mode}-${width}.png`) });
        }
      }
    }
  }
  assert.deepEqual(found, []);
  assert.deepEqual(errors, []);
  console.log(`the bar wraps in: ${wrapped.join(', ') || 'none'}`);
});

// Chromium's own accessibility tree, as a screen reader gets it: the nodes that are not ignored,
// each with its role, name, checked state and its children's indexes.
async function accessibilityTree(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Accessibility.enable');
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  return nodes;
}

test('the versions are radios in order and the bar beside the selected one holds three buttons for assistive tools', async () => {
  const { page, core, state, errors } = await openSized();
  await finishedAnswer(page, core, state, 'en', 'selection', 1);
  await page.fill('#ask', 'Shorter please');
  await page.press('#ask', 'Enter');
  const second = await core.waitForInvoke('chat', { count: 2 });
  await core.send(second.args.onEvent, { type: 'delta', text: 'Short.' });
  await core.resolve(second, null);
  await page.waitForFunction(() => document.querySelectorAll('#thread .turn .size').length === 2);

  const nodes = await accessibilityTree(page);
  const byId = new Map(nodes.map((node) => [node.nodeId, node]));
  const shown = (node) => !node.ignored;
  const role = (node) => node.role?.value;
  const name = (node) => node.name?.value ?? '';
  const property = (node, key) => node.properties?.find((p) => p.name === key)?.value.value;
  // The children that a tool sees: ignored nodes are passed through to their own children.
  const children = (node) => (node.childIds ?? []).map((id) => byId.get(id)).filter(Boolean)
    .flatMap((child) => (shown(child) ? [child] : children(child)));
  const descendants = (node) => children(node).flatMap((child) => [child, ...descendants(child)]);

  const group = nodes.find((node) => shown(node) && role(node) === 'radiogroup');
  assert.ok(group, 'no radio group');
  assert.equal(name(group), 'Versions');
  const radios = descendants(group).filter((node) => role(node) === 'radio');
  // Each radio is named by its content: the header (drawn in capitals) and the answer.
  assert.deepEqual(radios.map((node) => [name(node).toLowerCase(), property(node, 'checked')]), [
    [`fix grammar · ${ANSWER.length} characters ${ANSWER.replace(/\n\n/g, ' ')}`.toLowerCase(), 'false'],
    ['ask: shorter please · 6 characters selected · 2 of 2 short.', 'true'],
  ]);
  // A radio's content is its name; none of the bar's texts is in it.
  for (const radio of radios) assert.doesNotMatch(name(radio), /Replace|Copy|Use as my text/, name(radio));

  const buttons = nodes.filter((node) => shown(node) && role(node) === 'button' && ['Replace Ctrl+↵', 'Copy', 'Use as my text'].includes(name(node)));
  assert.deepEqual(buttons.map(name), ['Replace Ctrl+↵', 'Copy', 'Use as my text']);
  for (const button of buttons) {
    assert.equal(property(button, 'focusable'), true, name(button));
    // Not inside any radio, where they would be presentational.
    for (const radio of radios) assert.ok(!descendants(radio).includes(button), `${name(button)} inside a radio`);
  }
  // The bar is a group named by the selected version's label, and holds the three.
  const bar = nodes.find((node) => shown(node) && role(node) === 'group' && name(node).toLowerCase() === 'ask: shorter please');
  assert.ok(bar, 'no group named by the selected version');
  assert.deepEqual(descendants(bar).filter((node) => role(node) === 'button').map(name), ['Replace Ctrl+↵', 'Copy', 'Use as my text']);

  // The keys still move the selection from radio to radio, and Tab goes from the selected radio
  // into its bar.
  await page.focus('#thread .turn.sel .pick');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role') + ' ' + document.activeElement.getAttribute('aria-checked')), 'radio true');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.label').textContent), 'Fix grammar');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'replace accent');
  await page.keyboard.press('Enter');
  assert.deepEqual((await core.waitForInvoke('replace_text')).args, { text: ANSWER });
  assert.deepEqual(errors, []);
});
