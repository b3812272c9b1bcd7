'use strict';

// The AI view: build the privacy-aware report, ask Claude or send the prompt
// elsewhere. Also the consent dialog every question goes through, and asking
// about one item. The plan side (checking, approving, moving, the watcher) is
// ai_plan.js.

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
    if (!on) return;
    placeMenu(menu);
    menuItems()[0].focus({ preventScroll: true });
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
    sendNow(choice);
  }

  /* ---------- Opening the view ---------- */

  async function drawAi() {
    await Promise.all([loadTransports(), loadWays()]);
    drawWays();
    drawMonthly();
    drawPrivacy();
    drawPrivacyState();
  }

  function drawPrivacy() {
    const priv = (ai.tr && ai.tr.privacy === 'folders') ? 'folders' : 'standard';
    markChoice($('aiPrivSeg'), (b) => b.dataset.priv === priv);
    $('aiPrivNote').textContent = PRIV_NOTE[priv];
  }

  const PRIVACY_CHANGED = 'Privacy changed. Build the report again to apply it.';
  let statusBefore = null;   // the status line that the privacy state covers

  // The report applies only the privacy it was built with: while the saved
  // choice differs (changed here or in Settings), the status line says so.
  function drawPrivacyState() {
    const status = $('aiStatus');
    const saved = ai.tr && ai.tr.privacy;
    if (!ai.prep || ai.busy || typeof saved !== 'string') return;
    const stale = (saved === 'folders' ? 'folders' : 'standard') !== (ai.prep.privacy === 'folders' ? 'folders' : 'standard');
    if (stale && status.textContent !== PRIVACY_CHANGED) {
      statusBefore = status.textContent;
      status.textContent = PRIVACY_CHANGED;
    } else if (!stale && status.textContent === PRIVACY_CHANGED) {
      status.textContent = statusBefore || 'Report ready.';
    }
  }

  async function setPrivacy(privacy) {
    try { await call('set_settings', { privacy }); } catch (e) { return; }
    await drawAi();
  }

  /* ---------- Building the report ---------- */

  // The build and the sending as actions of their buttons, which are off while they run.
  const buildNow = keepingFocus(() => buildReport());
  const sendNow = keepingFocus((choice) => sendTo(choice));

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
    App.views.aiPlan.reset();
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
      drawSkipped(report.skipped || [], $('aiSkipped'), buildNow);
      for (const id of ['aiStep2', 'aiStep3', 'aiHelp']) $(id).hidden = false;
      await Promise.all([loadTransports(), loadWays()]);
      drawWays();
      drawDisk();
      drawMonthly();
      statusBefore = null;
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
    // The privacy may have changed in Settings while the report was built.
    drawPrivacy();
    drawPrivacyState();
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
    App.views.aiPlan.setPlanBox(answer.text || '');
    App.views.aiPlan.takeReview(answer.review, 'Claude answered. ');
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

  /* ---------- Wiring ---------- */

  function wire() {
    wireChoice($('aiPrivSeg'), (b) => setPrivacy(b.dataset.priv));
    $('aiBuild').addEventListener('click', buildNow);
    $('aiCancel').addEventListener('click', cancelBuild);
    $('aiHintOk').addEventListener('click', () => { store('dvl.wayHintSeen', '1'); $('aiHint').hidden = true; });
    $('aiAskCli').addEventListener('click', () => askPlan('cli'));
    $('aiAskVantrel').addEventListener('click', () => askPlan('vantrel'));
    $('aiAskApi').addEventListener('click', () => askPlan('api'));
    $('aiSetupKey').addEventListener('click', () => {
      App.go('settings');
      setTimeout(() => $('keyField').focus(), 50);
    });
    $('aiSend').addEventListener('click', () => sendNow(sendChoice()));
    $('aiSendMenuBtn').addEventListener('click', () => openMenu($('aiSendMenu').hidden));
    $('aiSendMenu').addEventListener('keydown', onMenuKey);
    for (const item of menuItems()) item.addEventListener('click', () => chooseSend(item.dataset.send));
    document.addEventListener('click', (ev) => {
      if (!$('aiSendMenu').hidden && !$('aiSplit').contains(ev.target)) openMenu(false);
    });
    $('aiSaveOnly').addEventListener('click', saveOnly);
    $('aiOpenFolder').addEventListener('click', openFolder);
    $('aiHandoffLink').addEventListener('click', openFolderLink);
    $('infoClose').addEventListener('click', closeInfo);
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
    redrawWays: drawWays,
    state: ai,
  };
})();
