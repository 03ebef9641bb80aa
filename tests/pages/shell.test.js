// The shell's page interface (src/shell/page/shell.js) in Chromium, over a fake transport.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';

const env = pageSuite();

const FIXTURE = '/fixtures/shell.html';

// Opens the fixture with the real shell; every invoke is held for the test to answer.
function openShell(answers = { '*': { hold: true } }) {
  return env.open(FIXTURE, { shell: 'real', answers });
}

// Starts an invoke in the page and keeps its outcome in window.outcomes[key].
function startInvoke(page, key, cmd, args) {
  return page.evaluate(
    ([key, cmd, args]) => {
      window.outcomes ??= {};
      window.outcomes[key] = 'pending';
      const call = args === '<none>' ? Shell.invoke(cmd) : Shell.invoke(cmd, args);
      call.then(
        (value) => (window.outcomes[key] = { resolved: value }),
        (value) => (window.outcomes[key] = { rejected: value }),
      );
    },
    [key, cmd, args],
  );
}

function outcome(page, key) {
  return page.evaluate((key) => window.outcomes[key], key);
}

test('invoke sends the command and its arguments and settles with the reply value', async () => {
  const { page, core, errors } = await openShell();
  const cases = [
    { key: 'string', ok: true, value: 'done' },
    { key: 'object', ok: true, value: { a: [1, 2], b: null, c: 'x' } },
    { key: 'null', ok: true, value: null },
    { key: 'text error', ok: false, value: 'invalid args `text` for command `copy_text`' },
    { key: 'api error', ok: false, value: { code: 'network', message: 'The network is down' } },
  ];
  for (const [n, c] of cases.entries()) {
    await startInvoke(page, c.key, 'get_settings', { n });
    const record = await core.waitForInvoke('get_settings', { count: n + 1 });
    assert.deepEqual(record.args, { n });
    await (c.ok ? core.resolve(record, c.value) : core.reject(record, c.value));
    const expected = c.ok ? { resolved: c.value } : { rejected: c.value };
    assert.deepEqual(await outcome(page, c.key), expected, c.key);
  }
  const ids = core.invokes.map((record) => record.id);
  assert.equal(new Set(ids).size, ids.length, 'every call has its own id');
  assert.deepEqual(errors, []);
});

test('invoke without arguments sends an empty object', async () => {
  const { page, core } = await openShell({ hide_chat: { value: null } });
  await startInvoke(page, 'bare', 'hide_chat', '<none>');
  const record = await core.waitForInvoke('hide_chat');
  assert.deepEqual(record.args, {});
  await core.flush();
  assert.deepEqual(await outcome(page, 'bare'), { resolved: null });
});

test('invoke refuses what it cannot send, and sends nothing for it', async () => {
  const { page, core } = await openShell();
  const results = await page.evaluate(async () => {
    const circular = {};
    circular.self = circular;
    const attempts = {
      'empty name': () => Shell.invoke(''),
      'name not a string': () => Shell.invoke(42),
      'null arguments': () => Shell.invoke('save_prefs', null),
      'array arguments': () => Shell.invoke('save_prefs', [1]),
      'text arguments': () => Shell.invoke('save_prefs', 'x'),
      'circular arguments': () => Shell.invoke('save_prefs', circular),
      'bigint arguments': () => Shell.invoke('save_prefs', { n: 1n }),
    };
    const out = {};
    for (const [name, attempt] of Object.entries(attempts)) {
      out[name] = await attempt().then(
        () => 'resolved',
        (error) => (typeof error === 'string' && error.length > 0 ? 'rejected' : 'bad rejection'),
      );
    }
    return out;
  });
  for (const [name, result] of Object.entries(results)) assert.equal(result, 'rejected', name);
  await core.flush();
  assert.deepEqual(core.invokes, []);
});

test('invoke rejects when there is no transport', async () => {
  const { page } = await openShell();
  const result = await page.evaluate(async () => {
    const transport = window.__shellTransport;
    window.__shellTransport = undefined;
    try {
      return await Shell.invoke('get_settings').then(() => 'resolved', (error) => error);
    } finally {
      window.__shellTransport = transport;
    }
  });
  assert.match(result, /transport/);
});

