'use strict';

// The AI view's plan side: checking a plan (pasted, loaded, asked for or
// watched), step 4 with its approvals, moving them to the Trash with the
// result panel, and the watcher of the hand-off folder.

App.views.aiPlan = (() => {
  const UNKNOWN = 'unknown-large|';
  const POLL_MS = 2000;
  const ai = App.views.ai.state;

  let typed = false;   // the plan box holds text the user entered and has not checked

  // The page's own writes to the plan box; they are not the user's text.
  function setPlanBox(text) {
    $('aiPlan').value = text;
    typed = false;
  }

  /* ---------- Checking a plan ---------- */

  function planLine(review) {
    const n = (review.propose_ids || []).length;
    const rejected = Number(review.rejected) || 0;
    return 'Plan checked: ' + plural(n, 'item') + ' proposed' +
      (rejected > 0 ? ', ' + rejected + ' thrown out because they were not allowed or not in your report' : '') +
      '. Nothing has been cleaned.';
  }

  // A checked plan: approvals start again from the low-risk, rule-backed proposals.
  function takeReview(review, lead) {
    ai.review = review;
    ai.picked.clear();
    for (const e of review.entries || []) {
      if (e.status === 'propose' && e.risk === 'low' && !String(e.item_id).startsWith(UNKNOWN)) ai.picked.add(e.item_id);
    }
    const msg = $('aiPlanMsg');
    msg.className = 'msg ok';
    msg.textContent = (lead || '') + planLine(review);
    drawAiResult();
    $('aiStep4').hidden = false;
    $('aiResult').hidden = true;
    if (lead) $('aiStep4').scrollIntoView({ block: 'start' });
  }

  async function aiCheck(text) {
    const msg = $('aiPlanMsg');
    msg.className = 'msg';
    msg.textContent = 'Checking...';
    let review;
    try {
      review = await call('ai_review', { text });
    } catch (e) {
      msg.className = 'msg bad';
      msg.textContent = errText(e);
      $('aiStep4').hidden = true;
      return false;
    }
    // Checked: from now on it is a plan like any other.
    if (text === $('aiPlan').value) typed = false;
    takeReview(review || {}, null);
    return true;
  }

  async function loadSavedPlan() {
    let text;
    try {
      text = await call('ai_handoff_plan');
    } catch (e) {
      const msg = $('aiPlanMsg');
      msg.className = 'msg bad';
      msg.textContent = errText(e);
      return;
    }
    setPlanBox(String(text));
    await aiCheck(String(text));
  }

  /* ---------- Step 4 ---------- */

  const GROUPS = [
    ['propose', 'Claude suggests moving to the Trash'],
    ['ask', 'Claude is not sure'],
    ['keep', 'Claude suggests keeping'],
    ['rejected', 'Thrown out by Dravelle'],
  ];
  const RISK_CLASS = { low: 'ok', medium: 'warn', high: 'bad' };

  function drawAiResult() {
    const list = $('aiList');
    list.textContent = '';
    const entries = (ai.review && ai.review.entries) || [];
    if (entries.length === 0) list.append(el('p', { class: 'muted', text: 'The plan did not mention any items.' }));
    for (const [status, title] of GROUPS) {
      const group = entries.filter((e) => e.status === status)
        .map((e, i) => ({ e, i }))
        .sort((a, b) => (Number(b.e.size_bytes) || 0) - (Number(a.e.size_bytes) || 0) || a.i - b.i)
        .map((x) => x.e);
      if (group.length === 0) continue;
      const box = el('section', { class: 'plan-group' }, el('h3', { text: title + ' (' + group.length + ')' }));
      for (const e of group) box.append(planRow(e));
      list.append(box);
    }
    drawApproveBar();
  }

  function planRow(e) {
    const propose = e.status === 'propose';
    const size = Number(e.size_bytes) || 0;
    const unknown = String(e.item_id).startsWith(UNKNOWN);
    const row = el('div', { class: 'item plan-row' + (propose ? '' : ' dim'), 'data-id': e.item_id });
    const lead = el('div', { class: 'lead' });
    if (propose) {
      lead.append(el('input', {
        type: 'checkbox', class: 'approve', checked: ai.picked.has(e.item_id), 'aria-label': 'Approve ' + e.name + ', ' + fmt(size),
      }));
    }
    row.append(lead);
    let badge = null;
    if (e.status === 'keep') badge = el('span', { class: 'badge', text: 'Claude says keep' });
    else if (e.status === 'ask') badge = el('span', { class: 'badge warn', text: 'Claude is unsure' });
    else if (e.status === 'rejected') badge = el('span', { class: 'badge bad', text: 'Thrown out' });
    const body = el('div', { class: 'item-body' },
      el('div', { class: 'name-line' },
        el('span', { class: 'item-name', text: e.name }),
        badge,
        propose ? el('span', { class: 'badge ' + (RISK_CLASS[e.risk] || 'plain'), text: 'Risk: ' + e.risk }) : null,
        unknown ? el('span', { class: 'badge bad', text: 'Unknown folder' }) : null),
      e.path ? el('div', { class: 'item-path mono', text: e.path }) : null,
      e.reason ? el('div', { class: 'item-explain', text: 'Claude: ' + e.reason }) : null,
      e.note ? el('div', { class: 'line-warn', text: e.note }) : null);
    if (propose && String(e.path || '').startsWith('~')) {
      body.append(el('div', { class: 'links' },
        el('button', { type: 'button', class: 'link', text: 'Show in Finder', onclick: () => reveal(String(e.path)) }),
        el('button', { type: 'button', class: 'link', text: 'Ask Claude: is this safe?', onclick: () => App.views.ai.explainItem(e.item_id, e.name) })));
    }
    row.append(body);
    row.append(el('div', { class: 'item-size' }, size !== 0 ? el('span', { text: fmt(size) }) : null));
    return row;
  }

  function approved() {
    const entries = (ai.review && ai.review.entries) || [];
    return entries.filter((e) => e.status === 'propose' && ai.picked.has(e.item_id));
  }

  function drawApproveBar() {
    const chosen = approved();
    const n = chosen.length;
    if (n > 0) {
      $('aiSelCount').textContent = plural(n, 'item') + ' approved';
      $('aiSelSize').textContent = fmt(chosen.reduce((s, e) => s + (Number(e.size_bytes) || 0), 0)) + ' will move to the Trash';
    } else {
      $('aiSelCount').textContent = 'Nothing selected';
      $('aiSelSize').textContent = ' Tick the items you approve';
    }
    $('aiMove').disabled = n === 0;
  }

  function onApproveChange(ev) {
    const t = ev.target;
    if (!t.classList.contains('approve')) return;
    const id = t.closest('.plan-row').dataset.id;
    if (t.checked) ai.picked.add(id); else ai.picked.delete(id);
    drawApproveBar();
  }

  // The confirmation body shared by the moves of this view: the first six
  // names, and a warning when folders no rule knows are among them.
  function moveList(chosen, text) {
    const body = el('div', {}, el('p', { text }));
    const list = el('ul', { class: 'ask-list' });
    for (const c of chosen.slice(0, 6)) list.append(el('li', { text: c.name + ' (' + fmt(c.size_bytes) + ')' }));
    if (chosen.length > 6) list.append(el('li', { class: 'muted', text: 'and ' + (chosen.length - 6) + ' more' }));
    body.append(list);
    const k = chosen.filter((c) => String(c.item_id).startsWith(UNKNOWN)).length;
    if (k > 0) {
      body.append(el('p', {
        class: 'line-warn',
        text: plural(k, 'folder') + ' here ' + (k === 1 ? 'is' : 'are') + ' not known to Dravelle. Only continue if you have checked what ' + (k === 1 ? 'it is' : 'they are') + '.',
      }));
    }
    return body;
  }

  async function moveApproved() {
    if (App.busy) return;
    const chosen = approved();
    const n = chosen.length;
    if (n === 0) return;
    const total = chosen.reduce((s, e) => s + (Number(e.size_bytes) || 0), 0);
    const body = moveList(chosen, 'These go to the Trash, not deleted. You can undo it from here or with Put Back in Finder.');
    if (!await ask('Move ' + plural(n, 'item') + ' (' + fmt(total) + ') to the Trash?', body, 'Move to Trash', true)) return;
    if (App.busy) return;
    const ids = chosen.map((e) => e.item_id);
    const out = await runWithCleanDialog('Moving to the Trash...', 'clean',
      { ids, dryRun: false, explicitYes: ids, confirmLarge: false }, 'Could not clean: ');
    if (out === null) return;
    const names = new Map(chosen.map((e) => [e.item_id, e.name]));
    if (showMoveResult(out, (id) => names.get(id) || null)) return;
    const moved = new Set((((out && out.result) || {}).outcomes || []).filter((o) => o.status === 'moved').map((o) => o.item_id));
    if (ai.review) {
      ai.review.entries = (ai.review.entries || []).filter((e) => !moved.has(e.item_id));
      ai.review.propose_ids = (ai.review.propose_ids || []).filter((id) => !moved.has(id));
    }
    for (const id of moved) ai.picked.delete(id);
    drawAiResult();
    drawDisk();
  }

  // The reason a move gives for an id that the current scan does not hold:
  // a scan ran after the report was built, and the item is not in it.
  const SCAN_CHANGED = 'The scan changed since the report was built. Build the report again.';

  // A review entry thrown out because the scan does not hold its item.
  const gone = (e) => e.status === 'rejected' && e.note === 'This item is not in your scan, so it was ignored.';

  // Whether a move refused items because the current scan does not hold them:
  // a clean refuses such an id on its own, and a security move throws it out
  // in the review of the ticks before anything runs.
  function notInScan(out) {
    const outcomes = ((out && out.result) || {}).outcomes || [];
    const entries = ((out && out.review) || {}).entries || [];
    return outcomes.some((o) => o.status === 'refused' && o.detail === 'unknown item id') || entries.some(gone);
  }

  // Draws a move's answer into the result panel of this view. Answers true when
  // the run was refused as a whole (nothing moved).
  function showMoveResult(out, nameOf) {
    const result = (out && out.result) || {};
    const panel = $('aiResult');
    const changed = notInScan(out);
    if (typeof result.refused_all === 'string' && result.refused_all !== '') {
      // When every ticked item is simply gone from the scan, the general
      // refusal (which speaks of protected folders) would mislead.
      const entries = ((out && out.review) || {}).entries || [];
      const allGone = changed && entries.every((e) => e.status !== 'rejected' || gone(e));
      drawNothingMoved(panel,
        allGone ? null : el('p', { text: result.refused_all }),
        changed ? el('p', { class: 'line-warn', text: SCAN_CHANGED }) : null);
      return true;
    }
    drawSummary(out, panel, nameOf);
    if (changed) panel.querySelector('.result-head + p').after(el('p', { class: 'line-warn', text: SCAN_CHANGED }));
    panel.hidden = false;
    panel.scrollIntoView({ block: 'start' });
    return false;
  }

  /* ---------- The plan watcher ---------- */

  const KEPT_TEXT = 'A new plan arrived. The text you entered is kept until you choose.';
  let polling = false;
  let pendingPlan = null;   // a watched plan waiting behind the banner

  async function pollPlan() {
    if (polling || !ai.prep || ai.busy || App.view !== 'ai') return;
    polling = true;
    try {
      let poll;
      try { poll = await call('ai_plan_poll'); } catch (e) { return; }
      if (!poll) return;
      if (poll.state === 'ready') {
        const text = String(poll.message || '');
        const banner = $('aiPlanBanner');
        const ticks = !!(ai.review && ai.picked.size > 0);
        // Text the user entered and has not checked yet is theirs: it is never
        // replaced without their word.
        const own = typed && $('aiPlan').value.trim() !== '';
        if (ticks || own) {
          pendingPlan = text;
          banner.textContent = '';
          banner.append(el('p', { text: ticks ? 'A new plan arrived. Your current ticks are kept until you choose.' : KEPT_TEXT }),
            el('button', { type: 'button', class: 'btn primary', text: 'Review the new plan', onclick: reviewPending }));
          banner.hidden = false;
          return;
        }
        setPlanBox(text);
        await aiCheck(text);
        banner.textContent = '';
        banner.append(el('p', { text: 'Plan received from Claude. Review it below: nothing is cleaned until you tick items and confirm.' }));
        banner.hidden = false;
        $('aiStep4').scrollIntoView({ block: 'start' });
      } else if (poll.state === 'invalid' || poll.state === 'stale') {
        const msg = $('aiPlanMsg');
        msg.className = 'msg bad';
        msg.textContent = 'A plan file appeared but was not loaded: ' + poll.message;
      }
    } finally {
      polling = false;
    }
  }

  function reviewPending() {
    $('aiPlanBanner').hidden = true;
    const text = pendingPlan || '';
    pendingPlan = null;
    setPlanBox(text);
    aiCheck(text);
  }

  function reset() {
    pendingPlan = null;
  }

  function wire() {
    $('aiPlan').addEventListener('input', () => { typed = true; });
    $('aiCheck').addEventListener('click', () => aiCheck($('aiPlan').value));
    $('aiLoadPlan').addEventListener('click', loadSavedPlan);
    $('aiList').addEventListener('change', onApproveChange);
    $('aiClear').addEventListener('click', () => { ai.picked.clear(); drawAiResult(); });
    $('aiMove').addEventListener('click', keepingFocus(moveApproved, () => $('aiResult')));
    setInterval(pollPlan, POLL_MS);
  }

  return { wire, reset, setPlanBox, takeReview, moveList, showMoveResult };
})();
