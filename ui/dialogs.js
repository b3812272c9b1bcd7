'use strict';

// Dialogs (open, close, the confirmation, Escape and the focus kept inside)
// and the placing of popup menus. Loaded after common.js.

/* ---------- Dialogs ---------- */

const modals = [];   // open dialogs, topmost last: {ov, prev (the opener), at (where it was), onEscape}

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

// The controls Tab visits in `root`, in order, that are laid out. Rows of a
// long list that are far off screen are not (content-visibility): asking
// where their controls are would lay out the whole list, seconds for
// thousands of rows, and none of them is near the screen anyway.
function tabStops(root) {
  return Array.from(root.querySelectorAll(TAB_STOPS))
    .filter((n) => !n.disabled && n.tabIndex >= 0 && (!n.checkVisibility || n.checkVisibility({ contentVisibilityAuto: true })) &&
      n.getClientRects().length > 0);
}

// While a dialog is open the page behind it and every dialog below it are out
// of reach: no focus, no click, no key. The toast stays outside so that it is
// still announced.
function syncInert() {
  const top = modals[modals.length - 1];
  for (const n of document.body.children) {
    if (n.id === 'toast' || n.tagName === 'SCRIPT') continue;
    n.inert = !!top && n !== top.ov;
  }
}

// Whether `n` can take the focus where it is.
function canHold(n) {
  return !!n && n !== document.body && n.isConnected && !n.disabled && typeof n.focus === 'function' &&
    n.getClientRects().length > 0;
}

// Focus that scrolls nothing; answers whether `n` took it.
function focusStill(n) {
  n.focus({ preventScroll: true });
  return document.activeElement === n;
}

// Whether `n` lies wholly in the part of the window it can be seen in.
function inSight(n) {
  const r = n.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return false;
  const area = visibleArea(n);
  return r.top >= area.top - 1 && r.bottom <= area.bottom + 1;
}

// How far apart two boxes are on screen (0 when they overlap).
function gap(a, b) {
  const dx = Math.max(0, a.left - b.right, b.left - a.right);
  const dy = Math.max(0, a.top - b.bottom, b.top - a.bottom);
  return Math.hypot(dx, dy);
}

// Gives the focus to a control of the view on screen without scrolling it,
// so that what an action just produced stays where the user sees it (a result
// panel scrolled into view, a message below the field). In order: the first
// control in sight inside `result` (a result panel's Undo); the control in
// sight nearest to `result`, or to `at` (where the control that started the
// action was on screen); and with none in sight, the nearest one at all.
function settleOnView(result, at) {
  const view = document.querySelector('main > .view:not([hidden])');
  if (!view) return;
  const shown = result && result.isConnected && result.getClientRects().length > 0 ? result : null;
  // A result drawn just past the edge (a message below the field that was
  // scrolled to) is brought into sight: the view moves to it, never away.
  if (shown && !inSight(shown)) shown.scrollIntoView({ block: 'nearest' });
  const stops = tabStops(view);
  const seen = stops.filter(inSight);
  const own = shown ? seen.find((n) => shown.contains(n)) : null;
  if (own && focusStill(own)) return;
  const to = shown ? shown.getBoundingClientRect() : at;
  const nearest = (list) => (to ? list.map((n) => [gap(n.getBoundingClientRect(), to), n]).sort((a, b) => a[0] - b[0]).map((x) => x[1]) : list);
  for (const n of [...nearest(seen), ...nearest(stops.filter((n) => !seen.includes(n)))]) {
    if (focusStill(n)) return;
  }
}

// Focus into the top dialog, or back onto the page when none is open: to
// `prev` when it can take it, else to the first control of the dialog, or to
// a control of the view near `at` (where `prev` was). Nothing on the page
// scrolls for it: the page did not move under the dialog unless something
// the dialog started moved it there on purpose.
function focusBack(prev, at) {
  if (canHold(prev) && focusStill(prev)) return;
  const top = modals[modals.length - 1];
  if (!top) {
    settleOnView(null, at || null);
    return;
  }
  const first = tabStops(top.ov)[0];
  if (first) first.focus();
  else top.ov.querySelector('.dialog').focus({ preventScroll: true });
}

