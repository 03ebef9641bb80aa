// The main view's conversation (ui/chat.js) with the fake shell streaming each chat through its
// channel: the captured text and its counts, a chip that streams deltas to a finished version,
// Replace and Insert, Copy and "Copied", follow-up questions, the versions as a radio group,
// "Use as my text" and Restore, stopping, every error reply, and the text limits.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { EN, answered, openPanel, shownText, uiSettings, waitForView } from './chat-helpers.js';

const env = pageSuite();

const FIX = EN['shortcut.s0.prompt'];
const framed = (text, instruction) => `Here is my text:\n"""\n${text}\n"""\n\n${instruction}`;

// Opens the panel with chat held open, so that the test streams each answer itself.
async function openChat(settings = {}) {
  const state = { settings: uiSettings(settings), account: { accounts: true, email: 'ada@example.com' } };
  const opened = await openPanel(env, state, { answers: { chat: { hold: true } } });
  return { ...opened, state };
}

async function assistantOpen(page, core, payload) {
  await core.emit('assistant-open', { trusted: true, ...payload });
  await page.waitForFunction((text) => document.getElementById('source').value === text, payload.text);
  await waitForView(page, 'mainView');
}

// Streams `pieces` as deltas on the `count`-th chat, then "done", and resolves the invoke.
async function stream(page, core, count, pieces, { end = true } = {}) {
  const call = await core.waitForInvoke('chat', { count });
  for (const text of pieces) await core.send(call.args.onEvent, { type: 'delta', text });
  if (end) {
    await core.send(call.args.onEvent, { type: 'done' });
    await core.resolve(call, null);
  }
  return call;
}

// The versions as shown.
function versions(page) {
  return page.$$eval('#thread .turn', (nodes) => nodes.map((node) => ({
    label: node.querySelector('.meta .label').textContent,
    size: node.querySelector('.meta .size')?.textContent ?? null,
    pos: node.querySelector('.meta .pos')?.textContent ?? null,
    body: node.querySelector('.body').textContent,
    caret: !!node.querySelector('.body .cursor'),
    role: node.querySelector('.pick').getAttribute('role'),
    checked: node.querySelector('.pick').getAttribute('aria-checked'),
    tab: node.querySelector('.pick').tabIndex,
    classes: [...node.classList].filter((c) => c !== 'turn').join(' '),
    cut: node.querySelector('.cut')?.textContent ?? null,
    bar: [...node.querySelectorAll('.bar button')].map((b) => b.textContent),
  })));
}

function sendLook(page) {
  return page.evaluate(() => {
    const send = document.getElementById('sendBtn');
    return {
      label: send.getAttribute('aria-label'),
      title: send.title,
      icon: document.getElementById('sendIcon').hidden ? 'stop' : 'send',
      stopHidden: document.getElementById('stopIcon').hidden,
    };
  });
}

