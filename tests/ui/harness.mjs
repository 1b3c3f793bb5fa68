// Shared set-up for the page tests: the page assembled the way the launcher assembles it,
// a headless Chromium, and a scripted window.pywebview.api that records every call.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bundlePageScript } from '../../ui/bundle.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
const buildDir = process.env.TAVRIN_BUILD_DIR || path.join(sourceDir, 'build-ui');
export const screenshotDir = process.env.TAVRIN_UI_SCREENSHOTS || path.join(buildDir, 'ui-screenshots');

const UNRESERVED = /[A-Za-z0-9\-._~]/;

export function percentEncode(bytes) {
  let out = '';
  for (const byte of bytes) {
    const ch = String.fromCharCode(byte);
    out += byte < 0x80 && UNRESERVED.test(ch) ? ch : '%' + byte.toString(16).padStart(2, '0');
  }
  return out;
}

function insertBefore(page, marker, block) {
  if (page.length < 7) return page;
  const at = page.indexOf(marker);
  return at === -1 ? page : Buffer.concat([page.subarray(0, at), block, page.subarray(at)]);
}

// The page's own tags that load the two inlined files (see withoutFileReferences in
// src/app/page_assembly.h).
const FILE_REFERENCES = /<link\b[^>]*\bhref\s*=\s*["']?styles\.css(\?[^"'\s>]*)?["']?[^>]*>[ \t]*\r?\n?|<script\b[^>]*\bsrc\s*=\s*["']?script\.js(\?[^"'\s>]*)?["']?[^>]*>\s*<\/script\s*>[ \t]*\r?\n?/gi;

// The page script as the build bundles it from ui/src/.
export function pageScript() {
  return bundlePageScript();
}

// The same steps as the launcher: drop the file references, inline the style sheet before the
// first </head>, the script (bundled from ui/src/, as the build does) before the first </body>,
// then percent-encode every byte outside the unreserved set.
export function assembleFromSources() {
  const read = (name) => fs.readFileSync(path.join(sourceDir, 'ui', name));
  let page = Buffer.from(read('index.html').toString('latin1').replace(FILE_REFERENCES, ''), 'latin1');
  page = insertBefore(page, Buffer.from('</head>'), Buffer.concat([Buffer.from('<style>'), read('styles.css'), Buffer.from('</style>')]));
  page = insertBefore(page, Buffer.from('</body>'), Buffer.concat([Buffer.from('<script>'), pageScript(), Buffer.from('</script>')]));
  return 'data:text/html;charset=utf-8,' + percentEncode(page);
}

let cachedUrl = null;

// Prefers the launcher's own assembly (tavrin-page-dump) when the build has it.
export function pageDataUrl() {
  if (cachedUrl) return cachedUrl;
  const dump = path.join(buildDir, 'bin', 'tavrin-page-dump');
  if (fs.existsSync(dump)) {
    const out = execFileSync(dump, { maxBuffer: 64 * 1024 * 1024 }).toString().trim();
    if (out.startsWith('data:text/html;charset=utf-8,')) {
      cachedUrl = out;
      return cachedUrl;
    }
  }
  cachedUrl = assembleFromSources();
  return cachedUrl;
}

