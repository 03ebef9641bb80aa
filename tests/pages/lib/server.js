// A small static file server on 127.0.0.1 for the page tests. Pages load from a real origin, so
// the program's content security policy can be sent with them exactly as the shell sends it.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const PAGES_DIR = path.resolve(here, '..');
export const REPO_DIR = path.resolve(PAGES_DIR, '..', '..');
export const UI_DIR = path.join(REPO_DIR, 'ui');
export const FIXTURES_DIR = path.join(PAGES_DIR, 'fixtures');
export const SHELL_PAGE_DIR = path.join(REPO_DIR, 'src', 'shell', 'page');
export const SHELL_JS = path.join(SHELL_PAGE_DIR, 'shell.js');

// The policy the shell serves every page with.
export const PROGRAM_CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; " +
  "font-src 'self' https://fonts.gstatic.com; img-src 'self' data:";

// URL prefix → folder. The longest matching prefix wins.
export const DEFAULT_MOUNTS = {
  '/': UI_DIR,
  '/fixtures/': FIXTURES_DIR,
  '/shell/': SHELL_PAGE_DIR,
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Maps a request path to a file inside one of the mounted folders, or null. A path that
// leaves its folder (through "..", encoded or not) maps to nothing.
function resolveFile(mounts, requestPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(requestPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0') || decoded.includes('\\')) return null;
  const prefixes = Object.keys(mounts).sort((a, b) => b.length - a.length);
  const prefix = prefixes.find((p) => decoded.startsWith(p));
  if (prefix === undefined) return null;
  const root = path.resolve(mounts[prefix]);
  const file = path.resolve(root, '.' + path.posix.sep + decoded.slice(prefix.length));
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  return file;
}

// Starts the server. `mounts` maps URL prefixes to folders; `csp` is the policy sent with every
// response (null sends none). Resolves with {origin, url(path), close()}.
export async function startServer({ mounts = DEFAULT_MOUNTS, csp = PROGRAM_CSP } = {}) {
  const server = http.createServer(async (req, res) => {
    const headers = { 'Cache-Control': 'no-store' };
    if (csp !== null) headers['Content-Security-Policy'] = csp;
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { ...headers, Allow: 'GET, HEAD' }).end();
      return;
    }
    const requestPath = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = resolveFile(mounts, requestPath);
    let body = null;
    if (file !== null) {
      try {
        if ((await fs.stat(file)).isFile()) body = await fs.readFile(file);
      } catch {
        body = null;
      }
    }
    if (body === null) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(req.method === 'HEAD' ? undefined : 'not found\n');
      return;
    }
    const type = TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
    res.writeHead(200, { ...headers, 'Content-Type': type, 'Content-Length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: (p) => new URL(p, origin + '/').href,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