test('a selection, a chip streamed in three deltas, then Replace, Cmd+Enter, a question and Use as my text', async () => {
  const { page, core, errors } = await openChat();
  await assistantOpen(page, core, { canReplace: true, mode: 'selection', text: '  Hello wrold \n\n' });
  await page.waitForFunction(() => document.activeElement.id === 'ask');
  // The panel settles (its start-up calls answered) before the first look.
  await page.waitForFunction(() => !document.getElementById('chips').classList.contains('off'));
  assert.deepEqual(await page.evaluate(() => ({
    scope: document.getElementById('scope').hidden ? null : document.getElementById('scope').textContent,
    count: document.getElementById('srcCount').textContent,
    focus: document.activeElement.id,
    empty: !document.getElementById('empty').hidden,
    chips: [...document.querySelectorAll('#chips .chip')].map((c) => [c.textContent, c.title, c.disabled]),
  })), {
    scope: 'Selected text',
    count: '11 / 20,000',
    focus: 'ask',
    empty: true,
    chips: [0, 1, 2, 3, 4, 5, 6].map((i) => [EN[`shortcut.s${i}.label`], EN[`shortcut.s${i}.prompt`], false]),
  });
  assert.deepEqual(await sendLook(page), { label: 'Send', title: 'Send (Enter)', icon: 'send', stopHidden: true });

  await page.click('#chips .chip >> nth=0');
  const call = await core.waitForInvoke('chat');
  assert.deepEqual(call.args.messages, [{ role: 'user', content: framed('Hello wrold', FIX) }]);
  assert.match(call.args.onEvent, /^__CHANNEL__:\d+$/);
  // While it streams: the stop button, chips off, a caret after the text.
  assert.deepEqual(await sendLook(page), { label: 'Stop', title: 'Stop', icon: 'stop', stopHidden: false });
  assert.equal(await page.$eval('#chips', (c) => c.classList.contains('off')), true);
  await stream(page, core, 1, ['Hello', ' wor', 'ld. '], { end: false });
  await page.waitForFunction(() => document.querySelector('#thread .turn .body').textContent === 'Hello world. ');
  assert.deepEqual(await versions(page), [{
    label: 'Fix grammar', size: null, pos: null, body: 'Hello world. ', caret: true, role: 'radio', checked: 'true', tab: 0,
    classes: 'sel', cut: null, bar: [],
  }]);
  // A second chip press while it streams starts nothing.
  await page.click('#chips .chip >> nth=1', { force: true });
  await core.send(call.args.onEvent, { type: 'done' });
  await core.resolve(call, null);
  await page.waitForFunction(() => !document.querySelector('#thread .cursor'));
  const key = (await page.evaluate(() => navigator.userAgent)).includes('Mac') ? '⌘↵' : 'Ctrl+↵';
  assert.deepEqual(await versions(page), [{
    label: 'Fix grammar', size: '· 12 characters', pos: null, body: 'Hello world.', caret: false, role: 'radio', checked: 'true', tab: 0,
    classes: 'sel', cut: null, bar: ['Replace' + key, 'Copy', 'Use as my text'],
  }]);
  assert.equal(core.invoked('chat').length, 1);
  assert.deepEqual(await sendLook(page), { label: 'Send', title: 'Send (Enter)', icon: 'send', stopHidden: true });

  await page.click('#thread .replace');
  assert.deepEqual((await core.waitForInvoke('replace_text')).args, { text: 'Hello world.' });
  await page.focus('#ask');
  await page.keyboard.press('ControlOrMeta+Enter');
  assert.deepEqual((await core.waitForInvoke('replace_text', { count: 2 })).args, { text: 'Hello world.' });
  await core.flush();
  assert.equal(core.invoked('chat').length, 1, 'Cmd+Enter in the Ask box does not submit it');

  // A question continues the selected version's conversation.
  await page.fill('#ask', '  Make it shorter ');
  await page.press('#ask', 'Enter');
  const second = await core.waitForInvoke('chat', { count: 2 });
  assert.deepEqual(second.args.messages, [
    { role: 'user', content: framed('Hello wrold', FIX) },
    { role: 'assistant', content: 'Hello world.' },
    { role: 'user', content: 'Make it shorter' },
  ]);
  assert.equal(await page.inputValue('#ask'), '');
  await stream(page, core, 2, ['Hi world.']);
  await page.waitForFunction(() => document.querySelectorAll('#thread .turn .size').length === 2);
  const two = await versions(page);
  assert.deepEqual(two.map((v) => [v.label, v.pos, v.checked, v.tab, v.classes, v.bar.length > 0]), [
    ['Fix grammar', null, 'false', -1, 'multi', false],
    ['Ask: Make it shorter', 'Selected · 2 of 2', 'true', 0, 'sel multi', true],
  ]);
  assert.equal(await page.getAttribute('#thread', 'role'), 'radiogroup');
  assert.equal(await page.getAttribute('#thread', 'aria-label'), 'Versions');

  // Arrow keys move the selection and the focus, and stop at the ends.
  await page.focus('#thread .turn.sel .pick');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.closest('.turn').classList.contains('sel'), document.activeElement.querySelector('.label').textContent]), [true, 'Fix grammar']);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual((await versions(page)).map((v) => [v.checked, v.pos]), [['true', 'Selected · 1 of 2'], ['false', null]]);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual((await versions(page)).map((v) => v.checked), ['false', 'true']);
  // A press selects; not while text is selected in the page.
  await page.click('#thread .turn >> nth=0', { position: { x: 5, y: 5 } });
  assert.deepEqual((await versions(page)).map((v) => v.checked), ['true', 'false']);
  await page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.querySelectorAll('#thread .turn .body')[1]);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    document.querySelectorAll('#thread .turn')[1].click();
  });
  assert.deepEqual((await versions(page)).map((v) => v.checked), ['true', 'false']);
  await page.evaluate(() => getSelection().removeAllRanges());

  // "Use as my text" twice, then Restore brings back the text from before the first use.
  await page.click('#thread .turn.sel .bar button:text("Use as my text")');
  assert.equal(await page.inputValue('#source'), 'Hello world.');
  assert.equal(await page.isVisible('#restoreBtn'), true);
  assert.equal(await page.isHidden('#scope'), true);
  await page.click('#thread .turn >> nth=1', { position: { x: 5, y: 5 } });
  await page.click('#thread .turn.sel .bar button:text("Use as my text")');
  assert.equal(await page.inputValue('#source'), 'Hi world.');
  // Ctrl+Z in the source box is its own undo, not a restore.
  await page.focus('#source');
  await page.keyboard.press('ControlOrMeta+z');
  assert.equal(await page.isVisible('#restoreBtn'), true);
  // Outside it, the key the button's tooltip names restores.
  assert.equal(await page.getAttribute('#restoreBtn', 'title'), 'Restore original (Ctrl+Z)');
  await page.focus('#ask');
  await page.keyboard.press('Control+Z');
  assert.equal(await page.inputValue('#source'), '  Hello wrold \n\n');
  assert.equal(await page.isHidden('#restoreBtn'), true);
  assert.equal(await shownText(page, '#scope'), 'Selected text');
  // The restore button does the same.
  await page.click('#thread .turn.sel .bar button:text("Use as my text")');
  await page.click('#restoreBtn');
  assert.equal(await page.inputValue('#source'), '  Hello wrold \n\n');

  // A new capture clears the versions.
  await assistantOpen(page, core, { canReplace: true, mode: 'all', text: 'Other' });
  await page.waitForFunction(() => !document.querySelector('#thread .turn'));
  assert.equal(await shownText(page, '#scope'), 'Whole field');
  assert.equal(await page.isVisible('#empty'), true);
  assert.deepEqual(errors, []);
});

