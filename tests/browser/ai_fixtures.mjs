// Fixtures of the AI view's page tests: a developer's home, plans, the steps
// every test takes, and test peers for the three ways of asking (a fake Claude
// tool in the home folder, a loopback Anthropic Messages API, a loopback Vantrel).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Home, tempDir, text, until } from './harness.mjs';

export const GRADLE = 'gradle-caches|~/.gradle/caches';
export const NPM = 'npm-cache|~/.npm/_cacache';
export const DERIVED = 'xcode-derived-data|~/Library/Developer/Xcode/DerivedData';
export const UNITY = 'unity-project-library|~/Projects/Racer/Library';
export const API_KEY = 'sk-ant-api03-' + 'A1b2C3d4E5'.repeat(4);

export function developerHome(settings = {}) {
  return new Home().developer().settings({ project_roots: ['~/Projects'], ...settings });
}

export function plan(reportId, lines) {
  return JSON.stringify({ schema: 'dravelle-plan/1', report_id: reportId, plan: lines });
}

export const PLAN_LINES = [
  { item_id: GRADLE, action: 'trash', risk: 'low', reason: 'Download cache, rebuilt on demand.' },
  { item_id: NPM, action: 'trash', risk: 'medium', reason: 'Cache, but slow to fill again.' },
  { item_id: DERIVED, action: 'keep', risk: 'low', reason: 'You build often.' },
  { item_id: 'made-up|~/Documents', action: 'trash', risk: 'low', reason: 'Invented.' },
];

// Opens the AI view; its first drawing (after its own commands answer) marks a privacy choice.
export async function goAi(page) {
  await page.locator('.nav[data-view="ai"]').click();
  await page.locator('#v-ai').waitFor({ state: 'visible' });
  await page.locator('#aiPrivSeg [aria-checked="true"]').waitFor({ state: 'attached' });
}

// Builds the report and waits for the whole build: "Report ready." shows before
// the ways of asking are drawn, and the page is busy until the button is back.
export async function build(page) {
  await page.locator('#aiBuild').click();
  await until(async () => (await text(page, '#aiStatus')) === 'Report ready.' && !(await page.locator('#aiBuild').isDisabled()), 'the report', 30000);
}

// The report id of the last build, from the report the hand-off save writes.
export async function reportId(page, home) {
  await page.locator('#aiSaveOnly').click();
  await until(async () => (await text(page, '#aiHandoffMsg')).startsWith('Saved to '), 'the hand-off save');
  return JSON.parse(fs.readFileSync(home.p('Dravelle-AI-Handoff/report.json'), 'utf8')).report_id;
}

/* ---------- Peers ---------- */

// The fake Claude tool: a script where the app looks for Claude, answering
// whatever `reply` holds at the time of the question.
export function fakeClaude(home) {
  const replyFile = path.join(tempDir('dvl-claude-'), 'reply.txt');
  fs.writeFileSync(replyFile, '');
  const bin = home.p('.local/bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'claude'), '#!/bin/sh\ncat >/dev/null\ncat \'' + replyFile + '\'\n', { mode: 0o755 });
  return { reply: (s) => fs.writeFileSync(replyFile, s) };
}

// A loopback HTTP server; `answer(req, body)` gives {status, body}.
export async function loopback(t, answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ url: req.url, headers: req.headers, body });
      const a = answer(req, body);
      res.writeHead(a.status || 200, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end(a.body);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  return { port: server.address().port, seen };
}

// The Anthropic Messages API on loopback; the env entry points the app at it.
export async function fakeApi(t) {
  const state = { reply: '' };
  const srv = await loopback(t, () => ({ body: JSON.stringify({ content: [{ type: 'text', text: state.reply }] }) }));
  return { ...srv, state, env: { DRAVELLE_ANTHROPIC_URL: 'http://127.0.0.1:' + srv.port + '/v1/messages' } };
}

// Vantrel on loopback, published through its endpoint file in the home folder.
export async function fakeVantrel(t, home) {
  const state = { reply: '' };
  const token = 'page-test-vantrel-token_0123';
  const srv = await loopback(t, (req) => (req.headers['x-vantrel-ask-token'] === token
    ? { body: JSON.stringify({ ok: true, answer: state.reply }) }
    : { status: 401, body: '{"ok":false}' }));
  const dir = home.p('.orvanta');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'vantrel-ask.json'), JSON.stringify({ version: 1, port: srv.port, token }), { mode: 0o600 });
  return { ...srv, state };
}
