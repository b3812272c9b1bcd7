'use strict';

// Start-up: the navigation between views, the first-run dialogs (welcome,
// permissions, moving into Applications) and the wiring of every view.
// Loaded last, after common.js and the views.

(() => {
  const WELCOME = [
    ['Find what is using your disk',
      'Scan reads the size of developer leftovers like Xcode build data, Gradle and npm caches. It only looks. Nothing is changed.'],
    ['Everything goes to the Trash first',
      'You choose what to clean and confirm it. Items are moved to the Trash, never deleted, and you can Undo from History or with Put Back in Finder.'],
    ['Your own files stay safe',
      'Documents, Desktop, Photos, keychains, SSH keys, git repositories and signing keys are protected and never touched. There is no telemetry and no account.'],
  ];

  function go(view) {
    const before = App.views[App.view];
    App.view = view;
    for (const b of document.querySelectorAll('.nav')) {
      if (b.dataset.view === view) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    for (const s of document.querySelectorAll('main > .view')) show(s, s.id === 'v-' + view);
    if (before && before.leave) before.leave();
    const v = App.views[view];
    if (v && v.open) v.open();
    $('main').scrollTop = 0;
  }
  App.go = go;

  /* ---------- Start-up dialogs ---------- */

  let welcomePage = 1;

  function welcome() {
    welcomePage = 1;
    drawWelcome();
    showModal($('dlgWelcome'), null, finishWelcome);
  }

  function drawWelcome() {
    const [title, text] = WELCOME[welcomePage - 1];
    $('welcomeTitle').textContent = title;
    $('welcomeText').textContent = text;
    const dots = $('dlgWelcome').querySelectorAll('.dot');
    dots.forEach((d, i) => d.classList.toggle('on', i < welcomePage));
    $('welcomeNext').textContent = welcomePage === WELCOME.length ? 'Get started' : 'Next';
  }

  function welcomeNext() {
    if (welcomePage < WELCOME.length) {
      welcomePage += 1;
      drawWelcome();
    } else {
      finishWelcome();
    }
  }

  async function finishWelcome() {
    if ($('dlgWelcome').hidden) return;
    hideModal($('dlgWelcome'));
    try {
      await call('set_settings', { welcomed: true });
    } catch (e) {
      toast(errText(e));
    }
    await startupPrompts();
  }

  let permsResolve = null;

  async function permsStep() {
    $('permsState').textContent = await permStateText();
    return new Promise((resolve) => {
      permsResolve = resolve;
      showModal($('dlgPerms'), null, () => closePerms(false));
    });
  }

  async function closePerms(done) {
    if ($('dlgPerms').hidden) return;
    hideModal($('dlgPerms'));
    if (done) {
      try { await call('set_settings', { permsSeen: true }); } catch (e) { /* asked again next start */ }
    }
    const r = permsResolve;
    permsResolve = null;
    if (r) r();
  }

  async function startupPrompts() {
    let settings = null;
    try {
      const i = await call('app_info');
      settings = i && i.settings;
    } catch (e) {
      settings = null;
    }
    if (settings && !settings.perms_seen) await permsStep();
    await offerMove(false);
  }

  let moveState = null;

  function moveEscape() {
    if (!$('moveGo').disabled) hideModal($('dlgMove'));
  }

  function setMoveButtons(enabled) {
    for (const id of ['moveLater', 'moveKeep', 'moveGo']) $(id).disabled = !enabled;
  }

  async function offerMove(force) {
    let st;
    try { st = await call('install_state'); } catch (e) { return; }
    if (!st) return;
    if (!force && !st.prompt) return;
    if (!st.bundle && !st.dest_dir) return;
    moveState = st;
    const where = WHERE[st.location] || '';
    $('moveText').textContent = (where + ' Move the app into ' + st.dest_dir +
      ' so it opens like any other app, and Updates and Spotlight find it. Dragging a shortcut is not enough: this copies the real app.').trim();
    show($('moveTrashRow'), st.can_trash_original === true);
    $('moveTrash').checked = true;
    const msg = $('moveMsg');
    msg.textContent = '';
    msg.className = 'msg';
    $('moveBar').hidden = true;
    setMoveButtons(true);
    showModal($('dlgMove'), $('moveGo'), moveEscape);
  }

  async function moveKeep() {
    try { await call('install_keep'); } catch (e) { /* asked again next start */ }
    hideModal($('dlgMove'));
    toast('OK. It will stay where it is, and Dravelle will not ask again.');
  }

  async function moveGo() {
    const st = moveState || {};
    setMoveButtons(false);
    const bar = $('moveBar');
    const msg = $('moveMsg');
    bar.hidden = false;
    msg.className = 'msg';
    msg.textContent = 'Copying the app and checking its signature...';
    const trashOriginal = st.can_trash_original === true && $('moveTrash').checked;
    try {
      const out = await call('install_move', { trashOriginal });
      bar.hidden = true;
      msg.className = 'msg ok';
      msg.textContent = 'Done. Now at ' + (out && out.dest) + '. Opening the new copy...';
    } catch (e) {
      bar.hidden = true;
      msg.className = 'msg bad';
      msg.textContent = 'Not moved: ' + errText(e);
      setMoveButtons(true);
    }
  }


  /* ---------- Start-up ---------- */

  function wire() {
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn, true);
    for (const b of document.querySelectorAll('.nav')) b.addEventListener('click', () => go(b.dataset.view));
    for (const v of Object.values(App.views)) v.wire();

    $('askOk').addEventListener('click', () => finishAsk(true));
    $('askCancel').addEventListener('click', () => finishAsk(false));

    $('welcomeNext').addEventListener('click', welcomeNext);
    $('welcomeSkip').addEventListener('click', finishWelcome);
    $('permsFda').addEventListener('click', () => openPrivacy('full_disk'));
    $('permsFiles').addEventListener('click', () => openPrivacy('files'));
    $('permsLater').addEventListener('click', () => closePerms(false));
    $('permsDone').addEventListener('click', () => closePerms(true));
    $('moveLater').addEventListener('click', () => hideModal($('dlgMove')));
    $('moveKeep').addEventListener('click', moveKeep);
    $('moveGo').addEventListener('click', moveGo);
    $('cleanStop').addEventListener('click', stopClean);
  }

  async function start() {
    wire();
    // The window loads the page again, marked so, when the page's process ended.
    if (new URLSearchParams(location.search).has('reloaded')) toast('The view stopped and was reloaded.');
    try {
      const b = bridge();
      // While an AI report is built its scan reports to the AI status line only.
      b.listen('scan-progress', (p) => {
        if (App.views.ai.isBuilding()) App.views.ai.onBuildProgress(p);
        else App.views.scan.onScanProgress(p);
      });
      b.listen('clean-progress', onCleanProgress);
    } catch (e) {
      // reported by app_info below
    }
    let info;
    try {
      info = await call('app_info');
    } catch (e) {
      banner($('errBanner'), 'error', 'The app could not start: ' + errText(e));
      return;
    }
    App.info = info;
    const settings = (info && info.settings) || {};
    applyTheme(settings.theme);
    App.views.about.fill(info);
    $('updVersion').textContent = 'Version ' + info.version;
    App.views.scan.showIdle();
    await drawDisk();
    if (!settings.welcomed) welcome();
    else startupPrompts();
    App.views.scan.drawReminder();
  }

  App.offerMove = offerMove;
  document.addEventListener('DOMContentLoaded', start);
})();