// After work that turns off, hides or redraws the control that started it (a
// move clears the ticks, a removed key takes its button along, an undo redraws
// History): when that control cannot hold the focus any more, it goes to the
// work's `result` or near it (settleOnView), never scrolling the view away
// from it. A control that was only turned off while the work ran takes the
// focus back. Focus that moved on elsewhere is left alone.
function settleFocus(had, at, result) {
  if (modals.length || !had || had === document.body) return;
  const now = document.activeElement;
  if (now !== had && now !== document.body && now !== null) return;
  if (canHold(had)) {
    if (now !== had) focusStill(had);
    return;
  }
  settleOnView(result, at);
}

// `run` as the action of a control: once it has finished, settleFocus, with
// `resultOf()` naming where the action shows what it did. A click that left
// the focus where it was (WebKit does not focus a clicked button everywhere)
// still counts as coming from the clicked control.
function keepingFocus(run, resultOf) {
  return async (...args) => {
    const ev = args[0];
    const active = document.activeElement;
    const had = active && active !== document.body ? active : (ev && ev.currentTarget instanceof Element ? ev.currentTarget : active);
    const at = had && had !== document.body ? had.getBoundingClientRect() : null;
    try {
      return await run(...args);
    } finally {
      settleFocus(had, at, resultOf ? resultOf() : null);
    }
  };
}

function showModal(ov, focusOn, onEscape) {
  const open = modals.findIndex((m) => m.ov === ov);
  // Opened again while open: focus still goes back where it came from at first.
  const prev = open >= 0 ? modals[open].prev : document.activeElement;
  const at = open >= 0 ? modals[open].at : (prev && prev !== document.body ? prev.getBoundingClientRect() : null);
  if (open >= 0) modals.splice(open, 1);
  modals.push({ ov, prev, at, onEscape: onEscape || null });
  ov.hidden = false;
  syncInert();
  // A dialog opens at its top: focusing a button further down must not scroll
  // its title out of sight. Its buttons stay in view below the scrolling body.
  for (const n of ov.querySelectorAll('.dialog, .dialog-body, .text-box')) n.scrollTop = 0;
  markScrollers(ov);
  // A dialog without buttons (one that only shows work going on) holds the
  // focus itself, so no key reaches the page behind it.
  const box = ov.querySelector('.dialog');
  box.tabIndex = -1;
  const target = focusOn || visibleButtons(ov, 'button.primary')[0] || visibleButtons(ov, 'button')[0] || box;
  target.focus({ preventScroll: true });
}

function hideModal(ov) {
  const i = modals.findIndex((m) => m.ov === ov);
  ov.hidden = true;
  if (i < 0) return;
  const { prev, at } = modals[i];
  modals.splice(i, 1);
  syncInert();
  focusBack(prev, at);
}

let askResolve = null;

// A confirmation dialog; resolves true for the confirm button, false for Cancel
// or Escape.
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

// Escape and Tab for dialogs, caught before any other key handler. Tab and
// Shift+Tab go round the top dialog's controls and never leave it; a key
// meant for a control behind it does nothing.
function onKey(ev) {
  const top = modals[modals.length - 1];
  if (!top) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (top.onEscape) top.onEscape();
    return;
  }
  // WebKitGTK names Shift+Tab "Unidentified" (GTK's ISO_Left_Tab); its key code is still Tab's.
  if (ev.key === 'Tab' || ev.code === 'Tab') {
    markScrollers(top.ov);
    const f = tabStops(top.ov);
    const at = f.indexOf(document.activeElement);
    // Between two of the dialog's controls the web view moves the focus itself
    // (WebKit shows the focus ring only for focus moved that way, or moved by
    // script from a control that showed it). At either end, or from outside
    // its controls, the focus goes round: the next stop would be out of the page.
    const inner = at >= 0 && (ev.shiftKey ? at > 0 : at < f.length - 1);
    if (inner) return;
    ev.preventDefault();
    if (f.length) f[ev.shiftKey ? f.length - 1 : 0].focus();
    return;
  }
  if (!top.ov.contains(ev.target)) {
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }
}

// Focus that lands behind the top dialog anyway (a click where inert is not
// known, the window given back the focus) is put back into it.
function onFocusIn(ev) {
  const top = modals[modals.length - 1];
  if (top && !top.ov.contains(ev.target)) focusBack(null);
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
