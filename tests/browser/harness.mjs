// Shared pieces of the page tests: fixture homes, the bridge server and Chromium.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
export const UI_DIR = process.env.DRAVELLE_UI_DIR || path.join(ROOT, 'ui');
export const SERVER = process.env.DRAVELLE_BRIDGE_SERVER || path.join(ROOT, 'build', 'tests', 'bridge_server');
export const PLATFORM_DIR = process.env.DRAVELLE_PLATFORM_DIR || path.join(path.dirname(path.dirname(SERVER)), 'platform', 'bin');
export const SHOTS = path.join(here, 'screenshots');
const DAY = 86400;

/* ---------- Fixture homes ---------- */

const temps = [];

export function tempDir(prefix = 'dvl-page-') {
  const d = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  temps.push(d);
  return d;
}

export function cleanupTemps() {
  for (const d of temps.splice(0)) {
    try {
      fs.chmodSync(d, 0o755);
      for (const p of walkDirs(d)) fs.chmodSync(p, 0o755);
    } catch (e) { /* best effort */ }
    fs.rmSync(d, { recursive: true, force: true });
  }
}

function* walkDirs(d) {
  for (const e of fs.readdirSync(d, { withFileTypes: true })) {
    if (e.isDirectory() && !e.isSymbolicLink()) {
      const p = path.join(d, e.name);
      try { fs.chmodSync(p, 0o755); } catch (err) { /* ignore */ }
      yield p;
      yield* walkDirs(p);
    }
  }
}

// Dated `days` whole days ago, a minute more so a scan within the same second
// (whose clock reads whole seconds) still counts the full days.
function age(p, days) {
  const t = Math.floor(Date.now() / 1000) - days * DAY - (days > 0 ? 60 : 0);
  fs.utimesSync(p, t, t);
}

export class Home {
  constructor() {
    this.root = path.join(tempDir(), 'home');
    fs.mkdirSync(this.root, { recursive: true });
  }

  p(rel) { return path.join(this.root, rel); }
  exists(rel) { return fs.existsSync(this.p(rel)); }
  get dataDir() { return this.p('Library/Application Support/Dravelle'); }
  get trash() { return this.p('.Trash'); }

  // Folder `rel` with `files` files f0, f1, ... of `bytes` bytes, dated `days` ago.
  tree(rel, files = 1, bytes = 1000, days = 0) {
    const dir = this.p(rel);
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < files; i++) {
      const f = path.join(dir, 'f' + i);
      fs.writeFileSync(f, Buffer.alloc(bytes, 0x78));
      age(f, days);
    }
    age(dir, days);
    return dir;
  }

  unityProject(rel, libraryDays) {
    const proj = this.p(rel);
    fs.mkdirSync(path.join(proj, 'ProjectSettings'), { recursive: true });
    fs.writeFileSync(path.join(proj, 'ProjectSettings', 'ProjectVersion.txt'), 'm_EditorVersion: 2022.3.1f1\n');
    this.tree(path.join(rel, 'Library'), 1, 4000, libraryDays);
  }

  // A small developer's home: one tree per kind of rule.
  developer() {
    this.tree('.gradle/caches/modules-2', 2, 300000);
    this.tree('Library/Developer/Xcode/DerivedData/App-abc/Build', 3, 2000000);
    this.tree('Library/Developer/Xcode/Archives/2026-01-01/App.xcarchive', 1, 1000, 100);
    this.tree('Library/Developer/CoreSimulator/Devices/D1', 2, 50000);
    this.tree('Library/Caches/com.old.app', 2, 40000, 10);
    this.tree('Library/Caches/com.young.app', 1, 1000, 2);
    this.tree('Library/Caches/CocoaPods/Pods', 2, 60000, 8);
    this.tree('Library/Logs/Old30', 1, 9000, 30);
    this.tree('.npm/_cacache/content', 2, 500000);
    this.unityProject('Projects/Racer', 20);
    return this;
  }

  settings(values) {
    fs.mkdirSync(this.dataDir, { recursive: true });
    const s = {
      theme: 'system', project_roots: [], welcomed: true, privacy: 'standard', ai_model: 'claude-sonnet-4-5',
      consent_cli: false, consent_api: false, consent_vantrel: false, api_enabled: false, remind_days: 0,
      apps_prompt: '', perms_seen: true, ...values,
    };
    fs.writeFileSync(path.join(this.dataDir, 'settings.json'), JSON.stringify(s, null, 2));
    return this;
  }

  readSettings() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'settings.json'), 'utf8'));
  }

  trashNames() {
    return fs.existsSync(this.trash) ? fs.readdirSync(this.trash).sort() : [];
  }
}

/* ---------- The bridge server ---------- */

