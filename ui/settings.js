'use strict';

// The Settings view: theme, project folders, the AI panel (privacy, API key,
// model, reminder), permissions, where the app runs from, the self-check and
// updates.

App.views.settings = (() => {
  // Panels that stop showing after their command failed once.
  let permPanelGone = false;
  let wherePanelGone = false;
  let rootMsg = null;                 // {text, ok} kept across redraws
  let keyMsg = null;                  // the same for the API key line
  let modelMsg = null;                // and the model line

  async function draw() {
    let i;
    try { i = await call('app_info'); } catch (e) { return; }
    if (!i) return;
    App.info = i;
    const s = i.settings || {};
    markChoice($('themeSeg'), (b) => b.dataset.themeValue === s.theme);
    drawRoots(s.project_roots || [], Array.isArray(i.root_problems) ? i.root_problems : []);
    $('updVersion').textContent = 'Version ' + i.version;
    // Each panel draws as soon as its own command answers; the view is drawn once all have.
    await Promise.all([drawAiPanel(), drawPermPanel(), drawWherePanel()]);
  }

  // Each folder with the reason a scan leaves it out, when it has one (gone,
  // not a folder, moved out of the home folder since it was added).
  function drawRoots(roots, problems) {
    const msg = $('rootMsg');
    msg.textContent = rootMsg ? rootMsg.text : '';
    msg.className = 'msg' + (rootMsg ? (rootMsg.ok ? ' ok' : ' bad') : '');
    const box = $('rootList');
    box.textContent = '';
    if (roots.length === 0) {
      box.append(el('p', { class: 'muted', text: 'No folders added yet.' }));
      return;
    }
    const reasons = new Map();
    for (const p of problems) {
      if (p && typeof p.path === 'string' && typeof p.reason === 'string') reasons.set(p.path, p.reason);
    }
    for (const r of roots) {
      const reason = reasons.get(r);
      box.append(el('div', { class: 'root-row' },
        el('div', { class: 'root-text' },
          el('div', { class: 'mono', text: r }),
          reason !== undefined ? el('div', { class: 'line-warn root-problem', text: 'Left out of scans: ' + reason }) : null),
        el('button', { type: 'button', class: 'btn small', text: 'Remove', 'aria-label': 'Remove ' + r, onclick: keepingFocus(() => removeRoot(r)) })));
    }
  }

  /* ---------- AI panel ---------- */

  function setMsg(id, m) {
    const line = $(id);
    line.textContent = m ? m.text : '';
    line.className = 'msg' + (m ? (m.ok ? ' ok' : ' bad') : '');
  }

  async function drawAiPanel() {
    const t = await App.views.ai.loadTransports();
    const priv = t && t.privacy === 'folders' ? 'folders' : 'standard';
    markChoice($('setPrivSeg'), (b) => b.dataset.priv === priv);
    const saved = !!(t && t.api_key_saved === true);
    $('keyState').textContent = saved ? 'A key is saved in your Keychain. API key mode is on.' : 'No key saved. API key mode is off.';
    show($('keyClear'), saved);
    $('modelField').value = t && typeof t.model === 'string' ? t.model : '';
    $('remindSel').value = String(t && t.remind_days ? t.remind_days : 0);
    setMsg('keyMsg', keyMsg);
    setMsg('modelMsg', modelMsg);
  }

  async function setPrivacy(privacy) {
    try { await call('set_settings', { privacy }); } catch (e) { return; }
    await draw();
  }

  async function saveKey() {
    const field = $('keyField');
    try {
      await call('api_key_save', { key: field.value.trim() });
    } catch (e) {
      keyMsg = { text: errText(e), ok: false };
      setMsg('keyMsg', keyMsg);
      return;
    }
    field.value = '';
    keyMsg = { text: 'Saved in the macOS Keychain. API key mode is on. Nothing is sent until you agree on a consent screen.', ok: true };
    await draw();
  }

  async function clearKey() {
    if (!await ask('Remove the API key?', 'It is deleted from the Keychain and API key mode turns off.', 'Remove')) return;
    try {
      await call('api_key_clear');
    } catch (e) {
      keyMsg = { text: errText(e), ok: false };
      setMsg('keyMsg', keyMsg);
      return;
    }
    keyMsg = { text: 'Removed.', ok: true };
    await draw();
  }

  async function saveModel() {
    let s;
    try {
      s = await call('set_settings', { aiModel: $('modelField').value });
    } catch (e) {
      modelMsg = { text: errText(e), ok: false };
      setMsg('modelMsg', modelMsg);
      return;
    }
    modelMsg = { text: 'Model set to ' + (s && s.ai_model) + '.', ok: true };
    await draw();
  }

  async function setReminder() {
    const days = Number($('remindSel').value) || 0;
    try { await call('set_settings', { remindDays: days }); } catch (e) { return; }
    toast(days === 0 ? 'Reminder is off.' : 'Reminder set.');
  }

  async function setTheme(theme) {
    let s;
    try { s = await call('set_settings', { theme }); } catch (e) { return; }
    applyTheme(s && s.theme);
    draw();
  }

  async function addRoot() {
    const field = $('rootField');
    try {
      await call('project_root_add', { path: field.value });
    } catch (e) {
      rootMsg = { text: errText(e), ok: false };
      const msg = $('rootMsg');
      msg.textContent = rootMsg.text;
      msg.className = 'msg bad';
      return;
    }
    rootMsg = { text: 'Added. Scan again to see its projects.', ok: true };
    field.value = '';
    await draw();
  }

  async function removeRoot(path) {
    try { await call('project_root_remove', { path }); } catch (e) { return; }
    rootMsg = null;
    await draw();
  }

  async function drawPermPanel() {
    const panel = $('permPanel');
    if (permPanelGone) { panel.hidden = true; return; }
    $('permSentence').textContent = await permStateText();
    let p;
    try {
      p = await call('perm_status');
    } catch (e) {
      permPanelGone = true;
      panel.hidden = true;
      return;
    }
    show($('setRelaunch'), !!(p && p.bundle));
  }

  async function drawWherePanel() {
    const panel = $('wherePanel');
    if (wherePanelGone) { panel.hidden = true; return; }
    let st;
    try {
      st = await call('install_state');
    } catch (e) {
      wherePanelGone = true;
      panel.hidden = true;
      return;
    }
    const loc = st && st.location;
    let text;
    if (loc === 'in_applications') text = 'Dravelle is in your Applications folder.';
    else if (loc === 'development') text = 'This is a development build, so it is not moved.';
    else text = ((WHERE[loc] || '') + ' It is not in Applications yet.').trim();
    $('whereText').textContent = text;
    show($('whereMove'), loc === 'elsewhere' || loc === 'disk_image' || loc === 'translocated');
  }

  async function runSelftest() {
    const btn = $('selftestBtn');
    const list = $('selftestList');
    btn.disabled = true;
    btn.textContent = 'Checking...';
    list.textContent = '';
    list.append(el('li', { class: 'muted', text: 'Working...' }));
    let steps = null;
    let failure = null;
    try { steps = await call('selftest'); } catch (e) { failure = errText(e); }
    list.textContent = '';
    if (failure !== null) {
      list.append(el('li', { class: 'bad', text: failure }));
    } else {
      for (const s of steps || []) {
        list.append(el('li', {},
          el('span', { class: s.pass ? 'ok' : 'bad', text: s.pass ? 'Pass' : 'Fail' }), ' ',
          el('strong', { text: s.name }), ' ',
          el('span', { class: 'muted', text: s.note })));
      }
    }
    btn.disabled = false;
    btn.textContent = 'Run check again';
  }

  function wire() {
    wireChoice($('themeSeg'), (b) => setTheme(b.dataset.themeValue));
    $('rootAdd').addEventListener('click', addRoot);
    wireChoice($('setPrivSeg'), (b) => setPrivacy(b.dataset.priv));
    $('keySave').addEventListener('click', saveKey);
    $('keyClear').addEventListener('click', keepingFocus(clearKey, () => $('keyMsg')));
    $('modelSave').addEventListener('click', saveModel);
    $('remindSel').addEventListener('change', setReminder);
    // Enter in a field does what the button beside it does.
    for (const [field, run] of [['rootField', addRoot], ['keyField', saveKey], ['modelField', saveModel]]) {
      $(field).addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && !ev.isComposing) run(); });
    }
    $('setOpenFda').addEventListener('click', () => openPrivacy('full_disk'));
    $('setOpenFiles').addEventListener('click', () => openPrivacy('files'));
    $('setRelaunch').addEventListener('click', relaunch);
    $('whereMove').addEventListener('click', () => App.offerMove(true));
    $('selftestBtn').addEventListener('click', keepingFocus(runSelftest));
    $('updCheck').addEventListener('click', () => openUrl(((App.info && App.info.site) || '') + '/dravelle#download'));
  }

  return {
    wire,
    open() { rootMsg = null; keyMsg = null; modelMsg = null; return draw(); },
    draw,
  };
})();
