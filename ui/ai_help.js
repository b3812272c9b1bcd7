'use strict';

// The AI view's panel "Ask Claude about it": why the disk is full, and the
// security review whose flagged folders can be ticked and moved to the Trash.

App.views.aiHelp = (() => {
  const SEVERITY_CLASS = { high: 'bad', warn: 'warn', info: 'plain' };

  let sec = null;   // {summary, dropped, flags, ticked: Set of item ids}

  function reset() {
    sec = null;
  }

  function out() {
    const box = $('aiHelpOut');
    box.textContent = '';
    box.hidden = false;
    return box;
  }

  async function askWhy() {
    const ai = App.views.ai;
    const transport = ai.helperTransport();
    if (!transport) return;
    const answer = await ai.consentAsk(transport, 'why', null, null);
    if (!answer) return;
    out().append(el('strong', { text: 'Why is my disk full?' }), el('p', { class: 'answer-text', text: answer.text || '' }));
  }

  async function askSecurity() {
    const ai = App.views.ai;
    const transport = ai.helperTransport();
    if (!transport) return;
    const answer = await ai.consentAsk(transport, 'security', null, null);
    if (!answer || !answer.security) return;
    const s = answer.security;
    sec = { summary: s.summary || '', dropped: Number(s.dropped) || 0, flags: s.flags || [], ticked: new Set() };
    drawSecurity();
  }

  function tickedFlags() {
    return sec ? sec.flags.filter((f) => f.can_trash && sec.ticked.has(f.item_id)) : [];
  }

  function drawSecurity() {
    const box = out();
    if (!sec) return;
    box.append(el('strong', { text: 'Security review' }), el('p', { text: sec.summary }));
    for (const f of sec.flags) box.append(flagRow(f));
    if (sec.flags.length === 0) box.append(el('p', { class: 'muted', text: 'Claude flagged nothing.' }));
    if (sec.dropped > 0) box.append(el('p', { class: 'muted', text: sec.dropped + ' flag(s) were ignored because they were not in your report.' }));
    const movable = sec.flags.some((f) => f.can_trash);
    if (movable) {
      const chosen = tickedFlags();
      const n = chosen.length;
      const total = chosen.reduce((s, f) => s + (Number(f.size_bytes) || 0), 0);
      box.append(el('div', { class: 'approve-bar sec-bar' },
        el('div', { class: 'sel-lines' },
          el('strong', { text: n > 0 ? plural(n, 'folder') + ' ticked' : 'Nothing ticked' }),
          el('span', { class: 'muted', text: n > 0 ? ' ' + fmt(total) + ' would move to the Trash' : ' Tick the folders you want to move to the Trash' })),
        el('div', { class: 'btn-row' },
          el('button', { type: 'button', class: 'btn', text: 'Clear', onclick: keepingFocus(() => { sec.ticked.clear(); drawSecurity(); }) }),
          el('button', { type: 'button', class: 'btn primary', text: 'Move ticked folders to the Trash...', disabled: n === 0, onclick: keepingFocus(moveTicked, () => $('aiResult')) }))));
    }
    box.append(el('p', {
      class: 'muted',
      text: movable
        ? 'Suggestions only. Nothing is ticked and nothing moves until you tick folders and confirm. Folders go to the Trash, never deleted, so Undo works.'
        : 'Suggestions only. Nothing was changed.',
    }));
  }

  function flagRow(f) {
    const size = Number(f.size_bytes) || 0;
    const row = el('div', { class: 'item flag-row', 'data-id': f.item_id });
    const lead = el('div', { class: 'lead' });
    if (f.can_trash) {
      const box = el('input', {
        type: 'checkbox', class: 'tick', checked: sec.ticked.has(f.item_id),
        'aria-label': 'Tick ' + f.name + ', ' + fmt(size) + ', to move to the Trash',
      });
      box.addEventListener('change', () => {
        if (box.checked) sec.ticked.add(f.item_id); else sec.ticked.delete(f.item_id);
        drawSecurity();
        const again = Array.from($('aiHelpOut').querySelectorAll('.flag-row')).find((r) => r.dataset.id === f.item_id);
        if (again) again.querySelector('.tick').focus();
      });
      lead.append(box);
    }
    row.append(lead);
    const body = el('div', { class: 'item-body' },
      el('div', { class: 'name-line' },
        el('span', { class: 'badge ' + (SEVERITY_CLASS[f.severity] || 'plain'), text: f.severity }),
        el('span', { class: 'item-name', text: f.name }),
        el('span', { class: 'muted', text: fmt(size) })),
      el('div', { text: f.note }),
      el('div', { class: 'item-path mono', text: f.path }));
    if (f.can_trash && String(f.path || '').startsWith('~')) {
      body.append(el('div', { class: 'links' },
        el('button', { type: 'button', class: 'link', text: 'Show in Finder', onclick: () => reveal(String(f.path)) })));
    } else if (!f.can_trash) {
      body.append(el('div', { class: 'line-warn', text: 'Cannot be moved from here. ' + f.why_not }));
    }
    row.append(body);
    return row;
  }

  async function moveTicked() {
    if (App.busy || !sec) return;
    const chosen = tickedFlags();
    const n = chosen.length;
    if (n === 0) return;
    const total = chosen.reduce((s, f) => s + (Number(f.size_bytes) || 0), 0);
    const body = App.views.aiPlan.moveList(chosen, 'These go to the Trash, not deleted. You can undo it from here or with Put Back in Finder. Folders that hold a git repository, signing keys or your personal files are never moved, even if ticked.');
    if (!await ask('Move ' + plural(n, 'folder') + ' (' + fmt(total) + ') to the Trash?', body, 'Move to Trash', true)) return;
    if (App.busy || !sec) return;
    const ids = chosen.map((f) => f.item_id);
    const outcome = await runWithCleanDialog('Moving to the Trash...', 'security_trash', { ids, confirm: true },
      'Could not move them: ');
    if (outcome === null) return;
    const names = new Map(chosen.map((f) => [f.item_id, f.name]));
    if (App.views.aiPlan.showMoveResult(outcome, (id) => names.get(id) || null)) return;
    const moved = new Set((((outcome && outcome.result) || {}).outcomes || []).filter((o) => o.status === 'moved').map((o) => o.item_id));
    sec.flags = sec.flags.filter((f) => !moved.has(f.item_id));
    for (const id of moved) sec.ticked.delete(id);
    drawSecurity();
    drawDisk();
  }

  function wire() {
    $('aiWhy').addEventListener('click', askWhy);
    $('aiSecurity').addEventListener('click', askSecurity);
  }

  return { wire, reset };
})();