test('without __shellTransport the WebKit message handler carries the messages', async () => {
  const { page, core } = await openShell();
  const sent = await page.evaluate(() => {
    const texts = [];
    const transport = window.__shellTransport;
    window.__shellTransport = undefined;
    window.webkit = { messageHandlers: { shell: { postMessage: (text) => texts.push(text) } } };
    Shell.invoke('get_account', { fresh: true });
    window.__shellTransport = transport;
    return texts.map((text) => JSON.parse(text));
  });
  assert.equal(sent.length, 1);
  assert.deepEqual(
    { type: sent[0].type, cmd: sent[0].cmd, args: sent[0].args },
    { type: 'invoke', cmd: 'get_account', args: { fresh: true } },
  );
  assert.ok(Number.isSafeInteger(sent[0].id));
  await core.flush();
  assert.deepEqual(core.invokes, []);
});

test('a channel travels as "__CHANNEL__:<id>"; its messages come in order, each once', async () => {
  const { page, core, errors } = await openShell();
  await page.evaluate(() => {
    window.received = { a: [], b: [] };
    const a = new Shell.Channel();
    const b = new Shell.Channel();
    a.onmessage = (message) => window.received.a.push(message);
    b.onmessage = (message) => window.received.b.push(message);
    Shell.invoke('chat', { messages: [], onEvent: a, nested: { list: [b] } });
  });
  const record = await core.waitForInvoke('chat');
  const refA = record.args.onEvent;
  const refB = record.args.nested.list[0];
  assert.match(refA, /^__CHANNEL__:\d+$/);
  assert.match(refB, /^__CHANNEL__:\d+$/);
  assert.notEqual(refA, refB);

  const received = () => page.evaluate(() => window.received);
  const delta = (text) => ({ type: 'delta', text });
  // Early messages are held until the ones before them came; repeats are dropped.
  await core.send(refA, delta('c'), { index: 2 });
  await core.send(refA, delta('b'), { index: 1 });
  assert.deepEqual((await received()).a, []);
  await core.send(refA, delta('a'), { index: 0 });
  assert.deepEqual((await received()).a, [delta('a'), delta('b'), delta('c')]);
  await core.send(refA, delta('a again'), { index: 0 });
  await core.send(refA, delta('b again'), { index: 1 });
  await core.send(refA, delta('e'), { index: 4 });
  await core.send(refA, delta('e again'), { index: 4 });
  await core.send(refA, { type: 'done' }, { index: 3 });
  // The other channel counts its own indices.
  await core.send(refB, { type: 'cut' }, { index: 0 });
  assert.deepEqual(await received(), {
    a: [delta('a'), delta('b'), delta('c'), { type: 'done' }, delta('e')],
    b: [{ type: 'cut' }],
  });
  assert.deepEqual(errors, []);
});

test('a channel message for a channel nobody holds, or with a bad index, is dropped', async () => {
  const { page, core, errors } = await openShell();
  await page.evaluate(() => {
    window.received = [];
    const channel = new Shell.Channel();
    channel.onmessage = (message) => window.received.push(message);
    Shell.invoke('chat', { onEvent: channel });
  });
  const ref = (await core.waitForInvoke('chat')).args.onEvent;
  const id = Number(ref.split(':')[1]);
  const bad = [
    { type: 'channel', id: id + 100, index: 0, message: 'unknown channel' },
    { type: 'channel', id: String(id), index: 0, message: 'id as text' },
    { type: 'channel', id, index: -1, message: 'negative index' },
    { type: 'channel', id, index: 0.5, message: 'fractional index' },
    { type: 'channel', id, index: '0', message: 'index as text' },
    { type: 'channel', id, index: 0 },
  ];
  for (const message of bad) await core.receive(message);
  assert.deepEqual(await page.evaluate(() => window.received), []);
  await core.send(ref, 'first');
  assert.deepEqual(await page.evaluate(() => window.received), ['first']);
  assert.deepEqual(errors, []);
});

test('a throwing onmessage does not stop the delivery of later messages', async () => {
  const { page, core, errors } = await openShell();
  await page.evaluate(() => {
    window.received = [];
    const channel = new Shell.Channel();
    channel.onmessage = (message) => {
      window.received.push(message);
      if (message === 0) throw new Error('handler failed');
    };
    Shell.invoke('chat', { onEvent: channel });
  });
  const ref = (await core.waitForInvoke('chat')).args.onEvent;
  const reported = page.waitForEvent('pageerror');
  await core.send(ref, 1, { index: 1 });
  await core.send(ref, 0, { index: 0 });
  assert.deepEqual(await page.evaluate(() => window.received), [0, 1]);
  assert.match((await reported).message, /handler failed/);
  assert.equal(errors.length, 1);
});

