'use strict';

// What every view that moves things to the Trash shares: undo, the Trash
// sentence and emptying it, the cleaning dialog, the result panel and the
// banner of skipped folders. Loaded after common.js and dialogs.js.

/* ---------- Undo and the Trash ---------- */

// Result panels whose "Undo, put it all back" is live: panel -> {id: the
// cleanup it undoes, done(panel, msg, failed): shows how the undo ended there}.
const undoPanels = new Map();

// What undo can still put back of a cleanup, as the history records it: the
// entries not put back yet that have a place in the Trash. History offers
// "Undo all" only while there is one; without one every Undo of it is spent.
function undoLeft(cleanup) {
  const undone = cleanup.undone || [];
  return (cleanup.entries || []).filter((e) => !undone.includes(e.original) && e.trashed);
}

// How the undo of a whole cleanup ended, as the history records it.
function undoneOf(cleanup) {
  const undone = cleanup.undone || [];
  const back = undone.length;
  const left = (cleanup.entries || []).filter((e) => !undone.includes(e.original));
  return [back > 0 ? plural(back, 'item') + ' put back.' : 'Nothing was put back.', left.map((e) => [e.original, ''])];
}

// The outcome of an undo in a result panel whose Undo is spent.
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

// Undoes a cleanup, whole or the given originals of it. `from` is the result
// panel whose Undo started it, if one did.
async function doUndo(cleanupId, only, from) {
  const panels = Array.from(undoPanels).filter(([, p]) => p.id === cleanupId);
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
  await spendPanels(cleanupId, panels, from, msg, failed);
  if (App.view === 'history') await App.views.history.draw();
  drawDisk();
  drawTrashBar();
}

// One rule for every panel that offers to put a cleanup back, in any view and
// after any undo of it: the panel whose Undo ran shows how it ended; any other
// is spent once the history says nothing of the cleanup is left to put back
// (undone whole, or item by item), and stays live while something is.
async function spendPanels(cleanupId, panels, from, msg, failed) {
  let record = null;
  if (panels.some(([panel]) => panel !== from)) {
    try {
      record = ((await call('history')) || []).find((c) => c.id === cleanupId) || null;
    } catch (e) {
      record = null;
    }
  }
  for (const [panel, p] of panels) {
    // A panel drawn anew meanwhile keeps what it has.
    if (undoPanels.get(panel) !== p) continue;
    let outcome = [msg, failed];
    if (panel !== from) {
      if (!record || undoLeft(record).length > 0) {
        panelUndoButtons([[panel]], false);
        continue;
      }
      outcome = undoneOf(record);
    }
    undoPanels.delete(panel);
    // A hidden panel is drawn anew before it shows again.
    if (!panel.hidden) p.done(panel, ...outcome);
  }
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
  const sentence = await trashSummary();
  // A count taken half way through an emptying would only mislead.
  $('trashLine').textContent = trashEmptying ? 'Emptying the Trash...' : sentence;
}

let emptying = false;      // the flow runs: from the first click to the last refresh
let trashEmptying = false;  // the Trash itself is being emptied

// Every "Empty Trash..." button shows the emptying while it runs, and starts nothing.
function emptyTrashButton() {
  const b = el('button', { type: 'button', class: 'btn danger-outline empty-trash', onclick: emptyTrashFlow });
  markEmptying(b);
  return b;
}

function markEmptying(b) {
  b.textContent = trashEmptying ? 'Emptying the Trash...' : 'Empty Trash...';
  if (trashEmptying) b.setAttribute('aria-disabled', 'true');
  else b.removeAttribute('aria-disabled');
}

function showEmptying(on) {
  trashEmptying = on;
  for (const b of document.querySelectorAll('.empty-trash')) markEmptying(b);
  if (on) $('trashLine').textContent = 'Emptying the Trash...';
}

async function emptyTrashFlow() {
  if (emptying) {
    if (trashEmptying) toast('The Trash is already being emptied.');
    return;
  }
  emptying = true;
  try {
    await emptyTrash();
  } finally {
    emptying = false;
  }
}

async function emptyTrash() {
  const t = await trashCounts();
  if (t.count === 0) {
    toast('The Trash is already empty.');
    return;
  }
  const body = el('div', {},
    el('p', { text: trashSentenceOf(t) }),
    el('p', { class: 'line-bad', text: 'This permanently deletes everything in the Trash, including items that were not moved by Dravelle. It cannot be undone.' }));
  if (!await ask('Empty the Trash for good?', body, 'Empty Trash', true)) return;
  // A large Trash takes a while: the confirmation is gone, the buttons show the work.
  showEmptying(true);
  let failure = null;
  try { await call('empty_trash', { confirm: true }); } catch (e) { failure = errText(e); }
  showEmptying(false);
  toast(failure === null ? 'Trash emptied.' : 'Could not empty the Trash: ' + failure);
  // What failed to go is still there: the figures are read again either way.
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
    buttons.append(el('button', { type: 'button', class: 'btn primary undo-all', text: 'Undo, put it all back', onclick: keepingFocus(() => doUndo(id, null, panel), () => panel) }));
  }
  buttons.append(
    el('button', { type: 'button', class: 'btn', text: 'Open Trash', onclick: openTrash }),
    el('button', { type: 'button', class: 'btn', text: 'View history', onclick: () => App.go('history') }),
    emptyTrashButton());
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
