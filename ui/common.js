'use strict';

// Helpers every view shares: the bridge, small DOM and text helpers, toasts,
// dialogs, the disk bar, the Trash, undo and the result summary. Each view
// lives in its own file and keeps its state there; index.html loads this file
// first and main.js last.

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

/* ---------- Dialogs ---------- */

const modals = [];   // open dialogs, topmost last: {ov, prev, onEscape}

function visibleButtons(root, sel) {
  return Array.from(root.querySelectorAll(sel)).filter((b) => b.getClientRects().length > 0);
}

// What Tab visits inside a dialog. Read-only text boxes are in it, so the text a
// dialog shows can be reached and scrolled from the keyboard.
const TAB_STOPS = 'button, input, select, textarea, a[href], summary, [tabindex]:not([tabindex="-1"])';

// A dialog body taller than the window scrolls; it is then a Tab stop of its
// own, so the keyboard can scroll it as well.
function markScrollers(ov) {
  for (const body of ov.querySelectorAll('.dialog-body')) {
    if (body.scrollHeight > body.clientHeight + 1) body.setAttribute('tabindex', '0');
    else body.removeAttribute('tabindex');
  }
}

function showModal(ov, focusOn, onEscape) {
  const prev = document.activeElement;
  const open = modals.findIndex((m) => m.ov === ov);
  if (open >= 0) modals.splice(open, 1);
  modals.push({ ov, prev: open >= 0 ? null : prev, onEscape: onEscape || null });
  ov.hidden = false;
  // A dialog opens at its top: focusing a button further down must not scroll
  // its title out of sight. Its buttons stay in view below the scrolling body.
  for (const n of ov.querySelectorAll('.dialog, .dialog-body, .text-box')) n.scrollTop = 0;
  markScrollers(ov);
  const target = focusOn || visibleButtons(ov, 'button.primary')[0] || visibleButtons(ov, 'button')[0];
  if (target) target.focus({ preventScroll: true });
}

function hideModal(ov) {
  const i = modals.findIndex((m) => m.ov === ov);
  ov.hidden = true;
  if (i < 0) return;
  const prev = modals[i].prev;
  modals.splice(i, 1);
  if (prev && prev.isConnected && typeof prev.focus === 'function') prev.focus();
}

let askResolve = null;
let askWork = null;    // {label, run}: done after "yes" while the dialog stays open
let askBusy = false;   // that work is running: the dialog cannot be answered again

// A confirmation dialog; resolves true for the confirm button, false for Cancel
// or Escape. With `work`, the confirmed dialog stays open showing `work.label`
// with its buttons disabled until `work.run()` has finished, then resolves true.
function ask(title, body, label = 'Yes', danger = false, work = null) {
  if (askBusy) return Promise.resolve(false);
  if (askResolve) finishAsk(false);
  $('askTitle').textContent = title;
  const b = $('askBody');
  b.textContent = '';
  b.append(typeof body === 'string' ? el('p', { text: body }) : body);
  const ok = $('askOk');
  ok.textContent = label;
  ok.classList.toggle('danger', danger);
  askWork = work;
  return new Promise((resolve) => {
    askResolve = resolve;
    showModal($('dlgAsk'), danger ? $('askCancel') : ok, () => finishAsk(false));
  });
}

async function finishAsk(yes) {
  if (askBusy) return;
  const r = askResolve;
  const work = askWork;
  askResolve = null;
  askWork = null;
  if (yes && work) {
    askBusy = true;
    const dlg = $('dlgAsk');
    const ok = $('askOk');
    ok.textContent = work.label;
    ok.disabled = true;
    $('askCancel').disabled = true;
    dlg.setAttribute('aria-busy', 'true');
    try {
      await work.run();
    } finally {
      askBusy = false;
      ok.disabled = false;
      $('askCancel').disabled = false;
      dlg.removeAttribute('aria-busy');
      hideModal(dlg);
    }
  } else {
    hideModal($('dlgAsk'));
  }
  if (r) r(yes);
}