test('nothing captured: Insert, the empty-field frame; canReplace false: no button, Cmd+Enter does nothing', async () => {
  const { page, core, errors } = await openChat();
  await assistantOpen(page, core, { canReplace: true, mode: 'none', text: '' });
  assert.equal(await page.isHidden('#scope'), true);
  assert.equal(await page.textContent('#srcCount'), '');
  assert.equal(await page.$eval('#chips', (c) => c.classList.contains('off')), true);
  await page.click('#chips .chip >> nth=0', { force: true });  // disabled: nothing
  await page.fill('#ask', 'Write a haiku about tea');
  await page.click('#sendBtn');
  const call = await core.waitForInvoke('chat');
  assert.deepEqual(call.args.messages, [{ role: 'user', content: 'My text field is empty. Write this for me: Write a haiku about tea' }]);
  await stream(page, core, 1, ['Steam curls, leaves unfold']);
  await page.waitForFunction(() => document.querySelector('#thread .replace'));
  assert.equal(await page.textContent('#thread .replace .grow'), 'Insert');
  await page.keyboard.press('ControlOrMeta+Enter');
  assert.deepEqual((await core.waitForInvoke('replace_text')).args, { text: 'Steam curls, leaves unfold' });

  // Only white space counts as empty as well.
  await assistantOpen(page, core, { canReplace: false, mode: 'selection', text: ' \n\t ' });
  assert.equal(await page.$eval('#chips', (c) => c.classList.contains('off')), true);
  await page.fill('#ask', 'Hello');
  await page.press('#ask', 'Enter');
  assert.equal((await core.waitForInvoke('chat', { count: 2 })).args.messages[0].content, 'My text field is empty. Write this for me: Hello');
  await stream(page, core, 2, ['Hi!']);
  await page.waitForFunction(() => document.querySelector('#thread .bar'));
  assert.deepEqual(await page.$$eval('#thread .bar button', (b) => b.map((x) => x.textContent)), ['Copy', 'Use as my text']);
  await page.keyboard.press('ControlOrMeta+Enter');
  await core.flush();
  assert.equal(core.invoked('replace_text').length, 1);
  assert.equal(core.invoked('chat').length, 2);
  assert.deepEqual(errors, []);
});

