'use strict';

// The AI view: build the privacy-aware report, ask Claude (or send the prompt
// elsewhere), bring the plan back, approve what moves. Also the consent dialog
// every question goes through, and asking about one item.

App.views.ai = (() => {
  const SEND = {
    claude: {
      way: 'send_claude', label: 'Send to Claude',
      hint: 'Opens Claude in your web browser and copies the prompt. The answer shows up in the browser, not in this app.',
      extra: ' If your Claude can read files it writes plan.json to the handoff folder and this app picks it up by itself.',
    },
    vantrel: {
      way: 'send_vantrel', label: 'Send to Vantrel',
      hint: 'Opens Vantrel and copies the prompt. The answer shows up in Vantrel, not in this app.',
      extra: ' Ask an agent there to read the handoff folder; its plan.json shows up here by itself.',
    },
    other: {
      way: 'send_other', label: 'Copy for any AI',
      hint: 'Copies a plain prompt. Nothing opens. Paste it into ChatGPT, Gemini, a local model or any chat, then paste the reply into step 3.',
      extra: '',
    },
  };

  const PRIV_NOTE = {
    standard: 'Claude sees folder names and sizes. It never sees your username or the names of files inside folders.',
    folders: 'Claude sees only sizes and the names of folders that rules know (like Xcode DerivedData). Folders no rule knows, and your Unity projects, appear as "Large folder 1".',
  };

  const KIND_TITLE = {
    plan: 'Ask Claude for a cleanup plan',
    why: 'Ask Claude: why is my disk full?',
    security: 'Ask Claude for a security review',
    explain: 'Ask Claude about this folder',
  };

  const CLAUDE_DOWNLOAD = 'https://claude.ai/download';
  const UNKNOWN = 'unknown-large|';
  const POLL_MS = 2000;

  const ai = {
    busy: false,        // a report is being built
    prep: null,         // last AiPrep
    review: null,       // last PlanReview
    picked: new Set(),  // approved ids of the review
    tr: null,           // last Transports, null when that failed
    ways: null,         // WaysOut, fetched once
  };

  /* ---------- Local storage (its failures are ignored) ---------- */

  function stored(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }

  function store(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* the choice lasts this session only */ }
  }

  function sendChoice() {
    const v = stored('dvl.sendTo');
    return v === 'claude' || v === 'vantrel' || v === 'other' ? v : 'claude';
  }

  /* ---------- Transports and ways ---------- */

  async function loadTransports() {
    try { ai.tr = (await call('ai_transports')) || null; } catch (e) { ai.tr = null; }
    return ai.tr;
  }

  async function loadWays() {
    if (ai.ways) return;
    try { ai.ways = (await call('ai_ways')) || null; } catch (e) { ai.ways = null; }
  }

  function wayOf(id) {
    const list = (ai.ways && ai.ways.ways) || [];
    return list.find((w) => w.id === id) || null;
  }

  function vantrelReady() {
    return !!(ai.tr && ai.tr.vantrel && ai.tr.vantrel.state === 'ready');
  }

  // Where every question other than the plan goes: the first one that is ready.
  function helperTransport() {
    const t = ai.tr;
    if (!t) return null;
    if (t.cli_found === true) return 'cli';
    if (t.api_key_saved === true) return 'api';
    if (vantrelReady()) return 'vantrel';
    return null;
  }

  function setWayButton(btnId, subId, way) {
    if (!way) return;
    const b = $(btnId);
    b.textContent = way.label;
    b.title = way.tooltip;
    $(subId).textContent = way.subtext;
  }

  function drawWays() {
    const t = ai.tr;
    const have = !!ai.prep;
    if (ai.ways) {
      setWayButton('aiAskCli', 'aiAskCliSub', wayOf('ask_claude'));
      setWayButton('aiAskVantrel', 'aiAskVantrelSub', wayOf('ask_vantrel'));
      setWayButton('aiAskApi', 'aiAskApiSub', wayOf('ask_api'));
      $('aiGroupAsk').textContent = ai.ways.group_ask;
      $('aiGroupSend').textContent = ai.ways.group_send;
      $('aiHintText').textContent = ai.ways.first_run_hint;
      show($('aiHint'), stored('dvl.wayHintSeen') !== '1');
    }
    drawSendButton();

    const cli = !!(t && t.cli_found === true);
    $('aiCliState').textContent = cli
      ? 'Claude was found on this Mac. It runs locally and uses your own Claude plan.'
      : 'Claude Code was not found on this Mac (install it from ' + CLAUDE_DOWNLOAD + '), so Ask my Claude is not available.';
    $('aiAskCli').disabled = !(cli && have);

    let vstate = '';
    if (t && t.vantrel) vstate = vantrelReady() ? 'Vantrel is running on this Mac.' : String(t.vantrel.message || '');
    $('aiVantrelState').textContent = vstate;
    $('aiAskVantrel').disabled = !(vantrelReady() && have);

    const key = !!(t && t.api_key_saved === true);
    $('aiApiState').textContent = key
      ? 'API key saved in your Keychain. Model: ' + t.model + '.'
      : 'API key mode is optional and off. Add a key in Settings to use it.';
    $('aiAskApi').disabled = !(key && have);
    show($('aiSetupKey'), !key);

    $('aiSend').disabled = !have;
    $('aiSendMenuBtn').disabled = !have;
    const helper = have && helperTransport() !== null;
    $('aiWhy').disabled = !helper;
    $('aiSecurity').disabled = !helper;
  }

  function drawSendButton() {
    const choice = sendChoice();
    const own = SEND[choice];
    const way = wayOf(own.way);
    const main = $('aiSend');
    main.textContent = way ? way.label : own.label;
    main.title = way ? way.tooltip : '';
    $('aiSendHint').textContent = (way ? way.subtext : own.hint) + own.extra;
    for (const item of $('aiSendMenu').querySelectorAll('[data-send]')) {
      const c = item.dataset.send;
      const w = wayOf(SEND[c].way);
      const label = item.querySelector('.menu-label');
      const base = w ? w.label : label.dataset.base || label.textContent.replace(/ \(current\)$/, '');
      label.dataset.base = base;
      label.textContent = base + (c === choice ? ' (current)' : '');
      if (w) {
        item.querySelector('.menu-sub').textContent = w.subtext;
        item.title = w.tooltip;
      }
      item.setAttribute('aria-checked', c === choice ? 'true' : 'false');
    }
  }

  /* ---------- The send menu ---------- */

  function menuItems() { return Array.from($('aiSendMenu').querySelectorAll('[role="menuitemradio"]')); }

  function openMenu(on) {
    const menu = $('aiSendMenu');
    menu.hidden = !on;
    $('aiSendMenuBtn').setAttribute('aria-expanded', on ? 'true' : 'false');
    if (on) menuItems()[0].focus();
  }

  function onMenuKey(ev) {
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      openMenu(false);
      $('aiSendMenuBtn').focus();
    } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      const step = ev.key === 'ArrowDown' ? 1 : items.length - 1;
      items[((at < 0 ? 0 : at) + step) % items.length].focus();
    }
  }

  function chooseSend(choice) {
    store('dvl.sendTo', choice);
    openMenu(false);
    $('aiSendMenuBtn').focus();
    drawSendButton();
    sendTo(choice);
  }

  /* ---------- Opening the view ---------- */

  async function drawAi() {
    await Promise.all([loadTransports(), loadWays()]);
    drawWays();
    drawMonthly();
    drawPrivacy();
  }

  function drawPrivacy() {
    const priv = (ai.tr && ai.tr.privacy === 'folders') ? 'folders' : 'standard';
    for (const b of $('aiPrivSeg').querySelectorAll('[data-priv]')) {
      b.setAttribute('aria-checked', b.dataset.priv === priv ? 'true' : 'false');
    }
    $('aiPrivNote').textContent = PRIV_NOTE[priv];
  }

  async function setPrivacy(privacy) {
    try { await call('set_settings', { privacy }); } catch (e) { return; }
    await drawAi();
    if (ai.prep) $('aiStatus').textContent = 'Privacy changed. Build the report again to apply it.';
  }

  /* ---------- Building the report ---------- */

  async function buildReport() {
    if (App.busy || ai.busy) return;
    App.busy = true;
    ai.busy = true;
    const build = $('aiBuild');
    build.disabled = true;
    const cancel = $('aiCancel');
    cancel.hidden = false;
    cancel.disabled = false;
    const status = $('aiStatus');
    status.textContent = 'Starting...';
    for (const id of ['aiStep2', 'aiStep3', 'aiStep4', 'aiResult', 'aiHelp', 'aiPlanBanner', 'aiSkipped', 'aiHelpOut']) $(id).hidden = true;
    ai.review = null;
    ai.picked.clear();
    pendingPlan = null;
    App.views.aiHelp.reset();
    $('aiPlanMsg').textContent = '';
    $('aiHandoffMsg').textContent = '';

    try {
      const prep = await call('ai_prepare');
      ai.prep = prep;
      const report = (prep && prep.report) || {};
      const items = report.items || [];
      App.views.scan.takeItems(items);
      const text = String(prep.claude_prompt || '');
      $('aiText').value = text;
      $('aiTextSummary').textContent = 'Show the text (' + Math.max(1, Math.round([...text].length / 1024)) + ' KB)';

      let counts = plural(items.length, 'item') + ', ' + fmt(report.total_bytes) + ' in total';
      const unknown = Number(prep.unknown_found) || 0;
      if (unknown > 0) counts += ', including ' + plural(unknown, 'large folder') + ' no rule knows';
      const big = (report.unmatched_large || []).length;
      counts += big > 0
        ? '. ' + plural(big, 'big folder') + ' (such as iPhone backups) are listed for you but never offered for cleaning.'
        : '.';
      $('aiCounts').textContent = counts;

      status.textContent = 'Report ready.';
      drawSkipped(report.skipped || [], $('aiSkipped'), buildReport);
      for (const id of ['aiStep2', 'aiStep3', 'aiHelp']) $(id).hidden = false;
      await Promise.all([loadTransports(), loadWays()]);
      drawWays();
      drawDisk();
      drawMonthly();
    } catch (e) {
      const t = errText(e);
      status.textContent = t.includes('cancelled') ? 'Cancelled. Nothing was changed.' : 'Could not build the report: ' + t;
    } finally {
      App.busy = false;
      ai.busy = false;
      build.disabled = false;
      build.textContent = 'Build report again';
      cancel.hidden = true;
    }
  }

  function cancelBuild() {
    askToStop('aiCancel', 'aiStatus', 'Stopping...');
  }

  // Scan progress while a report is built goes to the status line only.
  function onBuildProgress(p) {
    if (!p) return;
    let line = 'Checking ' + p.rule_name + ' (' + (Number(p.rule_index) + 1) + ' of ' + p.rule_total + ')';
    if (p.items_found > 0) line += '. ' + plural(p.items_found, 'item') + ', ' + fmt(p.found_bytes) + ' so far';
    setText($('aiStatus'), line);
  }

  /* ---------- Sending elsewhere ---------- */

  async function sendTo(choice) {
    if (!ai.prep) return;
    const main = $('aiSend');
    const arrow = $('aiSendMenuBtn');
    main.disabled = true;
    arrow.disabled = true;
    const msg = $('aiHandoffMsg');
    msg.className = 'msg';
    msg.textContent = 'Saving the report...';
    try {
      let saved;
      try {
        saved = await call('ai_handoff_save', { prompt: ai.prep.prompt, reportJson: ai.prep.report_json });
      } catch (e) {
        msg.className = 'msg bad';
        msg.textContent = errText(e);
        return;
      }
      const text = String(choice === 'other' ? saved.plain : saved.clipboard);
      let note = 'The prompt is on your clipboard.';
      if (!await copyText(text, null)) {
        note = 'Could not copy automatically: open Show the text and copy it.';
        $('aiTextFold').open = true;
        $('aiText').value = text;
      }
      let sentence = ' Paste it into any AI chat.';
      if (choice === 'claude') {
        try {
          await call('open_claude');
        } catch (e) {
          msg.className = 'msg bad';
          msg.textContent = errText(e);
          return;
        }
        sentence = ' Claude is opening in your web browser: paste it there (Command+V). The answer shows up in the browser, not here: copy it and paste it into step 3.';
      } else if (choice === 'vantrel') {
        try {
          await call('open_vantrel');
          sentence = ' Vantrel is opening: paste it into a chat with an agent. The answer shows up there, not here.';
        } catch (e) {
          sentence = ' ' + errText(e) + ' You can still paste the prompt wherever you like.';
        }
      }
      const tail = choice === 'other'
        ? ' Then paste the AI\'s reply into step 3.'
        : ' Keep this window open: when a plan.json appears in that folder it is picked up here by itself. Or paste the reply into step 3.';
      msg.className = 'msg ok';
      msg.textContent = 'Saved to ' + saved.folder + '. ' + note + sentence + tail;
    } finally {
      main.disabled = !ai.prep;
      arrow.disabled = !ai.prep;
    }
  }

  async function saveOnly() {
    if (!ai.prep) return;
    const msg = $('aiHandoffMsg');
    try {
      const saved = await call('ai_handoff_save', { prompt: ai.prep.prompt, reportJson: ai.prep.report_json });
      msg.className = 'msg ok';
      msg.textContent = 'Saved to ' + saved.folder + '. Ask Vantrel or Claude Code to read prompt.txt there and save plan.json next to it, then press Load the saved plan.';
    } catch (e) {
      msg.className = 'msg bad';
      msg.textContent = errText(e);
    }
  }

  async function openFolder() {
    try {
      await call('ai_handoff_open');
    } catch (e) {
      const msg = $('aiHandoffMsg');
      msg.className = 'msg bad';
      msg.textContent = errText(e);
    }
  }

  async function openFolderLink() {
    try { await call('ai_handoff_open'); } catch (e) { toast('Nothing saved yet. Build a report first.'); }
  }

  /* ---------- Asking with consent ---------- */

  function recipient(transport) {
    if (transport === 'cli') return 'your Claude app on this Mac (it runs locally and uses your own Claude plan)';
    if (transport === 'vantrel') return 'Vantrel on this Mac (a program on this computer that runs your Claude agents; nothing leaves this Mac through this app)';
    const model = ai.tr && ai.tr.model ? ai.tr.model : 'model';
    return 'Anthropic, directly, with your own API key (' + model + '). Anthropic bills your account.';
  }

  // Shows the exact text first; only after "Send it" is anything agreed to or
  // sent. Answers the AiAnswer, or null when the question ended.
  async function consentAsk(transport, kind, itemId, label) {
    let text;
    try {
      text = await call('ai_compose', { kind, itemId: itemId || null, transport });
    } catch (e) {
      toast(errText(e));
      return null;
    }
    text = String(text);
    const box = el('textarea', { class: 'mono text-box', readonly: true, 'aria-label': 'Exact text that will be sent', spellcheck: 'false' });
    box.value = text;
    const body = el('div', {},
      // The API recipient ends in a sentence of its own: no doubled full stop.
      el('p', { text: 'This exact text will be sent to ' + recipient(transport).replace(/\.$/, '') + '. Nothing else is included: no usernames, no file names. Claude only suggests; you decide what happens.' }),
      box,
      el('p', { class: 'muted', text: plural([...text].length, 'character') + '. Scroll to read it all.' }));
    const title = KIND_TITLE[kind] + (label ? ': ' + label : '');
    if (!await ask(title, body, 'Send it', true)) return null;
    try {
      await call('ai_consent', { transport, yes: true });
    } catch (e) {
      toast(errText(e));
      return null;
    }
    const who = transport === 'vantrel' ? 'Vantrel' : 'Claude';
    $('askingTitle').textContent = 'Asking ' + who + '...';
    const dlg = $('dlgAsking');
    showModal(dlg, null, null);
    let answer;
    try {
      answer = await call('ai_ask', { transport, kind, itemId: itemId || null });
    } catch (e) {
      hideModal(dlg);
      await info(who + ' could not answer', el('div', {}, el('p', { text: errText(e) }), el('p', { class: 'muted', text: 'Nothing was changed.' })));
      return null;
    }
    hideModal(dlg);
    return answer || null;
  }

  let infoResolve = null;

  // An information dialog with one button, "Close" (Escape closes it too).
  function info(title, body) {
    if (infoResolve) closeInfo();
    $('infoTitle').textContent = title;
    const b = $('infoBody');
    b.textContent = '';
    b.append(body);
    return new Promise((resolve) => {
      infoResolve = resolve;
      showModal($('dlgInfo'), $('infoClose'), closeInfo);
    });
  }

  function closeInfo() {
    hideModal($('dlgInfo'));
    const r = infoResolve;
    infoResolve = null;
    if (r) r();
  }

  async function askPlan(transport) {
    const answer = await consentAsk(transport, 'plan', null, null);
    if (!answer || !answer.review) return;
    $('aiPlan').value = answer.text || '';
    takeReview(answer.review, 'Claude answered. ');
  }

  async function explainItem(id, name) {
    await loadTransports();
    const transport = helperTransport();
    if (!transport) {
      await info('Claude is not set up', el('p', { text: 'To ask about a folder, install Claude Code on this Mac, add an API key in Settings, or start Vantrel. You can also use Send to Claude in AI mode.' }));
      return;
    }
    const answer = await consentAsk(transport, 'explain', id, name);
    if (!answer) return;
    await info(name, el('div', {},
      el('p', { class: 'answer-text', text: answer.text || '' }),
      el('p', { class: 'muted', text: 'This is a suggestion from Claude. Check it before you move anything. Everything goes to the Trash, so Undo works.' })));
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
    $('aiPlan').value = String(text);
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
        el('button', { type: 'button', class: 'link', text: 'Ask Claude: is this safe?', onclick: () => explainItem(e.item_id, e.name) })));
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

  // Draws a move's answer into the result panel of this view. Answers true when
  // the run was refused as a whole (nothing moved).
  function showMoveResult(out, nameOf) {
    const result = (out && out.result) || {};
    const panel = $('aiResult');
    if (typeof result.refused_all === 'string' && result.refused_all !== '') {
      panel.className = 'card result bad';
      panel.textContent = '';
      panel.append(el('h2', { class: 'result-head', text: 'Nothing was moved' }), el('p', { text: result.refused_all }));
      panel.hidden = false;
      return true;
    }
    drawSummary(out, panel, nameOf);
    panel.hidden = false;
    panel.scrollIntoView({ block: 'start' });
    return false;
  }

  /* ---------- The plan watcher ---------- */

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
        if (ai.review && ai.picked.size > 0) {
          pendingPlan = text;
          banner.textContent = '';
          banner.append(el('p', { text: 'A new plan arrived. Your current ticks are kept until you choose.' }),
            el('button', { type: 'button', class: 'btn primary', text: 'Review the new plan', onclick: reviewPending }));
          banner.hidden = false;
          return;
        }
        $('aiPlan').value = text;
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
    $('aiPlan').value = text;
    aiCheck(text);
  }

  /* ---------- Wiring ---------- */

  function wire() {
    for (const b of $('aiPrivSeg').querySelectorAll('[data-priv]')) b.addEventListener('click', () => setPrivacy(b.dataset.priv));
    $('aiBuild').addEventListener('click', buildReport);
    $('aiCancel').addEventListener('click', cancelBuild);
    $('aiHintOk').addEventListener('click', () => { store('dvl.wayHintSeen', '1'); $('aiHint').hidden = true; });
    $('aiAskCli').addEventListener('click', () => askPlan('cli'));
    $('aiAskVantrel').addEventListener('click', () => askPlan('vantrel'));
    $('aiAskApi').addEventListener('click', () => askPlan('api'));
    $('aiSetupKey').addEventListener('click', () => {
      App.go('settings');
      setTimeout(() => $('keyField').focus(), 50);
    });
    $('aiSend').addEventListener('click', () => sendTo(sendChoice()));
    $('aiSendMenuBtn').addEventListener('click', () => openMenu($('aiSendMenu').hidden));
    $('aiSendMenu').addEventListener('keydown', onMenuKey);
    for (const item of menuItems()) item.addEventListener('click', () => chooseSend(item.dataset.send));
    document.addEventListener('click', (ev) => {
      if (!$('aiSendMenu').hidden && !$('aiSplit').contains(ev.target)) openMenu(false);
    });
    $('aiSaveOnly').addEventListener('click', saveOnly);
    $('aiOpenFolder').addEventListener('click', openFolder);
    $('aiHandoffLink').addEventListener('click', openFolderLink);
    $('aiCheck').addEventListener('click', () => aiCheck($('aiPlan').value));
    $('aiLoadPlan').addEventListener('click', loadSavedPlan);
    $('aiList').addEventListener('change', onApproveChange);
    $('aiClear').addEventListener('click', () => { ai.picked.clear(); drawAiResult(); });
    $('aiMove').addEventListener('click', moveApproved);
    $('infoClose').addEventListener('click', closeInfo);
    setInterval(pollPlan, POLL_MS);
  }

  return {
    wire,
    open: drawAi,
    isBuilding: () => ai.busy,
    onBuildProgress,
    consentAsk,
    helperTransport,
    loadTransports,
    transports: () => ai.tr,
    hasReport: () => !!ai.prep,
    explainItem,
    moveList,
    showMoveResult,
    redrawWays: drawWays,
  };
})();
