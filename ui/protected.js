'use strict';

// The Protected view: the places Dravelle never touches, and why.

App.views.protected = (() => {
  async function draw() {
    let list;
    try { list = await call('protected_list'); } catch (e) { return; }
    const box = $('protList');
    box.textContent = '';
    for (const p of list || []) {
      box.append(el('div', { class: 'prot-row' }, el('div', { class: 'mono', text: p.path }), el('div', { text: p.why })));
    }
  }

  return { wire() {}, open: draw };
})();