test('Copy shows "Copied" for 1,400 ms; a failed copy leaves the label', async () => {
  const state = { settings: uiSettings(), account: { accounts: true } };
  const { page, core, errors } = await openPanel(env, state, {
    answers: { chat: { hold: true } },
    before: (p) => p.clock.install({ time: 0 }),
  });
  await page.clock.pauseAt(10000);
  await core.emit('assistant-open', { canReplace: true, mode: 'selection', text: 'Some text', trusted: true });
  await page.clock.runFor(100);
  await page.waitForFunction(() => !document.getElementById('chips').classList.contains('off'));
  await page.click('#chips .chip >> nth=2');
  await stream(page, core, 1, ['Short text.']);
  await page.waitForFunction(() => document.querySelector('#thread .bar'));
  const copyLabel = () => page.textContent('#thread .bar .sec >> nth=0');
  await page.click('#thread .bar .sec >> nth=0');
  assert.deepEqual((await core.waitForInvoke('copy_text')).args, { text: 'Short text.' });
  await page.waitForFunction(() => document.querySelector('#thread .bar .sec').textContent === 'Copied');
  await page.type('#source', '!');  // the list is rebuilt: the label stays
  assert.equal(await copyLabel(), 'Copied');
  await page.clock.runFor(1399);
  assert.equal(await copyLabel(), 'Copied');
  await page.clock.runFor(1);
  assert.equal(await copyLabel(), 'Copy');

  core.answer('copy_text', { reject: 'pasteboard unavailable' });
  await page.click('#thread .bar .sec >> nth=0');
  await answered(core, 'copy_text', 2);
  assert.equal(await copyLabel(), 'Copy');
  assert.deepEqual(errors, []);
});

