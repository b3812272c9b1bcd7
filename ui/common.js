'use strict';

// Helpers every view shares: the bridge, small DOM and text helpers, toasts,
// the theme, the disk bar, the growth cards, opening things and the clipboard.
// Dialogs are in dialogs.js, undo and results in results.js. Each view lives
// in its own file and keeps its state there; index.html loads this file first
// and main.js last.

// What the whole page shares: the last AppInfo answer, the page's own busy
// flag (a scan, preview, clean or move never starts while another runs) and
// the view on screen. Views register themselves in `views` by name.
const App = {
  info: null,
  busy: false,
  view: 'scan',
  views: {},
  go: null,   // set by main.js
};

const WHERE = {
  elsewhere: 'It is running from a folder such as the Desktop or Downloads.',
  disk_image: 'It is running straight from the downloaded disk image.',
  translocated: 'macOS is running it from a temporary, read-only place.',
};

/* ---------- Small DOM helpers ---------- */

const $ = (id) => document.getElementById(id);
const PROPS = new Set(['checked', 'disabled', 'value', 'hidden', 'type', 'title', 'htmlFor', 'open']);

function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  if (props) {
    for (const k of Object.keys(props)) {
      const v = props[k];
      if (v === undefined || v === null) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
      else if (PROPS.has(k)) e[k] = v;
      else if (v !== false) e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const k of kids.flat()) {
    if (k !== null && k !== undefined && k !== false) e.append(k);
  }
  return e;
}

function show(node, on) { node.hidden = !on; }

/* ---------- Bridge ---------- */

function bridge() {
  const b = window.dravelle;
  if (!b || typeof b.invoke !== 'function') throw 'The bridge to the app is missing.';
  return b;
}

