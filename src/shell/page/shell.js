// The shell's page interface. The backend installs this script in every page, before the page's
// own scripts. It defines `window.Shell` on top of the backend's transport and speaks the JSON
// messages of docs/page-bridge.md:
//
//   Shell.invoke(command, args = {})  a Promise of the reply, rejected with the error value
//   new Shell.Channel()               set `onmessage`, then pass it inside the args of an invoke
//   Shell.listen(event, handler)      a Promise of an unlisten function; the handler receives
//                                     {event, payload}
//
// It also runs two behaviours of the shell itself: elements carrying `data-shell-drag-region`
// move the window, and links meant for a new window go to the system's opener.
//
// Plain ES2020 with no eval, no inline code and no dependencies, so it runs under the pages'
// content security policy. Inbound text that is not a well-formed message is ignored.
(() => {
  'use strict';

  if (window.Shell !== undefined) return;  // already installed in this page

  const CHANNEL_PREFIX = '__CHANNEL__:';
  const DRAG_ATTRIBUTE = 'data-shell-drag-region';
  const OPENER_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

  // Elements that handle a press themselves; a press on one of them (or inside one) never drags,
  // even inside a drag region. Script-made controls should carry a role or a tabindex.
  const INTERACTIVE = [
    'a[href]', 'area[href]', 'button', 'input', 'select', 'textarea', 'label', 'summary', 'option',
    'iframe', 'audio[controls]', 'video[controls]',
    '[contenteditable]:not([contenteditable="false"])', '[tabindex]', '[onclick]',
    '[role="button"]', '[role="link"]', '[role="checkbox"]', '[role="radio"]', '[role="switch"]',
    '[role="tab"]', '[role="menuitem"]', '[role="option"]', '[role="slider"]', '[role="textbox"]',
  ].join(', ');

  let nextCallId = 1;
  let nextChannelId = 1;
  const pendingCalls = new Map();  // call id → {resolve, reject}
  const channels = new Map();      // channel id → {channel, next, held}
  const listeners = new Map();     // event name → Set of {handler}

  // Hands one message text to the backend.
  function post(text) {
    const transport = window.__shellTransport;
    if (transport !== undefined && transport !== null) {
      transport.post(text);
      return;
    }
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.shell) throw new Error('the shell transport is not available');
    handlers.shell.postMessage(text);
  }

  // Lets an exception of a page callback surface without breaking the delivery loop.
  function report(error) {
    setTimeout(() => {
      throw error;
    });
  }

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      if (typeof command !== 'string' || command === '') {
        reject('invalid command name');
        return;
      }
      if (args === null || typeof args !== 'object' || Array.isArray(args)) {
        reject(`arguments of ${command} must be an object`);
        return;
      }
      const id = nextCallId++;
      let text;
      try {
        text = JSON.stringify({type: 'invoke', id, cmd: command, args});
      } catch (error) {
        reject(`arguments of ${command} cannot be sent: ${error.message}`);
        return;
      }
      pendingCalls.set(id, {resolve, reject});
      try {
        post(text);
      } catch (error) {
        pendingCalls.delete(id);
        reject(`${command} could not be sent: ${error.message}`);
      }
    });
  }

  // A per-call message channel. Its messages are delivered to `onmessage` in the order the core
  // sent them, each once.
  class Channel {
    constructor() {
      const id = nextChannelId++;
      Object.defineProperty(this, 'id', {value: id, enumerable: true});
      this.onmessage = null;
      channels.set(id, {channel: this, next: 0, held: new Map()});
    }

    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || event === '') return Promise.reject('invalid event name');
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    let registered = listeners.get(event);
    if (!registered) {
      registered = new Set();
      listeners.set(event, registered);
    }
    const entry = {handler};
    registered.add(entry);
    const unlisten = () => {
      const current = listeners.get(event);
      if (current && current.delete(entry) && current.size === 0) listeners.delete(event);
    };
    return Promise.resolve(unlisten);
  }

  function receiveReply(message) {
    const call = pendingCalls.get(message.id);
    if (!call || typeof message.ok !== 'boolean') return;
    pendingCalls.delete(message.id);
    const value = message.value === undefined ? null : message.value;
    if (message.ok) {
      call.resolve(value);
    } else {
      call.reject(value);
    }
  }

  function receiveEvent(message) {
    if (typeof message.event !== 'string') return;
    const registered = listeners.get(message.event);
    if (!registered) return;
    const payload = message.payload === undefined ? null : message.payload;
    for (const entry of Array.from(registered)) {
      if (!registered.has(entry)) continue;  // removed by an earlier handler of this event
      try {
        entry.handler({event: message.event, payload});
      } catch (error) {
        report(error);
      }
    }
  }

  // Holds a message that arrives before its predecessors and drops one whose index was seen.
  function receiveChannelMessage(message) {
    const state = channels.get(message.id);
    const index = message.index;
    if (!state || !Number.isSafeInteger(index) || !('message' in message)) return;
    if (index < state.next || state.held.has(index)) return;
    state.held.set(index, message.message);
    while (state.held.has(state.next)) {
      const next = state.held.get(state.next);
      state.held.delete(state.next);
      state.next += 1;
      const handler = state.channel.onmessage;
      if (typeof handler !== 'function') continue;
      try {
        handler.call(state.channel, next);
      } catch (error) {
        report(error);
      }
    }
  }

  // Called by the backend with one message text.
  function receive(text) {
    if (typeof text !== 'string') return;
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    switch (message.type) {
      case 'reply':
        receiveReply(message);
        break;
      case 'event':
        receiveEvent(message);
        break;
      case 'channel':
        receiveChannelMessage(message);
        break;
      default:
        break;
    }
  }

  // The drag region an element belongs to, or null when the element is outside any region or
  // inside an interactive element that sits in the region.
  function dragRegionOf(target) {
    for (let element = target; element instanceof Element; element = element.parentElement) {
      if (element.hasAttribute(DRAG_ATTRIBUTE)) return element;
      if (element.matches(INTERACTIVE) || typeof element.onclick === 'function') return null;
    }
    return null;
  }

  function onMouseDown(event) {
    if (event.button !== 0 || !dragRegionOf(event.target)) return;
    event.preventDefault();  // no text selection or focus change from a press that moves the window
    const command = event.detail === 2 ? 'shell:window|internal_toggle_maximize'
                                       : 'shell:window|start_dragging';
    invoke(command).catch(() => {});  // refused by the window grant: the window just stays put
  }

  // A primary click, without Meta or Alt, on a link for a new window (target "_blank", or clicked
  // with Control or Shift) goes to the system's opener instead of navigating the page, when the
  // page has not handled the click and the link's scheme is one the opener takes.
  function onClick(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const target = event.target;
    const link = target instanceof Element ? target.closest('a[href], area[href]') : null;
    if (!(link instanceof HTMLAnchorElement || link instanceof HTMLAreaElement)) return;
    if (link.target.toLowerCase() !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (!OPENER_SCHEMES.has(url.protocol)) return;
    event.preventDefault();
    try {
      post(JSON.stringify({type: 'open-link', url: url.href}));
    } catch (error) {
      report(error);
    }
  }

  window.addEventListener('mousedown', onMouseDown);
  window.addEventListener('click', onClick);

  // Tells the backend that the page's document is parsed and its scripts have run, so the
  // listeners they set up exist: the backend holds the messages for the page until then.
  function reportReady() {
    try {
      post(JSON.stringify({type: 'ready'}));
    } catch (error) {
      report(error);
    }
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', reportReady, {once: true});
  } else {
    reportReady();
  }

  const Shell = Object.freeze({invoke, Channel, listen});
  Object.defineProperty(window, 'Shell', {value: Shell, enumerable: true});
  Object.defineProperty(window, '__shellReceive', {value: receive});
})();
