// The test's side of the page bridge: a scripted stand-in for the core. It receives what a page
// sends (invokes, opened links, listener changes), answers invokes from a script, emits events
// and streams channel messages, all in the messages of docs/page-bridge.md.
//
// The page side is either the fake shell (lib/fake-shell.js) or the real shell.js over a fake
// transport; both post through the binding `__pageTestPost`, and both receive through
// `window.__shellReceive`.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { SHELL_JS } from './server.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_SHELL_SOURCE = fs.readFileSync(path.join(here, 'fake-shell.js'), 'utf8');
const TRANSPORT_SOURCE =
  'window.__shellTransport = { post: (text) => window.__pageTestPost(text) };\n';

const CHANNEL_PREFIX = '__CHANNEL__:';
const DEFAULT_WAIT_MS = 5000;

// A function answer runs in the test process with the invoke's arguments and a context; it
// resolves the invoke with what it returns and rejects it with what it throws (an Error rejects
// with its message text).
function checkAnswer(cmd, answer) {
  if (typeof answer === 'function') return answer;
  const ok =
    answer !== null &&
    typeof answer === 'object' &&
    ['value', 'reject', 'hold'].filter((key) => key in answer).length === 1;
  if (!ok) {
    throw new TypeError(
      `answer for "${cmd}" must be a function, {value}, {reject} or {hold: true}`,
    );
  }
  return answer;
}

// The numeric id of a channel from its reference ("__CHANNEL__:3", as it appears in invoke
// arguments) or from the number itself.
export function channelId(ref) {
  if (Number.isSafeInteger(ref)) return ref;
  if (typeof ref === 'string' && ref.startsWith(CHANNEL_PREFIX)) {
    const id = Number(ref.slice(CHANNEL_PREFIX.length));
    if (Number.isSafeInteger(id)) return id;
  }
  throw new TypeError(`not a channel reference: ${JSON.stringify(ref)}`);
}

// A promise with its resolve and reject at hand, for answers the test finishes later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Page → core attached to it, for the binding, which outlives a core when a page is reused.
const attached = new WeakMap();

export class PageCore {
  // Installs the binding through which the page side posts to the core attached to the page.
  // attach() does it when it has not been done; a page prepared in advance may have it early.
  static async bind(page) {
    if (attached.has(page)) return;
    attached.set(page, null);
    const post = (_source, text) => attached.get(page)?.#onPost(text);
    await page.exposeBinding('__pageTestPost', post);
  }

  // Attaches to a page before it navigates. `shell` is "fake" (lib/fake-shell.js) or "real"
  // (src/shell/page/shell.js over a transport that posts to this core); with `inject: false`
  // only the transport is installed and the page is expected to load shell.js itself.
  static async attach(page, { shell = 'fake', answers = {}, inject = true } = {}) {
    if (shell !== 'fake' && shell !== 'real') throw new TypeError(`unknown shell "${shell}"`);
    if (attached.get(page)) throw new Error('the page already has a core');
    const core = new PageCore(page, shell, answers);
    await PageCore.bind(page);
    attached.set(page, core);
    if (shell === 'fake') {
      await page.addInitScript({ content: FAKE_SHELL_SOURCE });
    } else {
      const shellSource = inject ? fs.readFileSync(SHELL_JS, 'utf8') : '';
      await page.addInitScript({ content: TRANSPORT_SOURCE + shellSource });
    }
    return core;
  }

  constructor(page, shell, answers) {
    this.page = page;
    this.shell = shell;
    this.invokes = [];  // {id, cmd, args, reply}; reply is {ok, value} once answered
    this.links = [];  // URLs of "open-link" messages (real shell only)
    this.listeners = new Map();  // event → number of live listeners (fake shell only)
    this.unexpected = [];  // texts that were not a bridge message this core knows
    this.answers = {};
    for (const [cmd, answer] of Object.entries(answers)) this.answer(cmd, answer);
  }

  #waiters = new Set();  // checks run after each message from the page
  #nextIndex = new Map();  // channel id → index of its next message
  #flushes = new Map();  // flush number → resolve
  #nextFlush = 1;

  // Sets (or, with undefined, removes) the answer for a command. "*" answers every command
  // that has no answer of its own; a command with no answer is rejected with a text that
  // names it.
  answer(cmd, answer) {
    if (answer === undefined) {
      delete this.answers[cmd];
    } else {
      this.answers[cmd] = checkAnswer(cmd, answer);
    }
  }

  // The recorded invokes of one command, in the order the page made them.
  invoked(cmd) {
    return this.invokes.filter((record) => record.cmd === cmd);
  }