test('listen hands {event, payload} to each handler of that event until it unlistens', async () => {
  const { page, core, errors } = await openShell();
  await page.evaluate(async () => {
    window.heard = [];
    const record = (name) => (event) => window.heard.push([name, event]);
    window.stop = {
      one: await Shell.listen('show-view', record('one')),
      two: await Shell.listen('show-view', record('two')),
      other: await Shell.listen('prefs-changed', record('other')),
    };
  });
  const heard = () => page.evaluate(() => window.heard.splice(0));

  await core.emit('show-view', 'settings');
  assert.deepEqual(await heard(), [
    ['one', { event: 'show-view', payload: 'settings' }],
    ['two', { event: 'show-view', payload: 'settings' }],
  ]);
  await core.emit('prefs-changed', { theme: 'ink', showBubble: false });
  assert.deepEqual(await heard(), [
    ['other', { event: 'prefs-changed', payload: { theme: 'ink', showBubble: false } }],
  ]);
  await core.emit('assistant-open');
  assert.deepEqual(await heard(), []);

  await page.evaluate(() => {
    window.stop.one();
    window.stop.one();  // a second call changes nothing
  });
  await core.emit('show-view', 'main');
  assert.deepEqual(await heard(), [['two', { event: 'show-view', payload: 'main' }]]);
  await page.evaluate(() => window.stop.two());
  await core.emit('show-view', 'main');
  assert.deepEqual(await heard(), []);
  assert.deepEqual(errors, []);
});

test('a throwing event handler does not keep the event from the other handlers', async () => {
  const { page, core, errors } = await openShell();
  await page.evaluate(async () => {
    window.heard = [];
    await Shell.listen('trust-changed', () => {
      throw new Error('first handler failed');
    });
    await Shell.listen('trust-changed', ({ payload }) => window.heard.push(payload));
  });
  const reported = page.waitForEvent('pageerror');
  await core.emit('trust-changed', true);
  assert.deepEqual(await page.evaluate(() => window.heard), [true]);
  assert.match((await reported).message, /first handler failed/);
  assert.equal(errors.length, 1);
});

test('a handler that unlistens another during an event keeps that event from it', async () => {
  const { page, core } = await openShell();
  await page.evaluate(async () => {
    window.heard = [];
    let stopSecond = null;
    await Shell.listen('account-changed', () => {
      window.heard.push('first');
      stopSecond();
    });
    stopSecond = await Shell.listen('account-changed', () => window.heard.push('second'));
  });
  await core.emit('account-changed');
  await core.emit('account-changed');
  assert.deepEqual(await page.evaluate(() => window.heard), ['first', 'first']);
});

test('listen rejects a bad event name or handler', async () => {
  const { page } = await openShell();
  const results = await page.evaluate(async () => {
    const settle = (p) => p.then(() => 'resolved', () => 'rejected');
    return [
      await settle(Shell.listen('', () => {})),
      await settle(Shell.listen(7, () => {})),
      await settle(Shell.listen('show-view', 'not a function')),
    ];
  });
  assert.deepEqual(results, ['rejected', 'rejected', 'rejected']);
});

test('malformed inbound messages are ignored and the bridge keeps working', async () => {
  const { page, core, errors } = await openShell();
  await page.evaluate(async () => {
    window.heard = [];
    await Shell.listen('show-view', ({ payload }) => window.heard.push(payload));
  });
  await startInvoke(page, 'call', 'get_settings', {});
  const record = await core.waitForInvoke('get_settings');
  const inbound = [
    'not json',
    '',
    '[1,2]',
    'null',
    '42',
    '"reply"',
    '{}',
    '{"type":"unknown","id":1}',
    JSON.stringify({ type: 'reply', id: record.id + 100, ok: true, value: 'unknown id' }),
    JSON.stringify({ type: 'reply', id: String(record.id), ok: true, value: 'id as text' }),
    JSON.stringify({ type: 'reply', id: record.id, value: 'no ok' }),
    JSON.stringify({ type: 'reply', id: record.id, ok: 'yes', value: 'ok as text' }),
    JSON.stringify({ type: 'event', payload: 'no name' }),
    JSON.stringify({ type: 'event', event: 7, payload: 'name not text' }),
    JSON.stringify({ type: 'channel', id: 1, index: 0, message: 'nobody holds it' }),
  ];
  const thrown = await page.evaluate((texts) => {
    const failures = [];
    for (const input of [...texts, undefined, null, 12, { type: 'reply', id: 1, ok: true }]) {
      try {
        window.__shellReceive(input);
      } catch (error) {
        failures.push(String(error));
      }
    }
    return failures;
  }, inbound);
  assert.deepEqual(thrown, []);
  assert.equal(await outcome(page, 'call'), 'pending');
  assert.deepEqual(await page.evaluate(() => window.heard), []);

  await core.resolve(record, { language: 'en' });
  assert.deepEqual(await outcome(page, 'call'), { resolved: { language: 'en' } });
  // A second reply for the same id changes nothing.
  await core.receive({ type: 'reply', id: record.id, ok: false, value: 'late' });
  assert.deepEqual(await outcome(page, 'call'), { resolved: { language: 'en' } });
  await core.emit('show-view', 'welcome');
  assert.deepEqual(await page.evaluate(() => window.heard), ['welcome']);
  assert.deepEqual(errors, []);
});

