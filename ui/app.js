'use strict';

// The whole user interface. Everything it shows or changes goes through the
// bridge object the native side puts into the page (window.dravelle); the page
// keeps no data of its own.

/* ---------- Texts ---------- */

const WELCOME = [
  ['Find what is using your disk',
    'Scan reads the size of developer leftovers like Xcode build data, Gradle and npm caches. It only looks. Nothing is changed.'],
  ['Everything goes to the Trash first',
    'You choose what to clean and confirm it. Items are moved to the Trash, never deleted, and you can Undo from History or with Put Back in Finder.'],
  ['Your own files stay safe',
    'Documents, Desktop, Photos, keychains, SSH keys, git repositories and signing keys are protected and never touched. There is no telemetry and no account.'],
];

const WHERE = {
  elsewhere: 'It is running from a folder such as the Desktop or Downloads.',
  disk_image: 'It is running straight from the downloaded disk image.',
  translocated: 'macOS is running it from a temporary, read-only place.',
};

const PACKS = {
  'xcode': 'Xcode and Apple tools',
  'android-java': 'Android and Java',
  'node': 'Node.js',
  'dotnet': '.NET',
  'docker': 'Docker',
  'unity': 'Unity',
  'claude-desktop': 'Claude Desktop',
  'system-user': 'Caches and logs',
  'system': 'System',
  'unknown': 'Large folders no rule knows',
};

const VERDICT = {
  'safe-rebuilds': 'Safe, rebuilds',
  'safe-stale': 'Safe, old',
  'review': 'Review',
  'keep': 'Kept by default',
  'blocked': 'Protected',
};

const UNVERIFIED_TIP = 'This rule has not been verified on a real Mac yet. It is still limited by the safety rules, but check the path before you clean.';

/* ---------- Page state ---------- */

let info = null;          // last AppInfo answer
let baseFree = null;      // free bytes of the first successful disk reading
let busy = false;         // a scan, preview or clean is running
let currentView = 'scan';

// Scan view
let items = [];
const picked = new Set();
const collapsed = new Set();
let scanned = false;
let filter = 'all';
let sortKey = 'size';

// Views whose panels stop showing after their command failed once.
let permPanelGone = false;
let wherePanelGone = false;
let rootMsg = null;                 // {text, ok} kept across redraws of Settings
const openCleanups = new Set();     // History cards unfolded since the view was opened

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

function showModal(ov, focusOn, onEscape) {
  const prev = document.activeElement;
  const open = modals.findIndex((m) => m.ov === ov);
  if (open >= 0) modals.splice(open, 1);
  modals.push({ ov, prev: open >= 0 ? null : prev, onEscape: onEscape || null });
  ov.hidden = false;
  const target = focusOn || visibleButtons(ov, 'button.primary')[0] || visibleButtons(ov, 'button')[0];
  if (target) target.focus();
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

function ask(title, body, label = 'Yes', danger = false) {
  if (askResolve) finishAsk(false);
  $('askTitle').textContent = title;
  const b = $('askBody');
  b.textContent = '';
  b.append(typeof body === 'string' ? el('p', { text: body }) : body);
  const ok = $('askOk');
  ok.textContent = label;
  ok.classList.toggle('danger', danger);
  return new Promise((resolve) => {
    askResolve = resolve;
    showModal($('dlgAsk'), danger ? $('askCancel') : ok, () => finishAsk(false));
  });
}

function finishAsk(yes) {
  const r = askResolve;
  askResolve = null;
  hideModal($('dlgAsk'));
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
    const f = Array.from(top.ov.querySelectorAll('button, input, select, a[href], summary, [tabindex="0"]'))
      .filter((n) => !n.disabled && n.getClientRects().length > 0);
    if (!f.length) { ev.preventDefault(); return; }
    const first = f[0];
    const last = f[f.length - 1];
    if (!top.ov.contains(document.activeElement)) { ev.preventDefault(); first.focus(); }
    else if (ev.shiftKey && document.activeElement === first) { ev.preventDefault(); last.focus(); }
    else if (!ev.shiftKey && document.activeElement === last) { ev.preventDefault(); first.focus(); }
  }
}

/* ---------- Theme and navigation ---------- */

function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
  else root.removeAttribute('data-theme');
}

function syncActionBar() {
  show($('actionBar'), currentView === 'scan' && scanned && items.some((i) => i.selectable));
}

