// The page-test environment: Debian's Chromium, headless, driven through playwright-core, with
// pages served by lib/server.js and no way out to any address but 127.0.0.1.
//
//   const env = pageSuite();              // in a test file: starts and stops server and browser
//   const { page, core, errors } = await env.open('/chat.html', { shell: 'fake', answers });

import fs from 'node:fs';
import { before, after, afterEach } from 'node:test';

import { PageCore } from './core.js';
import { startServer } from './server.js';

export const CHROMIUM = '/usr/bin/chromium';

let playwright;
try {
  playwright = await import('playwright-core');
} catch {
  throw new Error('playwright-core is not installed: run npm ci in tests/pages');
}

// Flags of every launch. Playwright gives the browser a fresh --user-data-dir in the temporary
// folder and removes it when the browser closes. The proxy is a dead address on the loopback
// (loopback itself is never proxied): a request that escapes the routes below fails at once.
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--proxy-server=http://127.0.0.1:9',
];

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: run scripts/install-deps.sh`);
  }
  return playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: 30000,
  });
}

function isLocal(url) {
  try {
    return new URL(url).hostname === '127.0.0.1';
  } catch {
    return false;
  }
}

// A new browser context whose requests to anything but 127.0.0.1 are refused at once; each
// refused URL is pushed onto `blocked`.
export async function newContext(browser, blocked = []) {
  const context = await browser.newContext();
  context.setDefaultTimeout(10000);
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (isLocal(url)) return route.continue();
    blocked.push(url);
    return route.abort('blockedbyclient');
  });
  await context.routeWebSocket(/.*/, (ws) => {
    if (isLocal(ws.url())) {
      ws.connectToServer();
    } else {
      blocked.push(ws.url());
      ws.close();
    }
  });
  return context;
}

// Records content security policy violations in the page, for `env.violations(page)`.
const VIOLATION_RECORDER = `
window.__pageTestViolations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__pageTestViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});`;

// Registers the hooks of one test file: a server and a browser for the file, a fresh context
// for each page, closed after each test. Returns the environment.
export function pageSuite({ mounts, csp } = {}) {
  // Starting a context and its renderer is the slow part of a test, so the next one is made
  // (and has loaded a first page of the server) while the current test runs.
  const SPARES = 1;
  const spares = [];
  const prepare = async () => {
    const blocked = [];
    const context = await newContext(env.browser, blocked);
    const page = await context.newPage();
    await PageCore.bind(page);
    await page.addInitScript({ content: VIOLATION_RECORDER });
    // A first page of the server's origin, so that the test's page opens in a running renderer.
    await page.goto(env.server.url('/fixtures/blank.html'));
    // A browser that has just started may report itself offline until it has looked at the
    // network (seen on a loaded machine); the panel would then start offline. Give it a moment.
    await page.waitForFunction(() => navigator.onLine === true, null, { timeout: 5000 })
      .catch(() => {});
    return { context, page, blocked };
  };
  const takeSpare = () => {
    while (spares.length < SPARES + 1) {
      const spare = prepare();
      spare.catch(() => {});  // a failure shows when the spare is taken
      spares.push(spare);
    }
    return spares.shift();
  };

  const env = {
    server: null,
    browser: null,
    contexts: [],

    // Opens `pagePath` (a path on the server) in a new context. Options:
    //   shell    "fake" (default), "real" (shell.js over a fake transport) or "none"
    //   answers  the core's script, see lib/core.js (ignored with "none")
    //   inject   false: with "real", install the transport only; the page loads shell.js
    //   before   async (page) => …, run before navigating (extra init scripts, bindings)
    // Resolves with {page, core, errors, blocked, context}: `errors` collects the page's
    // uncaught exceptions and unhandled rejections, `blocked` the refused outside requests.
    async open(pagePath, { shell = 'fake', answers = {}, inject = true, before: setUp } = {}) {
      const { context, page, blocked } = await takeSpare();
      env.contexts.push(context);
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      const core =
        shell === 'none' ? null : await PageCore.attach(page, { shell, answers, inject });
      if (setUp) await setUp(page);
      await page.goto(env.server.url(pagePath));
      return { page, core, errors, blocked, context };
    },

    // The policy violations the page has seen so far: [{directive, blocked}].
    violations(page) {
      return page.evaluate(() => window.__pageTestViolations);
    },
  };

  before(async () => {
    env.server = await startServer({ mounts, csp });
    env.browser = await launchBrowser();
  });
  afterEach(async () => {
    const contexts = env.contexts.splice(0);
    await Promise.all(contexts.map((context) => context.close()));
  });
  after(async () => {
    const left = spares.splice(0);
    const close = (spare) => spare.then(({ context }) => context.close()).catch(() => {});
    await Promise.all(left.map(close));
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}
