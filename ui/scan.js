'use strict';

// The Scan view: scanning with progress, the grouped list of findings, choosing
// items, preview and moving to the Trash, the reminder and the growth card.

App.views.scan = (() => {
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

  let items = [];
  const picked = new Set();
  const collapsed = new Set();
  let scanned = false;
  let filter = 'all';
  let sortKey = 'size';

  // Only the items of a scan can be ticked: the action bar acts on them. The
  // items of an AI report are shown without it, so they offer no tick boxes.
  const pickable = (it) => scanned && it.selectable;

  function syncActionBar() {
    show($('actionBar'), App.view === 'scan' && items.some(pickable));
  }

  /* ---------- Reminder and growth ---------- */

  async function drawReminder() {
    const banner = $('reminder');
    banner.hidden = true;
    let m;
    try { m = await call('monthly_info'); } catch (e) { return; }
    if (!m || m.reminder_due !== true) return;
    $('reminderText').textContent = 'It has been ' + plural(m.days_since, 'day') + ' since your last scan. A quick check shows what grew.';
    banner.hidden = false;
  }

  /* ---------- Scanning ---------- */

  // A scan as the action of a button: the scan button is off while it runs,
  // and a button in a panel or banner the scan hides is gone after it.
  const scanNow = keepingFocus(() => runScan());

  async function runScan() {
    if (App.busy) return;
    App.busy = true;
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
      drawSkipped((report && report.skipped) || [], $('skipped'), scanNow);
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
      App.busy = false;
      syncActionBar();
    }
  }

  // The start-up shows the idle panel once its first command answers; a scan
  // started before that answer has the panel's place, and its list below it.
  function showIdle() {
    if (!scanned && !App.busy && items.length === 0) $('idle').hidden = false;
  }

  function cancelScan() {
    askToStop('progCancel', 'progTitle', 'Stopping...');
  }

  function onScanProgress(p) {
    if (!p) return;
    const total = Number(p.rule_total) || 0;
    setBar($('progBar'), total > 0 ? p.rule_index / total : 0);
    setText($('progRule'), 'Checking ' + p.rule_name + ' (' + (Number(p.rule_index) + 1) + ' of ' + total + ')');
    setText($('progFound'), p.items_found > 0 ? plural(p.items_found, 'item') + ', ' + fmt(p.found_bytes) + ' so far' : '');
    setText($('progPath'), p.current_path || '');
  }

  /* ---------- The list ---------- */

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
    const sel = g.list.filter(pickable);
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
    if (pickable(it)) {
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
    const links = el('div', { class: 'links' });
    if (!it.blocked_reason) links.append(el('button', { type: 'button', class: 'link explain', text: 'Ask Claude: is this safe to remove?' }));
    if ((!guided && path.startsWith('~')) || path.startsWith('/Applications')) {
      links.append(el('button', { type: 'button', class: 'link reveal', text: 'Show in Finder' }));
    }
    if (links.firstChild) body.append(links);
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
    const btn = ev.target.closest('button.reveal, button.copy, button.explain');
    if (!btn) return;
    const it = itemById.get(btn.closest('.item').dataset.id);
    if (!it) return;
    if (btn.classList.contains('reveal')) reveal(String(it.path));
    else if (btn.classList.contains('explain')) App.views.ai.explainItem(it.id, it.name);
    else copyCommand(it.command, btn.previousElementSibling);
  }

  async function copyCommand(text, codeNode) {
    toast(await copyText(text, codeNode) ? 'Command copied' : 'Select the command and copy it');
  }

  function chosenItems() {
    return items.filter((it) => pickable(it) && picked.has(it.id));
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
      if (pickable(it) && typeof it.verdict === 'string' && it.verdict.startsWith('safe')) picked.add(it.id);
    }
    draw();
  }

  function clearPicks() {
    picked.clear();
    draw();
  }

  /* ---------- Preview and move ---------- */

  async function doClean(preview) {
    if (App.busy) return;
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
      if (App.busy) return;
    }

    const out = await runWithCleanDialog(preview ? 'Previewing (nothing changes)...' : 'Moving to the Trash...', 'clean',
      { ids: chosen.map((it) => it.id), dryRun: preview, explicitYes: [], confirmLarge: false }, 'Could not clean: ');
    if (out === null) return;

    const result = (out && out.result) || {};
    const panel = $('result');
    if (typeof result.refused_all === 'string' && result.refused_all !== '') {
      drawNothingMoved(panel, el('p', { text: result.refused_all }));
      return;
    }
    drawSummary(out, panel, (id) => { const it = items.find((x) => x.id === id); return it ? it.name : null; },
      (_panel, msg, failed) => undoFinished(msg, failed));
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

  // An AI report replaces the list: its items are shown, not yet as a scan
  // (no action bar), with no ticks.
  function takeItems(list) {
    items = list;
    scanned = false;
    picked.clear();
    draw();
  }

  function undoFinished(msg, failed) {
    if (failed.length > 0) {
      banner($('errBanner'), 'error', el('strong', { text: 'Some items could not be put back. ' }),
        'Use Put Back in Finder for those: ' + failed.map((f) => f[0]).join(', '));
    }
    const panel = $('result');
    panel.className = 'card result';
    panel.textContent = '';
    panel.append(el('h2', { class: 'result-head', text: 'Undo finished' }), el('p', { text: msg }),
      el('div', { class: 'btn-row' }, el('button', { type: 'button', class: 'btn primary', text: 'Scan again', onclick: scanNow })));
    panel.hidden = false;
  }

  function wire() {
    $('scanBtn').addEventListener('click', scanNow);
    $('progCancel').addEventListener('click', cancelScan);
    $('reminderScan').addEventListener('click', keepingFocus(() => { $('reminder').hidden = true; return runScan(); }));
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
    $('btnPreview').addEventListener('click', keepingFocus(() => doClean(true), () => $('result')));
    $('btnMove').addEventListener('click', keepingFocus(() => doClean(false), () => $('result')));
  }

  return {
    wire, open: syncActionBar, leave: syncActionBar, runScan, drawReminder, takeItems, showIdle,
    onScanProgress,
  };
})();