test('stop: before any text "(stopped)", after some a usable version; "(empty reply)"; Escape and a new capture stop too', async () => {
  const { page, core, errors } = await openChat();
  await assistantOpen(page, core, { canReplace: true, mode: 'selection', text: 'Draft' });

  // Stopped before anything arrived.
  await page.click('#chips .chip >> nth=1');
  const first = await core.waitForInvoke('chat');
  await page.click('#sendBtn');
  await core.waitForInvoke('stop_chat');
  assert.deepEqual(await sendLook(page), { label: 'Send', title: 'Send (Enter)', icon: 'send', stopHidden: true });
  assert.equal((await versions(page))[0].caret, false);
  await core.resolve(first, null);
  await page.waitForFunction(() => document.querySelector('#thread .turn .body').textContent === '(stopped)');
  assert.deepEqual((await versions(page))[0], {
    label: 'Improve', size: null, pos: null, body: '(stopped)', caret: false, role: 'radio', checked: 'true', tab: 0,
    classes: 'sel err', cut: null, bar: [],
  });

  // Stopped after some text, with Enter in the Ask box: a finished version with its text.
  await page.click('#chips .chip >> nth=2');
  const second = await stream(page, core, 2, ['Partial an'], { end: false });
  await page.waitForFunction(() => document.querySelectorAll('#thread .turn .body')[1]?.textContent === 'Partial an');
  await page.focus('#ask');
  await page.keyboard.press('Enter');
  await core.waitForInvoke('stop_chat', { count: 2 });
  // A piece already under way still lands in its own version.
  await core.send(second.args.onEvent, { type: 'delta', text: 'swer ' });
  await core.resolve(second, null);
  await page.waitForFunction(() => document.querySelectorAll('#thread .turn .size').length === 1);
  assert.deepEqual((await versions(page))[1].body, 'Partial answer');
  await page.fill('#ask', 'Go on');
  await page.press('#ask', 'Enter');
  assert.deepEqual((await core.waitForInvoke('chat', { count: 3 })).args.messages.slice(1), [
    { role: 'assistant', content: 'Partial answer' },
    { role: 'user', content: 'Go on' },
  ]);

  // A stream that ends with nothing: "(empty reply)"; the cut note.
  await stream(page, core, 3, ['  ', '\n']);
  await page.waitForFunction(() => document.querySelectorAll('#thread .turn')[2]?.querySelector('.body').textContent === '(empty reply)');
  await page.click('#chips .chip >> nth=3');
  const cutCall = await core.waitForInvoke('chat', { count: 4 });
  await core.send(cutCall.args.onEvent, { type: 'delta', text: 'A very long answer' });
  await core.send(cutCall.args.onEvent, { type: 'cut' });
  await core.send(cutCall.args.onEvent, { type: 'done' });
  await core.resolve(cutCall, null);
  await page.waitForFunction(() => document.querySelector('#thread .turn:last-child .size'));
  assert.equal((await versions(page))[3].cut, EN['turn.cut']);

  // Escape while a version streams stops it before the panel hides.
  await page.click('#chips .chip >> nth=0');
  const third = await core.waitForInvoke('chat', { count: 5 });
  const before = core.invokes.length;
  await page.keyboard.press('Escape');
  await core.waitForInvoke('hide_chat');
  assert.deepEqual(core.invokes.slice(before).map((r) => r.cmd), ['stop_chat', 'hide_chat']);
  await core.resolve(third, null);

  // A new capture during a stream stops it; the old request ends without touching the new list.
  await assistantOpen(page, core, { canReplace: true, mode: 'selection', text: 'Fresh' });
  await page.click('#chips .chip >> nth=0');
  const old = await core.waitForInvoke('chat', { count: 6 });
  await core.send(old.args.onEvent, { type: 'delta', text: 'Old answer' });
  const stops = core.invoked('stop_chat').length;
  await assistantOpen(page, core, { canReplace: true, mode: 'selection', text: 'Newest' });
  await core.waitForInvoke('stop_chat', { count: stops + 1 });
  await page.click('#chips .chip >> nth=4');
  const fresh = await core.waitForInvoke('chat', { count: 7 });
  await core.send(fresh.args.onEvent, { type: 'delta', text: 'New answer' });
  await core.resolve(old, null);
  await page.waitForFunction(() => document.querySelector('#thread .turn .body')?.textContent === 'New answer');
  const now = await versions(page);
  assert.deepEqual(now.map((v) => [v.label, v.body, v.caret]), [['Formal', 'New answer', true]]);
  assert.deepEqual(await sendLook(page), { label: 'Stop', title: 'Stop', icon: 'stop', stopHidden: false });
  assert.deepEqual(errors, []);
});