export function pageHtml() {
  const url = pageDataUrl();
  return Buffer.from(decodeURIComponent(url.slice(url.indexOf(',') + 1)), 'utf8');
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export const API_NAMES = [
  'ui_ready', 'start_update', 'get_system_info', 'minimize_window', 'close_window', 'open_url',
  'open_directory', 'get_config', 'save_config', 'is_bot_running', 'launch_app',
  'bring_bot_to_foreground', 'get_launcher_version', 'get_available_versions',
  'set_active_application', 'fetch_available_versions', 'set_channel', 'verify_admin_password',
  'check_app_running', 'check_app_installed', 'begin_drag', 'get_window_rect', 'move_window', 'end_drag',
  'load_page_state', 'save_page_state', 'cancel_update', 'verify_installation', 'repair_installation',
  'get_launcher_update', 'check_launcher_update', 'apply_launcher_update',
];

// Replies of a healthy native side; tests override single entries.
export const DEFAULT_ANSWERS = {
  ui_ready: { success: true, buffer_flushed: 0 },
  fetch_available_versions: {
    success: true,
    versions: {
      stable: { available: true, version: '1.4.2', requires_admin_password: false },
      beta: { available: true, version: '1.5.0-beta.3', requires_admin_password: true },
    },
  },
  get_system_info: { success: true, version: '1.4.1', build: '2025.03.02', os: 'linux' },
  check_app_running: { running: false },
  set_active_application: { success: true },
  set_channel: { success: true },
  verify_admin_password: { success: true },
  start_update: { started: true },
  launch_app: { success: true, message: 'Application launched successfully' },
  minimize_window: { success: true },
  close_window: { success: true },
  open_url: { success: true },
  begin_drag: { success: true },
  end_drag: { success: true },
  get_window_rect: { success: true, left: 100, top: 50, right: 1000, bottom: 950 },
  move_window: { success: true },
  load_page_state: { success: true, state: {} },
  save_page_state: { success: true },
  cancel_update: { success: true },
  verify_installation: { started: true },
  repair_installation: { started: true },
  get_launcher_update: { state: 'none', running: '1.0.0' },
  apply_launcher_update: { state: 'restarting', version: '1.0.1' },
};

// Runs in the page before its own script. Each answer is a reply object, {reject: true} for a
// failed call (rejects with {} like the bridge), {pending: true} for a call never answered,
// or {sequence: [...]} for answers given in turn (the last one repeats).
// `ready` says when the bridge is there: 'at-start' (as the launcher's bridge script does it),
// 'event-before-dom-ready' (there at start, and "pywebviewready" fires after the page's script
// ran but before DOMContentLoaded), or 'late' (window.pywebview without its api until the
// window's load event, which then fills it in and fires "pywebviewready").
function installScriptedApi({ names, answers, clipboard, storage, ready }) {
  window.__calls = [];
  window.__answers = answers;
  window.__copied = [];
  const api = {};
  for (const name of names) {
    api[name] = function (params) {
      window.__calls.push({ name, params: params === undefined ? null : JSON.parse(JSON.stringify(params)), t: performance.now() });
      let answer = window.__answers[name];
      if (answer && answer.sequence) {
        answer = answer.sequence.length > 1 ? answer.sequence.shift() : answer.sequence[0];
      }
      if (answer === undefined) return Promise.resolve({ error: 'Unknown method: ' + name });
      if (answer && answer.reject) return Promise.reject({});
      if (answer && answer.pending) return new Promise(() => {});
      return Promise.resolve(JSON.parse(JSON.stringify(answer)));
    };
  }
  const announce = () => window.dispatchEvent(new Event('pywebviewready'));
  if (ready === 'late') {
    window.pywebview = { _promises: {}, _promiseId: 0 };
    window.addEventListener('load', () => { window.pywebview.api = api; announce(); });
  } else {
    window.pywebview = { api, _promises: {}, _promiseId: 0 };
  }
  if (ready === 'event-before-dom-ready') {
    document.addEventListener('readystatechange', () => { if (document.readyState === 'interactive') announce(); });
  }
  if (clipboard) {
    const writeText = clipboard === 'refuse'
      ? () => Promise.reject(new Error('denied'))
      : (text) => { window.__copied.push(text); return Promise.resolve(); };
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    if (clipboard === 'refuse') document.execCommand = () => false;
  }
  if (storage && storage.seed) {
    try {
      for (const [k, v] of Object.entries(storage.seed)) localStorage.setItem(k, v);
    } catch (e) { /* origin without storage */ }
  }
}

// Serves the assembled page from 127.0.0.1, where localStorage works.
export async function startPageServer() {
  const html = pageHtml();
  const server = http.createServer((req, res) => {
    if (req.url === '/' || req.url === '/index.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(html);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Opens the page with a scripted API. Options: answers (overrides), bridge (false: no
// window.pywebview at all), ready (when the bridge is there, see installScriptedApi), clipboard
// ('record' | 'refuse'), url (defaults to the data: URL), clock (true: install Playwright's
// clock before the page loads), seed (localStorage values).
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 900 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.dialogs = [];
  page.on('dialog', async (dialog) => { page.dialogs.push(dialog.message()); await dialog.dismiss(); });
  if (options.clock) await page.clock.install();
  if (options.bridge !== false) {
    await page.addInitScript(installScriptedApi, {
      names: API_NAMES,
      answers: { ...DEFAULT_ANSWERS, ...(options.answers || {}) },
      clipboard: options.clipboard || 'record',
      storage: { seed: options.seed },
      ready: options.ready || 'at-start',
    });
  }
  await page.goto(options.url || pageDataUrl());
  page.pageErrors = errors;
  page.closeAll = () => context.close();
  return page;
}

export async function calls(page, name) {
  const all = await page.evaluate(() => window.__calls);
  return name ? all.filter((c) => c.name === name) : all;
}

export async function setAnswer(page, name, answer) {
  await page.evaluate(([n, a]) => { window.__answers[n] = a; }, [name, answer]);
}

export async function waitForCall(page, name, count = 1) {
  await page.waitForFunction(([n, k]) => window.__calls.filter((c) => c.name === n).length >= k, [name, count]);
}

// Polls a node-side condition (e.g. dialogs seen by the page's handler).
export async function eventually(condition, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