test('Shell and __shellReceive cannot be replaced by a page script', async () => {
  const { page } = await openShell();
  const result = await page.evaluate(() => {
    const before = window.Shell;
    const attempt = (change) => {
      try {
        change();
      } catch {
        // refused loudly in strict code, quietly otherwise
      }
    };
    attempt(() => (window.Shell = { invoke: () => 'hijacked' }));
    attempt(() => (window.__shellReceive = () => 'hijacked'));
    attempt(() => delete window.Shell);
    return {
      same: window.Shell === before,
      receiveKept: window.__shellReceive('{}') === undefined,
      frozen: Object.isFrozen(window.Shell),
    };
  });
  assert.deepEqual(result, { same: true, receiveKept: true, frozen: true });
});

// Presses with the mouse at the middle of an element. `clicks: 2` is a double press.
async function press(page, selector, { button = 'left', clicks = 1 } = {}) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is laid out`);
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.click(x, y, { button, clickCount: clicks });
}

test('drag region: which presses move the window or toggle maximize', async () => {
  const DRAG = 'shell:window|start_dragging';
  const MAXIMIZE = 'shell:window|internal_toggle_maximize';
  const cases = [
    { name: 'the region itself', target: '#head', invokes: [DRAG] },
    { name: 'a region inside the region', target: '#name', invokes: [DRAG] },
    { name: 'an svg drawing inside a region', target: '#nib', invokes: [DRAG] },
    { name: 'plain text inside the region', target: '#plain', invokes: [DRAG] },
    { name: 'double press', target: '#name', clicks: 2, invokes: [DRAG, MAXIMIZE] },
    { name: 'secondary button', target: '#head', button: 'right', invokes: [] },
    { name: 'middle button', target: '#head', button: 'middle', invokes: [] },
    { name: 'a button in the region', target: '#btn', invokes: [] },
    { name: 'the icon inside a button', target: '#btnIcon', invokes: [] },
    { name: 'a text field in the region', target: '#field', invokes: [] },
    { name: 'a link in the region', target: '#headLink', invokes: [] },
    { name: 'a role=button element in the region', target: '#roleBtn', invokes: [] },
    { name: 'outside any region', target: '#outside', invokes: [] },
  ];
  // The grant refuses the drag commands in this test; the page must not mind.
  const { page, core, errors } = await openShell({ '*': { reject: 'not allowed by the grant' } });
  for (const c of cases) {
    await press(page, c.target, c);
    await core.flush();
    assert.deepEqual(
      core.invokes.splice(0).map((record) => [record.cmd, record.args]),
      c.invokes.map((cmd) => [cmd, {}]),
      c.name,
    );
  }
  assert.deepEqual(errors, []);
});

test('drag region: a button inside still clicks and a text field still takes focus', async () => {
  const { page, core } = await openShell({ '*': { value: null } });
  await press(page, '#btn');
  await press(page, '#btnIcon');
  await press(page, '#field');
  const state = await page.evaluate(() => ({
    clicks: window.fixture.buttonClicks,
    focused: document.activeElement.id,
  }));
  assert.deepEqual(state, { clicks: 2, focused: 'field' });
  await page.keyboard.type('!');
  assert.equal(await page.inputValue('#field'), 'text!');
  // A press that drags leaves the focus where it was.
  await press(page, '#plain');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'field');
  await core.flush();
  assert.deepEqual(core.invoked('shell:window|start_dragging').length, 1);
});

test('links for a new window go to the opener; other clicks navigate as usual', async () => {
  // href defaults to SITE; opens is the URL the opener gets (true: the href as written), and a
  // case without it leaves the click to the page.
  const SITE = 'https://example.com/';
  const cases = [
    { name: '_blank https', href: 'https://example.com/a?b=1#c', target: '_blank', opens: true },
    { name: '_blank http', href: 'http://example.com/', target: '_blank', opens: true },
    { name: '_blank mailto', href: 'mailto:hello@example.com', target: '_blank', opens: true },
    { name: '_blank tel', href: 'tel:+15550100', target: '_blank', opens: true },
    { name: 'target in capitals', target: '_BLANK', opens: true },
    { name: 'scheme in capitals', href: 'HTTPS://Example.COM/x', target: '_blank',
      opens: 'https://example.com/x' },
    { name: 'relative link', href: 'page.html', target: '_blank',
      opens: '{origin}/fixtures/page.html' },
    { name: 'press inside the link', target: '_blank', inner: true, opens: true },
    { name: 'Control, no target', modifiers: ['Control'], opens: true },
    { name: 'Shift, no target', modifiers: ['Shift'], opens: true },
    { name: 'no target, no key' },
    { name: 'target _self', target: '_self' },
    { name: 'Meta held', target: '_blank', modifiers: ['Meta'] },
    { name: 'Alt held', target: '_blank', modifiers: ['Alt'] },
    { name: 'Control and Alt held', modifiers: ['Control', 'Alt'] },
    { name: 'middle button', target: '_blank', button: 'middle' },
    { name: 'already handled by the page', target: '_blank', handled: true },
    { name: 'ftp scheme', href: 'ftp://example.com/file', target: '_blank' },
    { name: 'file scheme', href: 'file:///etc/passwd', target: '_blank' },
    { name: 'deep-link scheme', href: 'quillbox://open', target: '_blank' },
    { name: 'data scheme', href: 'data:text/plain,hi', target: '_blank' },
    { name: 'no href', href: null, target: '_blank' },
  ].map((c) => ({ ...c, href: c.href === undefined ? SITE : c.href }));
  const { page, core, errors } = await openShell();
  const origin = env.server.origin;
  for (const c of cases) {
    await page.evaluate((c) => {
      const links = document.getElementById('links');
      links.replaceChildren();
      const link = document.createElement('a');
      link.id = 'link';
      if (c.href !== null) link.setAttribute('href', c.href);
      if (c.target !== undefined) link.target = c.target;
      if (c.handled) link.dataset.pageHandles = '';
      link.append('open ');
      const inner = document.createElement('b');
      inner.id = 'inner';
      inner.textContent = 'this';
      link.append(inner);
      links.append(link);
      window.fixture.lastClick = null;
    }, c);
    await page.click(c.inner ? '#inner' : '#link', {
      modifiers: c.modifiers ?? [],
      button: c.button ?? 'left',
    });
    await core.flush();
    const opens = c.opens === true ? c.href : c.opens;
    const expected = opens === undefined ? [] : [opens.replace('{origin}', origin)];
    assert.deepEqual(core.links.splice(0), expected, c.name);
    const lastClick = await page.evaluate(() => window.fixture.lastClick);
    const cancelled = c.opens !== undefined || Boolean(c.handled);
    assert.equal(lastClick?.defaultPrevented, cancelled, `${c.name}: cancelled`);
  }
  assert.deepEqual(core.invokes, [], 'links never go through a command');
  assert.equal(page.url(), `${origin}/fixtures/shell.html`);
  assert.deepEqual(errors, []);
});

test('shell.js runs under the program policy with no violation of its own', async () => {
  const { page, core, errors } = await env.open('/fixtures/csp.html', {
    shell: 'real',
    inject: false,
    answers: { '*': { value: 'ok' } },
  });
  // The policy is in force: the page's inline script was refused.
  assert.equal(await page.evaluate(() => window.inlineRan), undefined);
  const before = await env.violations(page);
  assert.deepEqual(before.map((v) => v.directive), ['script-src-elem']);

  const reply = await page.evaluate(async () => {
    const channel = new Shell.Channel();
    channel.onmessage = () => {};
    await Shell.listen('show-view', () => {});
    return Shell.invoke('chat', { onEvent: channel });
  });
  assert.equal(reply, 'ok');
  await core.emit('show-view', 'main');
  await press(page, '#head');
  await page.click('#link');
  await core.flush();
  assert.deepEqual(core.links, ['https://example.com/']);
  assert.equal(core.invoked('shell:window|start_dragging').length, 1);
  assert.deepEqual(await env.violations(page), before);
  assert.deepEqual(errors, []);
});