test('every error class by its text; "offline" turns the strip on, "signed_out" shows the signed-out view', async () => {
  const { page, core, state, errors } = await openChat();
  await assistantOpen(page, core, { canReplace: true, mode: 'selection', text: 'Text' });
  const cases = [
    [{ code: 'busy', message: 'Slow down' }, EN['err.busy']],
    [{ code: 'upstream', message: 'x' }, EN['err.upstream']],
    [{ code: 'invalid', message: 'x' }, EN['err.invalid']],
    [{ code: 'too_long', message: 'x' }, EN['err.too_long']],
    [{ code: 'too_long_chat', message: 'x' }, EN['err.too_long_chat']],
    [{ code: 'trouble', message: 'x' }, EN['err.trouble']],
    [{ code: 'quota_gone', message: 'Your plan ran out.' }, 'Your plan ran out.'],  // no text of the page's own
    [{ code: '', message: '' }, EN['err.trouble']],
    ['arguments of chat cannot be read', EN['err.trouble']],  // the shell's text
  ];
  for (const [index, [error, text]] of cases.entries()) {
    await page.click('#chips .chip >> nth=0');
    const call = await core.waitForInvoke('chat', { count: index + 1 });
    if (index === 0) await core.send(call.args.onEvent, { type: 'delta', text: 'Partial' });
    await core.reject(call, error);
    await page.waitForFunction((n) => document.querySelectorAll('#thread .turn.err').length === n, index + 1);
    const shown = (await versions(page))[index];
    assert.deepEqual([shown.body, shown.classes.includes('err'), shown.bar, shown.size], [text, true, [], null], JSON.stringify(error));
  }
  // A question after an error has no base: it is framed with the source text again.
  await page.fill('#ask', 'Why?');
  await page.press('#ask', 'Enter');
  const framedAgain = await core.waitForInvoke('chat', { count: cases.length + 1 });
  assert.deepEqual(framedAgain.args.messages, [{ role: 'user', content: framed('Text', 'Why?') }]);
  await core.reject(framedAgain, { code: 'offline', message: 'x' });
  await page.waitForFunction(() => !document.getElementById('strip').hidden);
  assert.equal((await versions(page)).at(-1).body, EN['err.offline']);
  assert.equal(await page.$eval('#chips', (c) => c.classList.contains('off')), true);
  await core.emit('account-changed', null);  // a successful refresh clears offline
  await page.waitForFunction(() => document.getElementById('strip').hidden);

  state.accountError = { code: 'signed_out', message: 'x' };
  const gets = core.invoked('get_account').length;
  await page.click('#chips .chip >> nth=0');
  await core.reject(await core.waitForInvoke('chat', { count: cases.length + 2 }), { code: 'signed_out', message: 'x' });
  await core.waitForInvoke('get_account', { count: gets + 1 });
  await waitForView(page, 'signedOutView');
  // Once signed in again, the version with the error is still there.
  state.accountError = null;
  await core.emit('account-changed', null);
  await waitForView(page, 'mainView');
  assert.equal((await versions(page)).at(-1).body, EN['err.signed_out']);
  assert.deepEqual(errors, []);
});