function go(view) {
  currentView = view;
  for (const b of document.querySelectorAll('.nav')) {
    if (b.dataset.view === view) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  for (const s of document.querySelectorAll('main > .view')) show(s, s.id === 'v-' + view);
  syncActionBar();
  if (view === 'history') { openCleanups.clear(); drawHistory(); }
  else if (view === 'protected') drawProtected();
  else if (view === 'settings') { rootMsg = null; drawSettings(); }
  $('main').scrollTop = 0;
}

/* ---------- Disk bar ---------- */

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

/* ---------- Permissions, reminder, growth ---------- */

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

async function drawReminder() {
  const banner = $('reminder');
  banner.hidden = true;
  let m;
  try { m = await call('monthly_info'); } catch (e) { return; }
  if (!m || m.reminder_due !== true) return;
  $('reminderText').textContent = 'It has been ' + plural(m.days_since, 'day') + ' since your last scan. A quick check shows what grew.';
  banner.hidden = false;
}

async function drawMonthly() {
  const card = $('growth');
  card.hidden = true;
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
  card.textContent = '';
  card.append(
    el('h2', { text: 'Since your last scan ' + (g.days > 0 ? plural(g.days, 'day') + ' ago' : 'earlier') }),
    el('p', { text: 'What could be cleaned went from ' + fmt(g.before_total) + ' to ' + fmt(g.now_total) + change }),
    list,
  );
  card.hidden = false;
}

/* ---------- Start-up dialogs ---------- */

let welcomePage = 1;

function welcome() {
  welcomePage = 1;
  drawWelcome();
  showModal($('dlgWelcome'), null, finishWelcome);
}

function drawWelcome() {
  const [title, text] = WELCOME[welcomePage - 1];
  $('welcomeTitle').textContent = title;
  $('welcomeText').textContent = text;
  const dots = $('dlgWelcome').querySelectorAll('.dot');
  dots.forEach((d, i) => d.classList.toggle('on', i < welcomePage));
  $('welcomeNext').textContent = welcomePage === WELCOME.length ? 'Get started' : 'Next';
}

function welcomeNext() {
  if (welcomePage < WELCOME.length) {
    welcomePage += 1;
    drawWelcome();
  } else {
    finishWelcome();
  }
}

async function finishWelcome() {
  if ($('dlgWelcome').hidden) return;
  hideModal($('dlgWelcome'));
  try {
    await call('set_settings', { welcomed: true });
  } catch (e) {
    toast(errText(e));
  }
  await startupPrompts();
}

let permsResolve = null;

async function permsStep() {
  $('permsState').textContent = await permStateText();
  return new Promise((resolve) => {
    permsResolve = resolve;
    showModal($('dlgPerms'), null, () => closePerms(false));
  });
}

async function closePerms(done) {
  if ($('dlgPerms').hidden) return;
  hideModal($('dlgPerms'));
  if (done) {
    try { await call('set_settings', { permsSeen: true }); } catch (e) { /* asked again next start */ }
  }
  const r = permsResolve;
  permsResolve = null;
  if (r) r();
}

async function startupPrompts() {
  let settings = null;
  try {
    const i = await call('app_info');
    settings = i && i.settings;
  } catch (e) {
    settings = null;
  }
  if (settings && !settings.perms_seen) await permsStep();
  await offerMove(false);
}

let moveState = null;

function moveEscape() {
  if (!$('moveGo').disabled) hideModal($('dlgMove'));
}

function setMoveButtons(enabled) {
  for (const id of ['moveLater', 'moveKeep', 'moveGo']) $(id).disabled = !enabled;
}

async function offerMove(force) {
  let st;
  try { st = await call('install_state'); } catch (e) { return; }
  if (!st) return;
  if (!force && !st.prompt) return;
  if (!st.bundle && !st.dest_dir) return;
  moveState = st;
  const where = WHERE[st.location] || '';
  $('moveText').textContent = (where + ' Move the app into ' + st.dest_dir +
    ' so it opens like any other app, and Updates and Spotlight find it. Dragging a shortcut is not enough: this copies the real app.').trim();
  show($('moveTrashRow'), st.can_trash_original === true);
  $('moveTrash').checked = true;
  const msg = $('moveMsg');
  msg.textContent = '';
  msg.className = 'msg';
  $('moveBar').hidden = true;
  setMoveButtons(true);
  showModal($('dlgMove'), $('moveGo'), moveEscape);
}

async function moveKeep() {
  try { await call('install_keep'); } catch (e) { /* asked again next start */ }
  hideModal($('dlgMove'));
  toast('OK. It will stay where it is, and Dravelle will not ask again.');
}

async function moveGo() {
  const st = moveState || {};
  setMoveButtons(false);
  const bar = $('moveBar');
  const msg = $('moveMsg');
  bar.hidden = false;
  msg.className = 'msg';
  msg.textContent = 'Copying the app and checking its signature...';
  const trashOriginal = st.can_trash_original === true && $('moveTrash').checked;
  try {
    const out = await call('install_move', { trashOriginal });
    bar.hidden = true;
    msg.className = 'msg ok';
    msg.textContent = 'Done. Now at ' + (out && out.dest) + '. Opening the new copy...';
  } catch (e) {
    bar.hidden = true;
    msg.className = 'msg bad';
    msg.textContent = 'Not moved: ' + errText(e);
    setMoveButtons(true);
  }
}

/* ---------- Scan view: scanning ---------- */

function banner(node, style, ...content) {
  node.className = 'banner ' + style;
  node.textContent = '';
  node.append(...content);
  node.hidden = false;
}

async function runScan() {
  if (busy) return;
  busy = true;
  const btn = $('scanBtn');
  btn.disabled = true;
  for (const id of ['errBanner', 'result', 'skipped', 'idle', 'emptyPanel', 'tools', 'actionBar', 'noMatch']) $(id).hidden = true;
  $('groups').textContent = '';
  picked.clear();

  const bar = $('progBar');
  setBar(bar, 0);
  shimmer(bar, true);
  $('progTitle').textContent = 'Scanning (read-only)...';
  $('progRule').textContent = 'Starting';
  $('progFound').textContent = '';
  $('progPath').textContent = '';
  $('progCancel').disabled = false;
  $('placeholders').hidden = false;
  $('progress').hidden = false;

  try {
    const report = await call('scan_disk');
    items = (report && report.items) || [];
    scanned = true;
    draw();
    await drawDisk();
    drawMonthly();
    drawSkipped((report && report.skipped) || [], $('skipped'), runScan);
  } catch (e) {
    scanned = false;
    const text = errText(e);
    if (text.includes('cancelled')) banner($('errBanner'), 'info', 'Scan cancelled. Nothing was changed.');
    else banner($('errBanner'), 'error', 'The scan could not finish: ' + text);
    $('idle').hidden = false;
  } finally {
    $('progress').hidden = true;
    $('placeholders').hidden = true;
    shimmer(bar, false);
    btn.disabled = false;
    btn.textContent = 'Scan again';
    busy = false;
    syncActionBar();
  }
}

function cancelScan() {
  $('progCancel').disabled = true;
  $('progTitle').textContent = 'Stopping...';
  call('cancel_op').catch(() => {});
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function onScanProgress(p) {
  if (!p) return;
  const total = Number(p.rule_total) || 0;
  setBar($('progBar'), total > 0 ? p.rule_index / total : 0);
  setText($('progRule'), 'Checking ' + p.rule_name + ' (' + (Number(p.rule_index) + 1) + ' of ' + total + ')');
  setText($('progFound'), p.items_found > 0 ? plural(p.items_found, 'item') + ', ' + fmt(p.found_bytes) + ' so far' : '');
  setText($('progPath'), p.current_path || '');
}

/* ---------- Scan view: the list ---------- */

function isGuided(it) { return it.action === 'tool-command' || it.action === 'guided-script'; }

function passFilter(it) {
  switch (filter) {
    case 'safe': return typeof it.verdict === 'string' && it.verdict.startsWith('safe');
    case 'review': return it.verdict === 'review';
    case 'tool': return isGuided(it);
    default: return true;
  }
}

const collator = new Intl.Collator();

function sortItems(list) {
  const keyed = list.map((it, i) => ({ it, i }));
  keyed.sort((a, b) => {
    let d = 0;
    if (sortKey === 'name') d = collator.compare(a.it.name, b.it.name);
    else if (sortKey === 'age') d = (b.it.age_days || 0) - (a.it.age_days || 0);
    else d = (b.it.size_bytes || 0) - (a.it.size_bytes || 0);
    return d || a.i - b.i;
  });
  return keyed.map((k) => k.it);
}

function visibleItems() {
  const q = $('search').value.trim().toLowerCase();
  return items.filter((it) => passFilter(it) &&
    (!q || String(it.name).toLowerCase().includes(q) || String(it.path).toLowerCase().includes(q)));
}

// What the last draw put on screen: the selectable items of each unfolded group, and items by id.
let drawnSelectable = new Map();
let itemById = new Map();

function draw() {
  const groupsEl = $('groups');
  groupsEl.textContent = '';
  $('idle').hidden = true;
  show($('emptyPanel'), items.length === 0);
  show($('tools'), items.length > 0);

  const vis = visibleItems();
  show($('noMatch'), items.length > 0 && vis.length === 0);

  const byPack = new Map();
  for (const it of vis) {
    if (!byPack.has(it.pack)) byPack.set(it.pack, []);
    byPack.get(it.pack).push(it);
  }
  const groups = [];
  let order = 0;
  for (const [pack, list] of byPack) {
    groups.push({ pack, list, sum: list.reduce((s, it) => s + (Number(it.size_bytes) || 0), 0), order: order++ });
  }
  groups.sort((a, b) => b.sum - a.sum || a.order - b.order);

  drawnSelectable = new Map();
  itemById = new Map(items.map((it) => [it.id, it]));
  drawGen += 1;
  pendingRows = [];
  const frag = document.createDocumentFragment();
  for (const g of groups) frag.append(drawGroup(g));
  groupsEl.append(frag);
  fillRows(drawGen, FIRST_ROWS);

  syncActionBar();
  refreshBar();
}

// Rows are built in slices: the first screenful at once, the rest a slice per
// task, so a report of thousands of items never holds the page still for long.
const FIRST_ROWS = 200;
const SLICE_MS = 12;
let drawGen = 0;
let pendingRows = [];   // [{rows: container, list: items left, at: index}] in drawing order

function fillRows(gen, maxRows) {
  if (gen !== drawGen) return;
  const t0 = performance.now();
  let made = 0;
  while (pendingRows.length) {
    const job = pendingRows[0];
    const frag = document.createDocumentFragment();
    while (job.at < job.list.length) {
      frag.append(drawRow(job.list[job.at++]));
      made += 1;
      if (maxRows ? made >= maxRows : (made % 25 === 0 && performance.now() - t0 > SLICE_MS)) break;
    }
    job.rows.append(frag);
    if (job.at >= job.list.length) pendingRows.shift();
    if (maxRows ? made >= maxRows : performance.now() - t0 > SLICE_MS) break;
  }
  if (pendingRows.length) setTimeout(() => fillRows(gen, 0), 0);
}

function drawGroup(g) {
  const title = PACKS[g.pack] || g.pack;
  const folded = collapsed.has(g.pack);
  const box = el('section', { class: 'group' + (folded ? ' folded' : ''), 'data-pack': g.pack });
  box.append(el('button', { type: 'button', class: 'group-head', 'aria-expanded': folded ? 'false' : 'true' },
    el('span', { class: 'chev', 'aria-hidden': 'true' }),
    el('span', { class: 'group-title', text: title }),
    el('span', { class: 'group-sum', text: plural(g.list.length, 'item') + ', ' + fmt(g.sum) })));
  if (folded) return box;

  const rows = el('div', { class: 'group-rows' });
  const sel = g.list.filter((it) => it.selectable);
  drawnSelectable.set(g.pack, sel);
  if (sel.length > 1) {
    rows.append(el('label', { class: 'select-all' },
      el('input', {
        type: 'checkbox', class: 'group-all', 'aria-label': 'Select everything in ' + title,
        checked: sel.every((it) => picked.has(it.id)),
      }),
      el('span', { text: 'Select all in this group' })));
  }
  pendingRows.push({ rows, list: sortItems(g.list), at: 0 });
  box.append(rows);
  return box;
}

function drawRow(it) {
  const guided = isGuided(it);
  const size = Number(it.size_bytes) || 0;
  const row = el('div', { class: 'item' + (it.selectable ? '' : ' locked'), 'data-id': it.id });

  const lead = el('div', { class: 'lead' });
  if (it.selectable) {
    lead.append(el('input', {
      type: 'checkbox', class: 'pick', checked: picked.has(it.id), 'aria-label': 'Select ' + it.name + ', ' + fmt(size),
    }));
  }
  row.append(lead);

  const verdictClass = (it.verdict || '').startsWith('safe') ? 'ok'
    : it.verdict === 'review' ? 'warn'
      : (it.verdict === 'keep' || it.verdict === 'blocked') ? 'bad' : 'plain';
  const body = el('div', { class: 'item-body' },
    el('div', { class: 'name-line' },
      el('span', { class: 'item-name', text: it.name }),
      el('span', { class: 'badge ' + verdictClass, text: VERDICT[it.verdict] || it.verdict }),
      guided ? el('span', { class: 'badge accent', text: 'Guided steps' }) : null,
      it.verified === false ? el('span', { class: 'unverified', title: UNVERIFIED_TIP, text: 'unverified' }) : null),
    el('div', { class: 'item-path mono', text: it.path }),
    it.explain ? el('div', { class: 'item-explain', text: it.explain }) : null,
    el('div', {
      class: 'item-regen muted',
      text: 'If removed: ' + it.regen_cost + (it.age_days > 0 ? '. Last changed ' + plural(it.age_days, 'day') + ' ago.' : ''),
    }));

  const closed = it.requires_closed || [];
  if (closed.length) body.append(el('div', { class: 'line-warn', text: 'Quit first: ' + closed.join(', ') }));
  if (it.verdict === 'keep') {
    body.append(el('div', { class: 'line-warn', text: 'Kept by default. Dravelle will not move this. Open it in Finder to choose what to remove.' }));
  }
  if (it.blocked_reason) body.append(el('div', { class: 'line-bad', text: 'Protected: ' + it.blocked_reason }));
  if (guided) body.append(guideBox(it));

  const path = String(it.path || '');
  if ((!guided && path.startsWith('~')) || path.startsWith('/Applications')) {
    body.append(el('div', { class: 'links' }, el('button', { type: 'button', class: 'link reveal', text: 'Show in Finder' })));
  }
  row.append(body);

  const sizeCol = el('div', { class: 'item-size' });
  if (it.size_known === false) sizeCol.append(el('span', { text: 'size n/a' }), el('small', { class: 'muted', text: 'runs a tool' }));
  else sizeCol.append(el('span', { text: fmt(size) }));
  row.append(sizeCol);
  return row;
}

function guideBox(it) {
  const box = el('div', { class: 'guide' }, el('strong', { text: 'Do it yourself, step by step' }));
  const ol = el('ol');
  for (const step of it.guide || []) ol.append(el('li', { text: step }));
  box.append(ol);
  if (it.command) {
    box.append(el('div', { class: 'code-box' }, el('code', { class: 'mono', text: it.command }),
      el('button', { type: 'button', class: 'btn small copy', text: 'Copy' })));
  }
  box.append(el('div', { class: 'muted', text: 'Dravelle never runs this for you.' }));
  return box;
}

// One pair of listeners serves every row, so drawing thousands of rows stays cheap.
function onListChange(ev) {
  const t = ev.target;
  const group = t.closest('.group');
  const sel = (group && drawnSelectable.get(group.dataset.pack)) || [];
  if (t.classList.contains('pick')) {
    const id = t.closest('.item').dataset.id;
    if (t.checked) picked.add(id); else picked.delete(id);
    const all = group && group.querySelector('.group-all');
    if (all) all.checked = sel.every((x) => picked.has(x.id));
    refreshBar();
  } else if (t.classList.contains('group-all')) {
    for (const it of sel) {
      if (t.checked) picked.add(it.id); else picked.delete(it.id);
    }
    redrawKeepingFocus(t, group.dataset.pack, '.group-all');
  }
}

// A redraw replaces the group's controls; a keyboard user stays on the one they used.
function redrawKeepingFocus(control, pack, selector) {
  const had = document.activeElement === control;
  draw();
  if (!had) return;
  for (const g of $('groups').querySelectorAll('.group')) {
    if (g.dataset.pack !== pack) continue;
    const n = g.querySelector(selector);
    if (n) n.focus();
    return;
  }
}

function onListClick(ev) {
  const head = ev.target.closest('.group-head');
  if (head) {
    const pack = head.closest('.group').dataset.pack;
    if (collapsed.has(pack)) collapsed.delete(pack); else collapsed.add(pack);
    redrawKeepingFocus(head, pack, '.group-head');
    return;
  }
  const btn = ev.target.closest('button.reveal, button.copy');
  if (!btn) return;
  const it = itemById.get(btn.closest('.item').dataset.id);
  if (!it) return;
  if (btn.classList.contains('reveal')) reveal(String(it.path));
  else copyCommand(it.command, btn.previousElementSibling);
}

function selectText(node) {
  const sel = window.getSelection();
  const range = document.createRange();
  range.selectNodeContents(node);
  sel.removeAllRanges();
  sel.addRange(range);
}

async function copyCommand(text, codeNode) {
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    toast('Command copied');
    return;
  } catch (e) {
    // Older web views: copy the selected text instead.
  }
  let copied = false;
  try {
    selectText(codeNode);
    copied = document.execCommand('copy');
  } catch (e) {
    copied = false;
  }
  toast(copied ? 'Command copied' : 'Select the command and copy it');
}

async function reveal(path) {
  try { await call('reveal', { path }); } catch (e) { toast(errText(e)); }
}

function chosenItems() {
  return items.filter((it) => it.selectable && picked.has(it.id));
}

function refreshBar() {
  const chosen = chosenItems();
  const n = chosen.length;
  if (n > 0) {
    const total = chosen.reduce((s, it) => s + (Number(it.size_bytes) || 0), 0);
    $('selCount').textContent = plural(n, 'item') + ' selected';
    $('selSize').textContent = fmt(total) + ' will move to the Trash';
  } else {
    $('selCount').textContent = 'Nothing selected';
    $('selSize').textContent = 'Tick items above, or use Select all safe';
  }
  $('btnPreview').disabled = n === 0;
  $('btnMove').disabled = n === 0;
}

function selectAllSafe() {
  for (const it of items) {
    if (it.selectable && typeof it.verdict === 'string' && it.verdict.startsWith('safe')) picked.add(it.id);
  }
  draw();
}

function clearPicks() {
  picked.clear();
  draw();
}

/* ---------- Preview and move ---------- */

async function doClean(preview) {
  if (busy) return;
  const chosen = chosenItems();
  if (chosen.length === 0) return;
  const n = chosen.length;
  const total = chosen.reduce((s, it) => s + (Number(it.size_bytes) || 0), 0);

  if (!preview) {
    const body = el('div', {},
      el('p', { text: 'These go to the Trash, not deleted. You can undo it from here or with Put Back in Finder. Space is only freed once the Trash is emptied.' }));
    const list = el('ul', { class: 'ask-list' });
    for (const it of sortItems(chosen).slice(0, 5)) list.append(el('li', { text: it.name + ' (' + fmt(it.size_bytes) + ')' }));
    if (n > 5) list.append(el('li', { class: 'muted', text: 'and ' + (n - 5) + ' more' }));
    body.append(list);
    const names = [];
    for (const it of chosen) for (const c of it.requires_closed || []) if (!names.includes(c)) names.push(c);
    if (names.length) body.append(el('p', { class: 'line-warn', text: 'Make sure these are closed: ' + names.join(', ') + '.' }));
    const yes = await ask('Move ' + plural(n, 'item') + ' (' + fmt(total) + ') to the Trash?', body, 'Move to Trash', true);
    if (!yes) return;
    if (busy) return;
  }

  busy = true;
  const dlg = $('dlgClean');
  $('cleanTitle').textContent = preview ? 'Previewing (nothing changes)...' : 'Moving to the Trash...';
  $('cleanName').textContent = 'Starting';
  $('cleanCount').textContent = '';
  const bar = $('cleanBar');
  setBar(bar, 0);
  shimmer(bar, true);
  $('cleanStop').disabled = false;
  showModal(dlg, null, null);

  let out;
  try {
    out = await call('clean', { ids: chosen.map((it) => it.id), dryRun: preview, explicitYes: [], confirmLarge: false });
  } catch (e) {
    shimmer(bar, false);
    hideModal(dlg);
    busy = false;
    toast('Could not clean: ' + errText(e));
    return;
  }
  shimmer(bar, false);
  hideModal(dlg);
  busy = false;

  const result = (out && out.result) || {};
  const panel = $('result');
  if (typeof result.refused_all === 'string' && result.refused_all !== '') {
    panel.className = 'card result bad';
    panel.textContent = '';
    panel.append(el('h2', { class: 'result-head', text: 'Nothing was moved' }), el('p', { text: result.refused_all }));
    panel.hidden = false;
    return;
  }
  drawSummary(out, panel);
  panel.hidden = false;
  $('main').scrollTop = 0;

  if (!preview) {
    const moved = new Set((result.outcomes || []).filter((o) => o.status === 'moved').map((o) => o.item_id));
    items = items.filter((it) => !moved.has(it.id));
    picked.clear();
    draw();
    await drawDisk();
    await drawTrashBar();
  }
}

function stopClean() {
  $('cleanStop').disabled = true;
  $('cleanName').textContent = 'Stopping after this item...';
  call('cancel_op').catch(() => {});
}

function onCleanProgress(p) {
  if (!p) return;
  const total = Number(p.total) || 0;
  setBar($('cleanBar'), total > 0 ? p.done / total : 0);
  setText($('cleanName'), p.name || '');
  setText($('cleanCount'), p.done + ' of ' + total);
}

function outcomeName(id) {
  const it = items.find((x) => x.id === id);
  if (it) return it.name;
  const s = String(id);
  const a = s.indexOf('|');
  if (a < 0) return s;
  const b = s.indexOf('|', a + 1);
  return b < 0 ? s.slice(a + 1) : s.slice(a + 1, b);
}

function drawSummary(out, target) {
  const panel = target || $('result');
  const result = (out && out.result) || {};
  const outcomes = result.outcomes || [];
  const moved = outcomes.filter((o) => o.status === 'moved' || o.status === 'would-move').length;
  const left = outcomes.filter((o) => o.status === 'failed' || o.status === 'refused' || o.status === 'skipped').length;

  const details = el('details', { class: 'details' }, el('summary', { text: 'Show details' }));
  const ul = el('ul');
  for (const o of outcomes) {
    ul.append(el('li', { text: outcomeName(o.item_id) + ': ' + o.status + (o.detail ? ' (' + o.detail + ')' : '') }));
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
    buttons.append(el('button', { type: 'button', class: 'btn primary', text: 'Undo, put it all back', onclick: () => doUndo(id) }));
  }
  buttons.append(
    el('button', { type: 'button', class: 'btn', text: 'Open Trash', onclick: openTrash }),
    el('button', { type: 'button', class: 'btn', text: 'View history', onclick: () => go('history') }),
    el('button', { type: 'button', class: 'btn danger-outline', text: 'Empty Trash...', onclick: emptyTrashFlow }));
  panel.append(
    el('h2', { class: 'result-head', text: bytes > 0 ? fmt(bytes) + ' moved to the Trash' : 'Nothing was moved' }),
    el('p', { text: line }), buttons, details);
}

/* ---------- Undo and the Trash ---------- */

async function doUndo(cleanupId, only) {
  let out;
  try {
    out = await call('undo', { cleanupId, only: only || null });
  } catch (e) {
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
  const onScan = currentView === 'scan';
  if (failed.length > 0 && onScan) {
    banner($('errBanner'), 'error', el('strong', { text: 'Some items could not be put back. ' }),
      'Use Put Back in Finder for those: ' + failed.map((f) => f[0]).join(', '));
  }
  if (currentView === 'history') await drawHistory();
  drawDisk();
  drawTrashBar();
  if (onScan) {
    const panel = $('result');
    panel.className = 'card result';
    panel.textContent = '';
    panel.append(el('h2', { class: 'result-head', text: 'Undo finished' }), el('p', { text: msg }),
      el('div', { class: 'btn-row' }, el('button', { type: 'button', class: 'btn primary', text: 'Scan again', onclick: runScan })));
    panel.hidden = false;
  }
}

async function openTrash() {
  try { await call('open_trash'); } catch (e) { toast(errText(e)); }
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

async function emptyTrashFlow() {
  const t = await trashCounts();
  if (t.count === 0) {
    toast('The Trash is already empty.');
    return;
  }
  const body = el('div', {},
    el('p', { text: trashSentenceOf(t) }),
    el('p', { class: 'line-bad', text: 'This permanently deletes everything in the Trash, including items that were not moved by Dravelle. It cannot be undone.' }));
  if (!await ask('Empty the Trash for good?', body, 'Empty Trash', true)) return;
  try {
    await call('empty_trash', { confirm: true });
  } catch (e) {
    toast('Could not empty the Trash: ' + errText(e));
    return;
  }
  toast('Trash emptied.');
  await drawDisk();
  await drawTrashBar();
  if (currentView === 'history') await drawHistory();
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

async function relaunch() {
  try { await call('relaunch'); } catch (e) { toast(errText(e)); }
}

/* ---------- History ---------- */

async function drawHistory() {
  drawTrashBar();
  let list;
  try { list = await call('history'); } catch (e) { return; }
  list = list || [];
  const box = $('histList');
  box.textContent = '';
  show($('histEmpty'), list.length === 0);
  for (const c of list) box.append(historyCard(c));
}

function historyCard(c) {
  const entries = c.entries || [];
  const undone = c.undone || [];
  const isBack = (e) => undone.includes(e.original);
  const card = el('div', { class: 'card hist' });
  const unfolded = openCleanups.has(c.id);

  let sub = plural(entries.length, 'item');
  if (undone.length) sub += ', ' + undone.length + ' put back';
  const listId = 'hist-' + c.id;
  const toggle = el('button', {
    type: 'button', class: 'btn', 'aria-expanded': unfolded ? 'true' : 'false', 'aria-controls': listId,
    text: unfolded ? 'Hide items' : 'Show items',
  });
  const buttons = el('div', { class: 'btn-row' }, toggle,
    el('button', { type: 'button', class: 'btn', text: 'Open in Trash', onclick: openTrash }));
  if (entries.some((e) => !isBack(e) && e.trashed)) {
    buttons.append(el('button', { type: 'button', class: 'btn primary', text: 'Undo all', onclick: () => doUndo(c.id) }));
  }
  card.append(el('div', { class: 'hist-head' },
    el('div', {},
      el('strong', { text: when(c.at) + '. ' + fmt(c.bytes_moved) + ' moved' }),
      el('div', { class: 'muted', text: sub })),
    buttons));

  const ul = el('ul', { class: 'entries', id: listId, hidden: !unfolded });
  for (const e of entries) {
    let right;
    if (isBack(e)) right = el('span', { class: 'tag ok', text: 'Put back' });
    else if (e.trashed) right = el('button', { type: 'button', class: 'btn small', text: 'Undo', onclick: () => doUndo(c.id, [e.original]) });
    else right = el('span', { class: 'muted', text: 'Use Finder Put Back' });
    ul.append(el('li', { class: 'entry' },
      el('div', {}, el('div', { class: 'mono', text: e.original }), el('div', { class: 'muted', text: fmt(e.bytes) })),
      right));
  }
  toggle.addEventListener('click', () => {
    const open = ul.hidden;
    ul.hidden = !open;
    toggle.textContent = open ? 'Hide items' : 'Show items';
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) openCleanups.add(c.id); else openCleanups.delete(c.id);
  });
  card.append(ul);
  return card;
}

/* ---------- Protected ---------- */

async function drawProtected() {
  let list;
  try { list = await call('protected_list'); } catch (e) { return; }
  const box = $('protList');
  box.textContent = '';
  for (const p of list || []) {
    box.append(el('div', { class: 'prot-row' }, el('div', { class: 'mono', text: p.path }), el('div', { text: p.why })));
  }
}

/* ---------- Settings ---------- */

async function drawSettings() {
  let i;
  try { i = await call('app_info'); } catch (e) { return; }
  if (!i) return;
  info = i;
  const s = i.settings || {};
  for (const b of $('themeSeg').querySelectorAll('[data-theme-value]')) {
    b.setAttribute('aria-checked', b.dataset.themeValue === s.theme ? 'true' : 'false');
  }
  drawRoots(s.project_roots || []);
  $('updVersion').textContent = 'Version ' + i.version;
  drawPermPanel();
  drawWherePanel();
}

function drawRoots(roots) {
  const msg = $('rootMsg');
  msg.textContent = rootMsg ? rootMsg.text : '';
  msg.className = 'msg' + (rootMsg ? (rootMsg.ok ? ' ok' : ' bad') : '');
  const box = $('rootList');
  box.textContent = '';
  if (roots.length === 0) {
    box.append(el('p', { class: 'muted', text: 'No folders added yet.' }));
    return;
  }
  for (const r of roots) {
    box.append(el('div', { class: 'root-row' },
      el('span', { class: 'mono', text: r }),
      el('button', { type: 'button', class: 'btn small', text: 'Remove', 'aria-label': 'Remove ' + r, onclick: () => removeRoot(r) })));
  }
}

async function setTheme(theme) {
  let s;
  try { s = await call('set_settings', { theme }); } catch (e) { return; }
  applyTheme(s && s.theme);
  drawSettings();
}

async function addRoot() {
  const field = $('rootField');
  try {
    await call('project_root_add', { path: field.value });
  } catch (e) {
    rootMsg = { text: errText(e), ok: false };
    const msg = $('rootMsg');
    msg.textContent = rootMsg.text;
    msg.className = 'msg bad';
    return;
  }
  rootMsg = { text: 'Added. Scan again to see its projects.', ok: true };
  field.value = '';
  await drawSettings();
}

async function removeRoot(path) {
  try { await call('project_root_remove', { path }); } catch (e) { return; }
  rootMsg = null;
  await drawSettings();
}

async function drawPermPanel() {
  const panel = $('permPanel');
  if (permPanelGone) { panel.hidden = true; return; }
  $('permSentence').textContent = await permStateText();
  let p;
  try {
    p = await call('perm_status');
  } catch (e) {
    permPanelGone = true;
    panel.hidden = true;
    return;
  }
  show($('setRelaunch'), !!(p && p.bundle));
}

async function drawWherePanel() {
  const panel = $('wherePanel');
  if (wherePanelGone) { panel.hidden = true; return; }
  let st;
  try {
    st = await call('install_state');
  } catch (e) {
    wherePanelGone = true;
    panel.hidden = true;
    return;
  }
  const loc = st && st.location;
  let text;
  if (loc === 'in_applications') text = 'Dravelle is in your Applications folder.';
  else if (loc === 'development') text = 'This is a development build, so it is not moved.';
  else text = ((WHERE[loc] || '') + ' It is not in Applications yet.').trim();
  $('whereText').textContent = text;
  show($('whereMove'), loc === 'elsewhere' || loc === 'disk_image' || loc === 'translocated');
}

async function runSelftest() {
  const btn = $('selftestBtn');
  const list = $('selftestList');
  btn.disabled = true;
  btn.textContent = 'Checking...';
  list.textContent = '';
  list.append(el('li', { class: 'muted', text: 'Working...' }));
  let steps = null;
  let failure = null;
  try { steps = await call('selftest'); } catch (e) { failure = errText(e); }
  list.textContent = '';
  if (failure !== null) {
    list.append(el('li', { class: 'bad', text: failure }));
  } else {
    for (const s of steps || []) {
      list.append(el('li', {},
        el('span', { class: s.pass ? 'ok' : 'bad', text: s.pass ? 'Pass' : 'Fail' }), ' ',
        el('strong', { text: s.name }), ' ',
        el('span', { class: 'muted', text: s.note })));
    }
  }
  btn.disabled = false;
  btn.textContent = 'Run check again';
}

/* ---------- Start-up ---------- */

function wire() {
  document.addEventListener('keydown', onKey, true);
  for (const b of document.querySelectorAll('.nav')) b.addEventListener('click', () => go(b.dataset.view));

  $('scanBtn').addEventListener('click', runScan);
  $('progCancel').addEventListener('click', cancelScan);
  $('reminderScan').addEventListener('click', () => { $('reminder').hidden = true; runScan(); });
  $('groups').addEventListener('change', onListChange);
  $('groups').addEventListener('click', onListClick);
  $('search').addEventListener('input', draw);
  $('sort').addEventListener('change', (ev) => { sortKey = ev.target.value; draw(); });
  for (const c of document.querySelectorAll('.chip')) {
    c.addEventListener('click', () => {
      filter = c.dataset.filter;
      for (const o of document.querySelectorAll('.chip')) o.setAttribute('aria-pressed', o === c ? 'true' : 'false');
      draw();
    });
  }
  $('selSafe').addEventListener('click', selectAllSafe);
  $('selClear').addEventListener('click', clearPicks);
  $('btnPreview').addEventListener('click', () => doClean(true));
  $('btnMove').addEventListener('click', () => doClean(false));
  $('cleanStop').addEventListener('click', stopClean);

  $('askOk').addEventListener('click', () => finishAsk(true));
  $('askCancel').addEventListener('click', () => finishAsk(false));

  $('welcomeNext').addEventListener('click', welcomeNext);
  $('welcomeSkip').addEventListener('click', finishWelcome);
  $('permsFda').addEventListener('click', () => openPrivacy('full_disk'));
  $('permsFiles').addEventListener('click', () => openPrivacy('files'));
  $('permsLater').addEventListener('click', () => closePerms(false));
  $('permsDone').addEventListener('click', () => closePerms(true));
  $('moveLater').addEventListener('click', () => hideModal($('dlgMove')));
  $('moveKeep').addEventListener('click', moveKeep);
  $('moveGo').addEventListener('click', moveGo);

  $('histOpenTrash').addEventListener('click', openTrash);
  $('histEmptyTrash').addEventListener('click', emptyTrashFlow);

  for (const b of $('themeSeg').querySelectorAll('[data-theme-value]')) {
    b.addEventListener('click', () => setTheme(b.dataset.themeValue));
  }
  $('rootAdd').addEventListener('click', addRoot);
  $('rootField').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') addRoot(); });
  $('setOpenFda').addEventListener('click', () => openPrivacy('full_disk'));
  $('setOpenFiles').addEventListener('click', () => openPrivacy('files'));
  $('setRelaunch').addEventListener('click', relaunch);
  $('whereMove').addEventListener('click', () => offerMove(true));
  $('selftestBtn').addEventListener('click', runSelftest);
  $('updCheck').addEventListener('click', () => openUrl(((info && info.site) || '') + '/dravelle#download'));
}

async function start() {
  wire();
  try {
    const b = bridge();
    b.listen('scan-progress', onScanProgress);
    b.listen('clean-progress', onCleanProgress);
  } catch (e) {
    // reported by app_info below
  }
  try {
    info = await call('app_info');
  } catch (e) {
    banner($('errBanner'), 'error', 'The app could not start: ' + errText(e));
    return;
  }
  const settings = (info && info.settings) || {};
  applyTheme(settings.theme);
  $('aboutVersion').textContent = 'version ' + info.version;
  $('aboutDataDir').textContent = info.data_dir;
  $('updVersion').textContent = 'Version ' + info.version;
  $('idle').hidden = false;
  await drawDisk();
  if (!settings.welcomed) welcome();
  else startupPrompts();
  drawReminder();
}

document.addEventListener('DOMContentLoaded', start);