// Escape and Tab for dialogs, caught before any other key handler.
function onKey(ev) {
  const top = modals[modals.length - 1];
  if (!top) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (top.onEscape) top.onEscape();
    return;
  }
  if (ev.key === 'Tab') {
    markScrollers(top.ov);
    const f = Array.from(top.ov.querySelectorAll(TAB_STOPS))
      .filter((n) => !n.disabled && n.getClientRects().length > 0);
    if (!f.length) { ev.preventDefault(); return; }
    const first = f[0];
    const last = f[f.length - 1];
    if (!top.ov.contains(document.activeElement)) { ev.preventDefault(); first.focus(); }
    else if (ev.shiftKey && document.activeElement === first) { ev.preventDefault(); last.focus(); }
    else if (!ev.shiftKey && document.activeElement === last) { ev.preventDefault(); first.focus(); }
  }
}

/* ---------- Menus ---------- */

// The area a popup can be seen in: the window, cut by every scrolling box
// around it (the main area clips what hangs out of it).
function visibleArea(node) {
  let top = 0;
  let bottom = window.innerHeight;
  for (let p = node.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === 'visible') continue;
    const r = p.getBoundingClientRect();
    top = Math.max(top, r.top);
    bottom = Math.min(bottom, r.bottom);
  }
  return { top, bottom };
}