// The server for `home`. With `bundle` it runs from a signed copy inside
// <temp>/Downloads/Dravelle.app, so the app believes it was started from there.
// `open` only records what it is asked to open (openLog()).
export async function startServer(home, { env = {}, dropReadOverride = false, bundle = false } = {}) {
  let program = SERVER;
  let bundlePath = null;
  if (bundle) {
    bundlePath = path.join(tempDir(), 'Downloads', 'Dravelle.app');
    fs.mkdirSync(path.join(bundlePath, 'Contents', 'MacOS'), { recursive: true });
    program = path.join(bundlePath, 'Contents', 'MacOS', 'Dravelle');
    fs.copyFileSync(SERVER, program);
    fs.chmodSync(program, 0o755);
    execFileSync(path.join(PLATFORM_DIR, 'codesign'), ['--sign', '-', '--deep', bundlePath]);
  }
  const openLog = path.join(tempDir(), 'open.log');
  const cmd = dropReadOverride ? 'setpriv' : program;
  const args = ['--ui', UI_DIR];
  const argv = dropReadOverride
    ? ['--inh-caps=-dac_override,-dac_read_search', '--bounding-set=-dac_override,-dac_read_search', program, ...args]
    : args;
  const child = spawn(cmd, argv, {
    env: {
      ...process.env,
      HOME: home.root,
      PATH: PLATFORM_DIR + ':' + process.env.PATH,
      DRAVELLE_TOOLS_DIR: PLATFORM_DIR,
      DRAVELLE_OPEN_LOG: openLog,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('bridge server did not start: ' + stderr)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /LISTENING (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('bridge server exited ' + code + ': ' + stderr)); });
  });
  const url = 'http://127.0.0.1:' + port;
  const post = async (p, body) => (await fetch(url + p, { method: 'POST', body: JSON.stringify(body) })).json();
  return {
    url,
    bundle: bundlePath,
    openLog: () => (fs.existsSync(openLog) ? fs.readFileSync(openLog, 'utf8').split('\n').filter(Boolean) : []),
    // Calls a command the way the page does; resolves {ok} or {error}.
    invoke: (name, args = {}) => post('/__invoke', { name, args }),
    emit: (event, payloads) => post('/__test/emit', { event, payloads }),
    state: async () => (await fetch(url + '/__test/state')).json(),
    stderr: () => stderr,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    }),
  };
}

/* ---------- Chromium ---------- */

export async function launchBrowser() {
  const profile = tempDir('dvl-chromium-');
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.DRAVELLE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 760 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// A page on the server that fails the test on any script error, console error or
// refused resource (a content security policy violation shows up as one).
export async function openPage(browser, server, { colorScheme = 'light', before } = {}) {
  const page = await browser.newPage();
  await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push('pageerror: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push('console: ' + m.text()); });
  if (before) await before(page);
  await page.goto(server.url + '/');
  return page;
}

export function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

/* ---------- Test helpers ---------- */

// A server on `home` and a page on it; both go away after the test `t`, which
// fails when the page logged an error or broke the content security policy.
export async function openOn(browser, t, home, opts = {}) {
  const server = await startServer(home, opts);
  const page = await openPage(browser, server, opts);
  t.after(async () => {
    const problems = page.problems;
    await page.close();
    await server.stop();
    assert.deepEqual(problems, [], 'page problems');
  });
  return { server, page };
}

// One Chromium for the whole test file, closed with the temporary folders after
// it; answers `open(t, home, opts)`, which is openOn() on that browser.
export function useBrowser() {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => {
    await browser?.close();
    cleanupTemps();
  });
  return (t, home, opts = {}) => openOn(browser, t, home, opts);
}

// The text of the first element matching `sel`, and whether it is shown.
export const text = (page, sel) => page.locator(sel).innerText();
export const visible = (page, sel) => page.locator(sel).isVisible();

// Opens Settings and waits for its panels, each drawn once its own command
// answers: until then the controls below them still move under a click.
export async function openSettings(page) {
  await page.locator('.nav[data-view="settings"]').click();
  await until(async () => {
    for (const id of ['#keyState', '#permSentence', '#whereText']) if ((await text(page, id)) === '') return false;
    return true;
  }, 'the Settings panels');
}

// List rows are laid out only once they come near the screen (content-visibility),
// so a row just scrolled into view still moves a few frames later and a click
// aimed at it lands beside it. This scrolls `locator` into view and waits until
// it has held still for several frames.
export async function settle(locator) {
  await locator.scrollIntoViewIfNeeded();
  await locator.evaluate((n) => new Promise((resolve) => {
    let last = null;
    let same = 0;
    const step = () => {
      const r = n.getBoundingClientRect();
      const at = r.top + ',' + r.left;
      same = at === last ? same + 1 : 0;
      last = at;
      if (same >= 3) resolve(); else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  return locator;
}

// Ticks (or unticks) and clicks a control of a list row once it holds still.
export const tick = async (locator, on = true) => (await settle(locator)).setChecked(on);
export const press = async (locator) => (await settle(locator)).click();

// Polls `fn` until it answers something true; fails after `ms`.
export async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) assert.fail('timed out waiting for ' + what + ' (last: ' + last + ')');
    await new Promise((r) => setTimeout(r, 50));
  }
}
