// A stand-in for the shell's page interface, injected into a page under test before its own
// scripts. It offers the same `window.Shell` surface as src/shell/page/shell.js and speaks the
// same bridge messages, but hands them straight to the test process (the binding
// `__pageTestPost`) and also reports every listen and unlisten, so a test can wait until the
// page listens before it emits. It has no drag region and no link handling, and it delivers
// channel messages as they come: the test sends them in order.
(() => {
  'use strict';

  const post = (message) => window.__pageTestPost(JSON.stringify(message));
  let nextCallId = 1;
  let nextChannelId = 1;
  const pendingCalls = new Map();
  const channels = new Map();
  const listeners = new Map();

  class Channel {
    constructor() {
      const id = nextChannelId++;
      Object.defineProperty(this, 'id', { value: id, enumerable: true });
      this.onmessage = null;
      channels.set(id, this);
    }

    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      const text = JSON.stringify({ type: 'invoke', id, cmd, args });
      pendingCalls.set(id, { resolve, reject });
      window.__pageTestPost(text);
    });
  }

  function listen(event, handler) {
    let registered = listeners.get(event);
    if (!registered) {
      registered = new Set();
      listeners.set(event, registered);
    }
    const entry = { handler };
    registered.add(entry);
    post({ type: 'listen', event });
    return Promise.resolve(() => {
      if (registered.delete(entry)) post({ type: 'unlisten', event });
    });
  }

  function receive(text) {
    const message = JSON.parse(text);
    if (message.type === 'reply') {
      const call = pendingCalls.get(message.id);
      if (!call) return;
      pendingCalls.delete(message.id);
      (message.ok ? call.resolve : call.reject)(message.value);
    } else if (message.type === 'event') {
      for (const entry of Array.from(listeners.get(message.event) ?? [])) {
        entry.handler({ event: message.event, payload: message.payload });
      }
    } else if (message.type === 'channel') {
      const channel = channels.get(message.id);
      if (channel && typeof channel.onmessage === 'function') channel.onmessage(message.message);
    }
  }

  window.Shell = { invoke, Channel, listen };
  window.__shellReceive = receive;
})();