// Places an open menu below its button, or above it when only there is room
// for every entry; with room on neither side it takes the larger one and
// scrolls inside itself. Every entry stays where it can be clicked.
function placeMenu(menu) {
  menu.classList.remove('up');
  menu.style.maxHeight = '';
  const gap = 8;
  const anchor = menu.parentElement.getBoundingClientRect();
  const area = visibleArea(menu.parentElement);
  const below = area.bottom - anchor.bottom - gap;
  const above = anchor.top - area.top - gap;
  const need = menu.scrollHeight + 2;
  if (need <= below) return;
  if (need <= above || above > below) menu.classList.add('up');
  if (need > Math.max(above, below)) menu.style.maxHeight = Math.max(80, Math.floor(Math.max(above, below))) + 'px';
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

/* ---------- Undo and the Trash ---------- */

// Result panels whose "Undo, put it all back" is live: panel -> {id: the
// cleanup it undoes, done(panel, msg, failed): shows the undo's outcome there}.
const undoPanels = new Map();

// The outcome of an undo in the result panel it came from; its Undo is spent.
function drawUndone(panel, msg, failed) {
  panel.className = 'card result';
  panel.textContent = '';
  panel.append(el('h2', { class: 'result-head', text: 'Undo finished' }), el('p', { text: msg }));
  if (failed.length > 0) {
    panel.append(el('p', { class: 'line-bad' }, el('strong', { text: 'Some items could not be put back. ' }),
      'Use Put Back in Finder for those: ' + failed.map((f) => f[0]).join(', ')));
  }
}

function panelUndoButtons(panels, disabled) {
  for (const [panel] of panels) for (const b of panel.querySelectorAll('button.undo-all')) b.disabled = disabled;
}

async function doUndo(cleanupId, only) {
  // Every panel offering to put this whole cleanup back, wherever the undo was
  // started: once it ran, their Undo would find nothing left to put back.
  const panels = only ? [] : Array.from(undoPanels).filter(([, p]) => p.id === cleanupId);
  panelUndoButtons(panels, true);
  let out;
  try {
    out = await call('undo', { cleanupId, only: only || null });
  } catch (e) {
    panelUndoButtons(panels, false);
    toast('Undo failed: ' + errText(e));
    return;
  }
  const restored = (out && out.restored) || [];
  const failed = (out && out.failed) || [];
  let msg = restored.length > 0 ? plural(restored.length, 'item') + ' put back.' : 'Nothing was put back.';
  if (failed.length > 0) {
    const reasons = [];
    for (const f of failed) if (!reasons.includes(f[1])) reasons.push(f[1]);
    msg += ' ' + plural(failed.length, 'item') + ' could not be restored: ' + reasons.join(' ');
  }
  toast(msg);
  for (const [panel, p] of panels) {
    // A panel drawn anew meanwhile, or hidden with its content out of date, keeps what it has.
    if (undoPanels.get(panel) !== p) continue;
    undoPanels.delete(panel);
    if (!panel.hidden) p.done(panel, msg, failed);
  }
  if (App.view === 'history') await App.views.history.draw();
  drawDisk();
  drawTrashBar();
}

async function trashCounts() {
  try {
    const t = await call('trash_info');
    return t || {};
  } catch (e) {
    return {};
  }
}

function trashSentenceOf(t) {
  const count = t.count;
  if (count === null || count === undefined) return 'Finder did not report what is in the Trash.';
  if (count === 0) return 'The Trash is empty.';
  const size = t.size_bytes !== null && t.size_bytes !== undefined
    ? ', ' + fmt(t.size_bytes)
    : '. Size is not shown because macOS keeps the Trash private from apps';
  return plural(count, 'item') + size + ' in the Trash.';
}

async function trashSummary() {
  return trashSentenceOf(await trashCounts());
}

async function drawTrashBar() {
  $('trashLine').textContent = await trashSummary();
}

let emptying = false;

async function emptyTrashFlow() {
  if (emptying) return;
  emptying = true;
  try {
    const t = await trashCounts();
    if (t.count === 0) {
      toast('The Trash is already empty.');
      return;
    }
    const body = el('div', {},
      el('p', { text: trashSentenceOf(t) }),
      el('p', { class: 'line-bad', text: 'This permanently deletes everything in the Trash, including items that were not moved by Dravelle. It cannot be undone.' }));
    // Emptying a large Trash takes a while: the confirmed dialog shows it is working.
    let failure = null;
    const work = {
      label: 'Emptying the Trash...',
      run: async () => {
        try { await call('empty_trash', { confirm: true }); } catch (e) { failure = errText(e); }
      },
    };
    if (!await ask('Empty the Trash for good?', body, 'Empty Trash', true, work)) return;
    if (failure !== null) {
      toast('Could not empty the Trash: ' + failure);
      return;
    }
  } finally {
    emptying = false;
  }
  toast('Trash emptied.');
  await drawDisk();
  await drawTrashBar();
  if (App.view === 'history') await App.views.history.draw();
}

/* ---------- The cleaning dialog ---------- */

// One dialog shows every run that moves things to the Trash (a clean, a move
// from an AI plan, a security move), following the "clean-progress" events.
function openCleanDialog(title) {
  $('cleanTitle').textContent = title;
  $('cleanName').textContent = 'Starting';
  $('cleanCount').textContent = '';
  const bar = $('cleanBar');
  setBar(bar, 0);
  shimmer(bar, true);
  $('cleanStop').disabled = false;
  showModal($('dlgClean'), null, null);
}

function closeCleanDialog() {
  shimmer($('cleanBar'), false);
  hideModal($('dlgClean'));
}

// Runs one move or preview with the page busy and the cleaning dialog open.
// Answers the command's answer, or null once the failure has been shown as
// `failText` and the error.
async function runWithCleanDialog(title, command, args, failText) {
  App.busy = true;
  openCleanDialog(title);
  let out = null;
  let error = null;
  try {
    out = await call(command, args);
  } catch (e) {
    error = e;
  }
  closeCleanDialog();
  App.busy = false;
  if (error === null) return out;
  toast(failText + errText(error));
  return null;
}

function stopClean() {
  askToStop('cleanStop', 'cleanName', 'Stopping after this item...');
}

function onCleanProgress(p) {
  if (!p) return;
  const total = Number(p.total) || 0;
  setBar($('cleanBar'), total > 0 ? p.done / total : 0);
  setText($('cleanName'), p.name || '');
  setText($('cleanCount'), p.done + ' of ' + total);
}

/* ---------- Results ---------- */

// The name an outcome is shown under: the caller's own item name when it has
// one, else the name part of the item id ("<rule>|<name>|...").
function outcomeName(id, nameOf) {
  const known = nameOf ? nameOf(id) : null;
  if (known) return known;
  const s = String(id);
  const a = s.indexOf('|');
  if (a < 0) return s;
  const b = s.indexOf('|', a + 1);
  return b < 0 ? s.slice(a + 1) : s.slice(a + 1, b);
}

// Draws a clean's answer into `panel`. `undone(panel, msg, failed)` shows the
// outcome of its "Undo, put it all back" there (drawUndone by default).
function drawSummary(out, panel, nameOf, undone) {
  undoPanels.delete(panel);
  const result = (out && out.result) || {};
  const outcomes = result.outcomes || [];
  const moved = outcomes.filter((o) => o.status === 'moved' || o.status === 'would-move').length;
  const left = outcomes.filter((o) => o.status === 'failed' || o.status === 'refused' || o.status === 'skipped').length;

  const details = el('details', { class: 'details' }, el('summary', { text: 'Show details' }));
  const ul = el('ul');
  for (const o of outcomes) {
    ul.append(el('li', { text: outcomeName(o.item_id, nameOf) + ': ' + o.status + (o.detail ? ' (' + o.detail + ')' : '') }));
  }
  details.append(ul);

  panel.className = 'card result';
  panel.textContent = '';
  if (out && out.dry_run) {
    let line = plural(moved, 'item') + ' would be moved to the Trash.';
    if (left > 0) line += ' ' + plural(left, 'item') + ' would be skipped or refused.';
    panel.append(el('h2', { class: 'result-head', text: 'Preview only. Nothing changed.' }), el('p', { text: line }), details);
    return;
  }
  const bytes = Number(result.bytes_moved) || 0;
  let line = plural(moved, 'item') + ' moved.';
  if (left > 0) line += ' ' + plural(left, 'item') + ' skipped or refused.';
  line += ' Disk space is freed after you empty the Trash.';
  const buttons = el('div', { class: 'btn-row' });
  const journal = result.journal || [];
  if (out && out.cleanup_id && journal.length > 0) {
    const id = out.cleanup_id;
    undoPanels.set(panel, { id, done: undone || drawUndone });
    buttons.append(el('button', { type: 'button', class: 'btn primary undo-all', text: 'Undo, put it all back', onclick: () => doUndo(id) }));
  }
  buttons.append(
    el('button', { type: 'button', class: 'btn', text: 'Open Trash', onclick: openTrash }),
    el('button', { type: 'button', class: 'btn', text: 'View history', onclick: () => App.go('history') }),
    el('button', { type: 'button', class: 'btn danger-outline', text: 'Empty Trash...', onclick: emptyTrashFlow }));
  panel.append(
    el('h2', { class: 'result-head', text: bytes > 0 ? fmt(bytes) + ' moved to the Trash' : 'Nothing was moved' }),
    el('p', { text: line }), buttons, details);
}

// A run refused as a whole: nothing moved, so there is nothing to undo.
function drawNothingMoved(panel, ...content) {
  undoPanels.delete(panel);
  panel.className = 'card result bad';
  panel.textContent = '';
  panel.append(el('h2', { class: 'result-head', text: 'Nothing was moved' }), ...content);
  panel.hidden = false;
}

function drawSkipped(paths, node, action) {
  if (!paths || paths.length === 0) {
    node.hidden = true;
    return;
  }
  const n = paths.length;
  const them = n === 1 ? 'it' : 'them';
  const list = el('ul', { class: 'mono skipped-list' });
  for (const p of paths.slice(0, 40)) list.append(el('li', { text: p }));
  if (n > 40) list.append(el('li', { class: 'muted', text: 'and ' + (n - 40) + ' more' }));
  banner(node, 'warn',
    el('p', {},
      el('strong', { text: plural(n, 'folder') + ' skipped. ' }),
      'macOS did not let Dravelle look inside ' + them + ', so sizes may be too small. Grant access to include ' + them + ', then scan again.'),
    el('details', {}, el('summary', { text: 'Show the folders' }), list),
    el('div', { class: 'btn-row' },
      el('button', { type: 'button', class: 'btn', text: 'Open Full Disk Access...', onclick: () => openPrivacy('full_disk') }),
      el('button', { type: 'button', class: 'btn', text: 'Quit and reopen', onclick: relaunch }),
      el('button', { type: 'button', class: 'btn primary', text: 'Scan again', onclick: action })));
}