test('limits: 20,000 trimmed characters pass, 20,001 do not; the Ask count and the question label', async () => {
  const { page, core, errors } = await openChat();
  const exact = 'a'.repeat(19998) + '😀';  // 20,000 code units: the emoji counts as two
  await assistantOpen(page, core, { canReplace: true, mode: 'all', text: '\n\n  ' + exact + '  \n' });
  const limits = () => page.evaluate(() => {
    const count = document.getElementById('srcCount');
    const note = document.getElementById('srcNote');
    return {
      count: count.textContent,
      over: count.classList.contains('over'),
      note: note.hidden ? null : note.textContent,
      off: document.getElementById('chips').classList.contains('off'),
    };
  });
  // The main view is drawn again once the capture's settings have been read.
  await page.waitForFunction(() => document.getElementById('srcCount').textContent !== '');
  assert.deepEqual(await limits(), { count: '20,000 / 20,000', over: false, note: null, off: false });
  await page.click('#chips .chip >> nth=0');
  assert.equal((await core.waitForInvoke('chat')).args.messages[0].content, framed(exact, FIX));
  await stream(page, core, 1, ['ok']);
  await page.waitForFunction(() => document.querySelector('#thread .bar'));

  await page.fill('#source', exact + 'b');
  assert.deepEqual(await limits(), {
    count: '20,001 / 20,000',
    over: true,
    note: 'Quillbox can work with up to 20,000 characters (about 3,000 words) at a time. Remove 1 characters, or select a smaller part in your app.',
    off: true,
  });
  assert.equal(await page.$$eval('#chips .chip', (c) => c.every((x) => x.disabled)), true);
  // A question is refused even though a follow-up would not send the source; it is lost.
  await page.fill('#ask', 'Shorter please');
  await page.press('#ask', 'Enter');
  await core.flush();
  assert.equal(core.invoked('chat').length, 1);
  assert.equal(await page.inputValue('#ask'), '');

  // The Ask count counts code units; the label cuts after 36 code points.
  await page.fill('#source', 'Back under the limit');
  await page.fill('#ask', '😀');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('askCount').hidden, document.getElementById('askCount').textContent]), [false, '2 / 2,000']);
  assert.equal(await page.getAttribute('#ask', 'maxlength'), '2000');
  await page.$eval('#ask', (input) => {
    input.value = 'x'.repeat(2000);
    input.dispatchEvent(new Event('input'));
  });
  assert.deepEqual(await page.$eval('#askCount', (c) => [c.textContent, c.classList.contains('over')]), ['2,000 / 2,000', true]);
  const labels = [];
  for (const [n, question] of [[36, 'é'.repeat(35) + '😀'], [37, '😀'.repeat(37)]]) {
    const count = core.invoked('chat').length + 1;
    await page.fill('#ask', question);
    await page.press('#ask', 'Enter');
    const call = await core.waitForInvoke('chat', { count });
    assert.equal(call.args.messages.at(-1).content, question, `${n} code points`);
    await stream(page, core, count, ['ok']);
    await page.waitForFunction((k) => document.querySelectorAll('#thread .turn .size').length === k, count);
    labels.push((await versions(page)).at(-1).label);
  }
  assert.deepEqual(labels, ['Ask: ' + 'é'.repeat(35) + '😀', 'Ask: ' + '😀'.repeat(36) + '…']);
  assert.equal(await page.isHidden('#askCount'), true);
  assert.deepEqual(errors, []);
});

test('the chip row fades at its bottom while more chips lie below, and not at its end', async () => {
  const many = Array.from({ length: 12 }, (_, i) => ({ id: 'c' + i, label: 'A longer shortcut ' + (i + 1), prompt: 'Do ' + i }));
  const state = { settings: uiSettings({ shortcuts: many }), account: { accounts: false } };
  const { page, core, errors } = await openPanel(env, state, {
    before: (p) => p.setViewportSize({ width: 440, height: 640 }),
  });
  await assistantOpen(page, core, { canReplace: true, mode: 'selection', text: 'Text' });
  const row = () => page.$eval('#chips', (c) => ({ fade: c.classList.contains('fade'), height: c.clientHeight, more: c.scrollHeight > c.clientHeight + 1 }));
  await page.waitForFunction(() => document.getElementById('chips').classList.contains('fade'));
  assert.deepEqual(await row(), { fade: true, height: 74, more: true });
  await page.$eval('#chips', (c) => { c.scrollTop = c.scrollHeight; });
  await page.waitForFunction(() => !document.getElementById('chips').classList.contains('fade'));
  await page.$eval('#chips', (c) => { c.scrollTop = 0; });
  await page.waitForFunction(() => document.getElementById('chips').classList.contains('fade'));
  // A wider window holds every chip: no fade.
  await page.setViewportSize({ width: 1400, height: 640 });
  await page.waitForFunction(() => !document.getElementById('chips').classList.contains('fade'));
  assert.equal((await row()).more, false);
  assert.deepEqual(errors, []);
});