  // Resolves with the `count`-th invoke of `cmd` once the page has made it.
  waitForInvoke(cmd, { count = 1, timeout = DEFAULT_WAIT_MS } = {}) {
    return this.#waitFor(
      () => this.invoked(cmd)[count - 1],
      timeout,
      () =>
        `invoke #${count} of "${cmd}"; invoked so far: ` +
        JSON.stringify(this.invokes.map((record) => record.cmd)),
    );
  }

  // Resolves once the page listens to `event` (fake shell only: shell.js tells the core
  // nothing about listeners).
  waitForListener(event, { timeout = DEFAULT_WAIT_MS } = {}) {
    if (this.shell !== 'fake') throw new Error('only the fake shell reports its listeners');
    return this.#waitFor(
      () => (this.listeners.get(event) ?? 0) > 0,
      timeout,
      () => `a listener for "${event}"; listeners: ${JSON.stringify([...this.listeners])}`,
    );
  }

  // Resolves once everything the page posted before this call has reached the core.
  async flush() {
    const id = this.#nextFlush++;
    const arrived = new Promise((resolve) => this.#flushes.set(id, resolve));
    const post = (n) => window.__pageTestPost(JSON.stringify({ type: '__flush', n }));
    await this.page.evaluate(post, id);
    await arrived;
  }

  // Hands one inbound message to the page: an object is written as JSON, a string goes as it is.
  async receive(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    await this.page.evaluate((t) => window.__shellReceive(t), text);
  }

  async resolve(record, value = null) {
    await this.#reply(record, true, value);
  }

  async reject(record, value) {
    await this.#reply(record, false, value);
  }

  async emit(event, payload = null) {
    await this.receive({ type: 'event', event, payload });
  }

  // Sends the next message on a channel (indices count from 0 per channel); `index` overrides
  // the count for a test of ordering.
  async send(ref, message, { index } = {}) {
    const id = channelId(ref);
    const next = this.#nextIndex.get(id) ?? 0;
    const used = index ?? next;
    this.#nextIndex.set(id, Math.max(next, used + 1));
    await this.receive({ type: 'channel', id, index: used, message });
  }

  async #reply(record, ok, value) {
    if (record.reply) throw new Error(`invoke ${record.id} ("${record.cmd}") was already answered`);
    record.reply = { ok, value: value === undefined ? null : value };
    await this.receive({ type: 'reply', id: record.id, ...record.reply });
  }

  #onPost(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = null;
    }
    switch (message?.type) {
      case 'invoke': {
        const record = { id: message.id, cmd: message.cmd, args: message.args };
        this.invokes.push(record);
        this.#answerInvoke(record);
        break;
      }
      case 'open-link':
        this.links.push(message.url);
        break;
      case 'listen':
        this.listeners.set(message.event, (this.listeners.get(message.event) ?? 0) + 1);
        break;
      case 'unlisten':
        this.listeners.set(message.event, (this.listeners.get(message.event) ?? 1) - 1);
        break;
      case '__flush':
        this.#flushes.get(message.n)?.();
        this.#flushes.delete(message.n);
        break;
      default:
        this.unexpected.push(text);
    }
    for (const waiter of this.#waiters) waiter();
  }

  async #answerInvoke(record) {
    const answer = this.answers[record.cmd] ?? this.answers['*'];
    if (answer?.hold) return;  // answered by the test through resolve() or reject()
    let ok = true;
    let value;
    if (answer === undefined) {
      ok = false;
      value = `no answer scripted for "${record.cmd}"`;
    } else if (typeof answer === 'function') {
      try {
        value = await answer(record.args, { core: this, record, send: this.send.bind(this) });
      } catch (error) {
        ok = false;
        value = error instanceof Error ? error.message : error;
      }
    } else if ('value' in answer) {
      value = answer.value;
    } else {
      ok = false;
      value = answer.reject;
    }
    try {
      if (!record.reply) await this.#reply(record, ok, value);
    } catch {
      // The page navigated or closed before the answer came: nobody is waiting for it.
    }
  }

  #waitFor(check, timeout, describe) {
    return new Promise((resolve, reject) => {
      const waiter = () => {
        const result = check();
        if (result === undefined || result === false) return;
        this.#waiters.delete(waiter);
        clearTimeout(timer);
        resolve(result);
      };
      const timer = setTimeout(() => {
        this.#waiters.delete(waiter);
        reject(new Error(`timed out after ${timeout} ms waiting for ${describe()}`));
      }, timeout);
      this.#waiters.add(waiter);
      waiter();
    });
  }
}
