'use strict';

// Dialogs (open, close, the confirmation, Escape and the focus kept inside)
// and the placing of popup menus. Loaded after common.js.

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
