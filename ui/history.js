'use strict';

// The History view: past cleanups, each with its items and undo.

App.views.history = (() => {
  const openCleanups = new Set();     // cards unfolded since the view was opened

  async function draw() {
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
    if (undoLeft(c).length > 0) {
      buttons.append(el('button', { type: 'button', class: 'btn primary', text: 'Undo all', onclick: keepingFocus(() => doUndo(c.id)) }));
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
      else if (e.trashed) right = el('button', { type: 'button', class: 'btn small', text: 'Undo', onclick: keepingFocus(() => doUndo(c.id, [e.original])) });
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

  function wire() {
    $('histOpenTrash').addEventListener('click', openTrash);
    $('histEmptyTrash').addEventListener('click', emptyTrashFlow);
  }

  return {
    wire,
    open() { openCleanups.clear(); return draw(); },
    draw,
  };
})();