function call(name, args) {
  try {
    return Promise.resolve(bridge().invoke(name, args === undefined ? {} : args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Asks the running scan or clean to stop: its stop button is turned off and
// `label` shows `text` until the task ends.
function askToStop(button, label, text) {
  $(button).disabled = true;
  $(label).textContent = text;
  call('cancel_op').catch(() => {});
}

function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

/* ---------- Texts of sizes, counts and times ---------- */

function fmt(b) {
  b = Number(b) || 0;
  if (b >= 1e9) return (b / 1e9).toFixed(b >= 1e10 ? 1 : 2) + ' GB';
  if (b >= 1e6) return Math.round(b / 1e6) + ' MB';
  if (b >= 1e3) return Math.round(b / 1e3) + ' KB';
  return b + ' B';
}

function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function when(secs) {
  return new Date(Number(secs) * 1000).toLocaleString(undefined, {
    month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit',
  });
}

let toastTimer = 0;
function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 4200);
}

function setBar(bar, fraction) {
  let f = Number(fraction);
  if (!Number.isFinite(f) || f < 0) f = 0;
  if (f > 1) f = 1;
  bar.firstElementChild.style.width = (f * 100).toFixed(1) + '%';
  bar.setAttribute('aria-valuenow', String(Math.round(f * 100)));
}

function shimmer(bar, on) { bar.classList.toggle('shimmer', on); }

/* ---------- Choices ---------- */

// The two- and three-way choices are radio groups of buttons. As in any radio
// group only the chosen one is a Tab stop (the first while none is), and the
// arrow keys move the choice; `choose(button)` makes it.
function markChoice(group, isChosen) {
  const radios = Array.from(group.querySelectorAll('[role="radio"]'));
  const chosen = radios.find(isChosen) || null;
  for (const b of radios) {
    b.setAttribute('aria-checked', b === chosen ? 'true' : 'false');
    b.tabIndex = b === (chosen || radios[0]) ? 0 : -1;
  }
}

const CHOICE_KEYS = new Map([['ArrowRight', 1], ['ArrowDown', 1], ['ArrowLeft', -1], ['ArrowUp', -1]]);

function wireChoice(group, choose) {
  const radios = Array.from(group.querySelectorAll('[role="radio"]'));
  for (const b of radios) b.addEventListener('click', () => choose(b));
  group.addEventListener('keydown', (ev) => {
    const at = radios.indexOf(ev.target);
    if (at < 0) return;
    let next;
    if (CHOICE_KEYS.has(ev.key)) next = (at + CHOICE_KEYS.get(ev.key) + radios.length) % radios.length;
    else if (ev.key === 'Home') next = 0;
    else if (ev.key === 'End') next = radios.length - 1;
    else return;
    ev.preventDefault();
    radios[next].focus();
    if (radios[next].getAttribute('aria-checked') !== 'true') choose(radios[next]);
  });
}

/* ---------- Theme, banners ---------- */

function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
  else root.removeAttribute('data-theme');
}

function banner(node, style, ...content) {
  node.className = 'banner ' + style;
  node.textContent = '';
  node.append(...content);
  node.hidden = false;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

/* ---------- Disk bar ---------- */

let baseFree = null;      // free bytes of the first successful disk reading

async function drawDisk() {
  let d = null;
  try { d = await call('disk'); } catch (e) { d = null; }
  const label = $('diskLabel');
  const meter = $('diskMeter');
  if (!d) {
    label.textContent = 'Disk space is not available';
    meter.firstElementChild.style.width = '0%';
    meter.setAttribute('aria-valuenow', '0');
    meter.setAttribute('aria-label', 'Disk space is not available');
    $('freed').hidden = true;
    return;
  }
  if (baseFree === null) baseFree = d.free_bytes;
  const total = Number(d.total_bytes) || 0;
  const share = total > 0 ? (100 * d.used_bytes) / total : 0;
  label.textContent = fmt(d.used_bytes) + ' used of ' + fmt(d.total_bytes) + '. ' + fmt(d.free_bytes) + ' free.';
  meter.firstElementChild.style.width = share.toFixed(1) + '%';
  meter.setAttribute('aria-valuenow', String(Math.round(share)));
  meter.setAttribute('aria-label', Math.round(share) + ' percent of the disk is used');
  const freed = d.free_bytes - baseFree;
  const note = $('freed');
  if (freed >= 5000000) {
    note.textContent = 'Freed ' + fmt(freed) + ' this session';
    note.hidden = false;
  } else {
    note.hidden = true;
  }
}

/* ---------- Growth ---------- */

// The growth cards of the Scan and AI views, both with the same content.
async function drawMonthly() {
  const cards = [$('growth'), $('aiGrowth')];
  for (const c of cards) c.hidden = true;
  let m;
  try { m = await call('monthly_info'); } catch (e) { return; }
  const g = m && m.growth;
  if (!g) return;
  const delta = g.now_total - g.before_total;
  let change = ' (no change).';
  if (delta > 0) change = ' (' + fmt(delta) + ' more).';
  else if (delta < 0) change = ' (' + fmt(-delta) + ' less).';
  const grew = g.grew || [];
  const list = el('ul', { class: 'growth-list' });
  if (grew.length === 0) list.append(el('li', { class: 'muted', text: 'Nothing grew by more than 100 MB.' }));
  for (const it of grew) {
    list.append(el('li', {
      text: it.name + ': ' + (it.is_new ? 'new, ' + fmt(it.now) : 'grew by ' + fmt(it.delta) + ' to ' + fmt(it.now)),
    }));
  }
  for (const card of cards) {
    card.textContent = '';
    card.append(
      el('h2', { text: 'Since your last scan ' + (g.days > 0 ? plural(g.days, 'day') + ' ago' : 'earlier') }),
      el('p', { text: 'What could be cleaned went from ' + fmt(g.before_total) + ' to ' + fmt(g.now_total) + change }),
      card === cards[0] ? list : list.cloneNode(true),
    );
    card.hidden = false;
  }
}

/* ---------- Opening things through the system ---------- */

async function permStateText() {
  let p;
  try { p = await call('perm_status'); } catch (e) { return ''; }
  if (!p) return '';
  if (p.full_disk === true) return 'Full Disk Access is on.';
  if (p.full_disk === false) return 'Full Disk Access is off. Some folders will be skipped in scans.';
  return 'Full Disk Access status could not be checked.';
}

async function openPrivacy(pane) {
  try { await call('open_privacy', { pane }); } catch (e) { toast(errText(e)); }
}

async function openUrl(url) {
  try { await call('open_url', { url }); } catch (e) { toast(errText(e)); }
}

async function relaunch() {
  try { await call('relaunch'); } catch (e) { toast(errText(e)); }
}

async function reveal(path) {
  try { await call('reveal', { path }); } catch (e) { toast(errText(e)); }
}

async function openTrash() {
  try { await call('open_trash'); } catch (e) { toast(errText(e)); }
}

/* ---------- Clipboard ---------- */

function selectText(node) {
  const sel = window.getSelection();
  const range = document.createRange();
  range.selectNodeContents(node);
  sel.removeAllRanges();
  sel.addRange(range);
}

// Puts text on the clipboard; older web views copy the text selected in
// `node` instead. Answers whether it worked.
async function copyText(text, node) {
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    // fall back to the selection below
  }
  if (!node) return false;
  try {
    selectText(node);
    return document.execCommand('copy');
  } catch (e) {
    return false;
  }
}
