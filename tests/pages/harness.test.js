// The page-test helpers themselves: the file server, the network fence and the fake shell.

import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';

import { deferred } from './lib/core.js';
import { pageSuite } from './lib/env.js';
import { PROGRAM_CSP, startServer } from './lib/server.js';

const env = pageSuite();

// A raw request, so that the path reaches the server exactly as written.
function request(method, rawPath) {
  const { hostname, port } = new URL(env.server.origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ method, hostname, port, path: rawPath, timeout: 5000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${rawPath} timed out`)));
    req.on('error', reject);
    req.end();
  });
}

test('the server sends files with their type and the program policy', async () => {
  const page = await request('GET', '/fixtures/shell.html');
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['content-security-policy'], PROGRAM_CSP);
  assert.match(page.body, /data-shell-drag-region/);
  const script = await request('GET', '/shell/shell.js?v=1');
  assert.equal(script.status, 200);
  assert.equal(script.headers['content-type'], 'text/javascript; charset=utf-8');
  assert.match(script.body, /window\.Shell|'Shell'/);
});

test('the server finds nothing outside its folders and answers only GET and HEAD', async () => {
  const cases = [
    ['GET', '/fixtures/missing.html', 404],
    ['GET', '/fixtures/', 404],
    ['GET', '/fixtures/../package.json', 404],
    ['GET', '/fixtures/%2e%2e/package.json', 404],
    ['GET', '/shell/..%2f..%2f..%2fCMakeLists.txt', 404],
    ['GET', '/fixtures/..%5cpackage.json', 404],
    ['GET', '/fixtures/shell.html%00.txt', 404],
    ['GET', '/fixtures/%E0%A4%A', 404],
    ['HEAD', '/fixtures/shell.html', 200],
    ['POST', '/fixtures/shell.html', 405],
  ];
  for (const [method, rawPath, status] of cases) {
    const reply = await request(method, rawPath);
    assert.equal(reply.status, status, `${method} ${rawPath}`);
    assert.equal(reply.headers['content-security-policy'], PROGRAM_CSP, `${method} ${rawPath}`);
    if (method === 'HEAD') assert.equal(reply.body, '');
  }
});

test('requests to anywhere but 127.0.0.1 are refused and recorded', async () => {
  const { page, blocked } = await env.open('/fixtures/fonts.html', { shell: 'none' });
  // The page finished loading without its web font: the policy lets the style sheet through,
  // the fence refuses it.
  assert.equal(await page.textContent('#text'), 'Quillbox');
  assert.ok(
    blocked.some((url) => url.startsWith('https://fonts.googleapis.com/css2?family=Archivo')),
    JSON.stringify(blocked),
  );
  // Under no policy at all, scripts' own requests meet the fence too.
  const open = await startServer({ csp: null });
  try {
    await page.goto(open.url('/fixtures/blank.html'));
    const outcome = await page.evaluate(async () => {
      const results = {};
      results.fetch = await fetch('https://example.com/data.json').then(
        () => 'reached',
        () => 'refused',
      );
      results.local = await fetch('/fixtures/blank.html').then((r) => r.status);
      results.socket = await new Promise((resolve) => {
        const socket = new WebSocket('wss://example.com/socket');
        socket.onopen = () => resolve('reached');
        socket.onclose = () => resolve('refused');
      });
      return results;
    });
    assert.deepEqual(outcome, { fetch: 'refused', local: 200, socket: 'refused' });
  } finally {
    await open.close();
  }
  assert.ok(blocked.includes('https://example.com/data.json'), JSON.stringify(blocked));
  assert.ok(blocked.includes('wss://example.com/socket'), JSON.stringify(blocked));
  assert.ok(blocked.every((url) => !url.startsWith('http://127.0.0.1')));
});

test('fake shell: invokes are recorded and answered from the script', async () => {
  const answers = {
    get_settings: { value: { language: 'de', showBubble: true } },
    save_prefs: { reject: 'could not save the settings' },
    get_account: async () => {
      throw { code: 'unauthorized', message: 'Sign in again' };
    },
    copy_text: (args) => `copied ${args.text.length}`,
    open_url: () => {
      throw new Error('no browser');
    },
  };
  const { page, core } = await env.open('/fixtures/blank.html', { answers });
  const results = await page.evaluate(async () => {
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return {
      settings: await settle(Shell.invoke('get_settings')),
      save: await settle(Shell.invoke('save_prefs', { prefs: { theme: 'ink' } })),
      account: await settle(Shell.invoke('get_account')),
      copy: await settle(Shell.invoke('copy_text', { text: 'héllo' })),
      open: await settle(Shell.invoke('open_url', { url: 'https://example.com/' })),
      unscripted: await settle(Shell.invoke('hide_chat')),
    };
  });
  assert.deepEqual(results, {
    settings: { value: { language: 'de', showBubble: true } },
    save: { error: 'could not save the settings' },
    account: { error: { code: 'unauthorized', message: 'Sign in again' } },
    copy: { value: 'copied 5' },
    open: { error: 'no browser' },
    unscripted: { error: 'no answer scripted for "hide_chat"' },
  });
  assert.deepEqual(
    core.invokes.map(({ cmd, args }) => [cmd, args]),
    [
      ['get_settings', {}],
      ['save_prefs', { prefs: { theme: 'ink' } }],
      ['get_account', {}],
      ['copy_text', { text: 'héllo' }],
      ['open_url', { url: 'https://example.com/' }],
      ['hide_chat', {}],
    ],
  );
});

test('fake shell: a held answer streams channel messages before the invoke ends', async () => {
  const finished = deferred();
  const answers = {
    chat: async (args, { send }) => {
      await send(args.onEvent, { type: 'delta', text: 'Hel' });
      await send(args.onEvent, { type: 'delta', text: 'lo' });
      await finished.promise;
      await send(args.onEvent, { type: 'done' });
      return null;
    },
  };
  const { page, core } = await env.open('/fixtures/blank.html', { answers });
  await page.evaluate(() => {
    window.log = [];
    const channel = new Shell.Channel();
    channel.onmessage = (message) => window.log.push(message);
    Shell.invoke('chat', { messages: [{ role: 'user', content: 'Hi' }], onEvent: channel }).then(
      (value) => window.log.push({ resolved: value }),
    );
  });
  const record = await core.waitForInvoke('chat');
  assert.match(record.args.onEvent, /^__CHANNEL__:\d+$/);
  await page.waitForFunction(() => window.log.length === 2);
  assert.equal(record.reply, undefined, 'still streaming');
  finished.resolve();
  await page.waitForFunction(() => window.log.length === 4);
  assert.deepEqual(await page.evaluate(() => window.log), [
    { type: 'delta', text: 'Hel' },
    { type: 'delta', text: 'lo' },
    { type: 'done' },
    { resolved: null },
  ]);
});

test('fake shell: the test waits for a listener, emits to it and sees it unlisten', async () => {
  const { page, core } = await env.open('/fixtures/blank.html', {
    answers: { hide_chat: { hold: true } },
  });
  await page.evaluate(() => {
    window.heard = [];
    setTimeout(async () => {
      window.stop = await Shell.listen('show-view', (event) => window.heard.push(event));
    }, 50);
  });
  await core.waitForListener('show-view');
  await core.emit('show-view', 'settings');
  assert.deepEqual(await page.evaluate(() => window.heard), [
    { event: 'show-view', payload: 'settings' },
  ]);
  await page.evaluate(() => window.stop());
  await core.flush();
  assert.equal(core.listeners.get('show-view'), 0);

  // A held invoke stays open until the test answers it.
  await page.evaluate(() => {
    window.hidden = 'pending';
    Shell.invoke('hide_chat').then((value) => (window.hidden = value));
  });
  const record = await core.waitForInvoke('hide_chat');
  await core.flush();
  assert.equal(await page.evaluate(() => window.hidden), 'pending');
  await core.resolve(record, 'hidden');
  assert.equal(await page.evaluate(() => window.hidden), 'hidden');
  await assert.rejects(core.resolve(record, 'twice'), /already answered/);
});

test('a wait for an invoke that never comes fails with what was invoked', async () => {
  const { page, core } = await env.open('/fixtures/blank.html', { answers: { '*': { value: 1 } } });
  await page.evaluate(() => Shell.invoke('get_settings'));
  await assert.rejects(
    core.waitForInvoke('open_from_bubble', { timeout: 200 }),
    /open_from_bubble.*\["get_settings"\]/,
  );
  assert.throws(() => core.answer('chat', { value: 1, reject: 2 }), /answer for "chat"/);
});
