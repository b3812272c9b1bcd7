// The page in Chromium against the real commands, checked from the page and from the files and commands behind it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { Home, PLATFORM_DIR, openSettings, press, screenshot, text, tick, until, useBrowser, visible } from './harness.mjs';

const open = useBrowser();

const row = (page, p) => page.locator('.item', { has: page.locator('.item-path', { hasText: new RegExp('^' + p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$') }) });

async function scan(page) {
  await page.locator('#scanBtn').click();
  await until(async () => (await text(page, '#scanBtn')) === 'Scan again' && !(await page.locator('#scanBtn').isDisabled()), 'the scan to end', 30000);
}

async function confirmDialog(page, label) {
  await page.locator('#dlgAsk').waitFor({ state: 'visible' });
  await page.locator('#askOk', { hasText: label }).click();
  await page.locator('#dlgAsk').waitFor({ state: 'hidden' });
}

describe('start-up', () => {
  test('Welcome.PagesThenPermissionsThenNothingRecordedByEscape', async (t) => {
    const home = new Home();
    const { server, page } = await open(t, home);
    const dlg = page.locator('#dlgWelcome');
    await dlg.waitFor({ state: 'visible' });
    await screenshot(page, 'welcome-light');
    const pages = [
      ['Find what is using your disk', 'Next', 1],
      ['Everything goes to the Trash first', 'Next', 2],
      ['Your own files stay safe', 'Get started', 3],
    ];
    for (const [title, button, lit] of pages) {
      assert.equal(await text(page, '#welcomeTitle'), title);
      assert.equal(await text(page, '#welcomeNext'), button, title);
      assert.equal(await dlg.locator('.dot.on').count(), lit, title);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'welcomeNext', title);
      await page.locator('#welcomeNext').click();
    }
    await dlg.waitFor({ state: 'hidden' });
    await until(() => home.exists('Library/Application Support/Dravelle/settings.json') && home.readSettings().welcomed === true, 'welcomed recorded');

    // The permissions dialog follows; Escape closes it and records nothing.
    await page.locator('#dlgPerms').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#permsState'), 'Full Disk Access status could not be checked.');
    await screenshot(page, 'permissions-light');
    await page.getByRole('button', { name: 'Open Full Disk Access...' }).click();
    await until(() => server.openLog().includes('x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles'), 'the Full Disk Access pane');
    await page.keyboard.press('Escape');
    await page.locator('#dlgPerms').waitFor({ state: 'hidden' });
    const info = await server.invoke('app_info');
    assert.equal(info.ok.settings.perms_seen, false);
    assert.equal(await visible(page, '#dlgMove'), false, 'a development build is not offered the move');

    // Next start: no welcome, the permissions dialog again; Done records it.
    await page.reload();
    await page.locator('#dlgPerms').waitFor({ state: 'visible' });
    assert.equal(await visible(page, '#dlgWelcome'), false);
    await page.locator('#permsDone').click();
    await until(() => home.readSettings().perms_seen === true, 'perms_seen');
  });

  test('MoveOffer.KeepHereThenMoveFromSettings', async (t) => {
    const home = new Home().settings({});
    const { server, page } = await open(t, home, { bundle: true });
    const dlg = page.locator('#dlgMove');
    await dlg.waitFor({ state: 'visible' });
    const dest = path.join(home.root, 'Applications');
    assert.equal(await text(page, '#moveText'), 'It is running from a folder such as the Desktop or Downloads. Move the app into ' + dest +
      ' so it opens like any other app, and Updates and Spotlight find it. Dragging a shortcut is not enough: this copies the real app.');
    assert.equal(await page.locator('#moveTrash').isChecked(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'moveGo');
    await screenshot(page, 'move-light');

    // Escape and "Not now" record nothing: it is offered again at the next start.
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'hidden' });
    await page.reload();
    await dlg.waitFor({ state: 'visible' });
    await page.getByRole('button', { name: 'Keep here' }).click();
    await dlg.waitFor({ state: 'hidden' });
    assert.equal(await text(page, '#toast'), 'OK. It will stay where it is, and Dravelle will not ask again.');
    assert.equal(home.readSettings().apps_prompt, 'kept');
    const answered = page.waitForResponse((r) => r.url().endsWith('/__invoke') && r.request().postData().includes('"install_state"'));
    await page.reload();
    await answered;
    // The page's decision once more, awaited: the dialog would be up by its end.
    await page.evaluate(() => App.offerMove(false));
    assert.equal(await dlg.isVisible(), false, 'not offered after Keep here');

    // Settings still offers it; the move copies, checks and installs, trashes the download and asks to quit.
    await openSettings(page);
    await until(async () => (await text(page, '#whereText')) === 'It is running from a folder such as the Desktop or Downloads. It is not in Applications yet.', 'where the app lives');
    // The permissions panel draws on its own, after its own command answers.
    await until(async () => (await visible(page, '#setRelaunch')) === true, 'a bundle can reopen itself');
    await page.getByRole('button', { name: 'Move to Applications...' }).click();
    await dlg.waitFor({ state: 'visible' });
    await page.getByRole('button', { name: 'Move to Applications', exact: true }).click();
    await until(async () => (await text(page, '#moveMsg')).startsWith('Done.'), 'the move', 30000);
    assert.equal(await text(page, '#moveMsg'), 'Done. Now at ' + path.join(dest, 'Dravelle.app') + '. Opening the new copy...');
    for (const b of ['moveLater', 'moveKeep', 'moveGo']) assert.equal(await page.locator('#' + b).isDisabled(), true, b);
    await page.keyboard.press('Escape');
    assert.equal(await dlg.isVisible(), true, 'Escape does not close it once the copy started');
    assert.ok(fs.existsSync(path.join(dest, 'Dravelle.app', 'Contents', 'MacOS', 'Dravelle')));
    assert.equal(fs.existsSync(server.bundle), false, 'the download went to the Trash');
    assert.deepEqual(home.trashNames(), ['Dravelle.app']);
    await until(async () => (await server.state()).exit_code === 0, 'the app to ask to quit', 10000);
    assert.ok(server.openLog().some((l) => l === '-n\t' + path.join(dest, 'Dravelle.app')), server.openLog().join('|'));
  });

  test('Welcome.EscapeRecordsWelcomedLikeSkip', async (t) => {
    for (const how of ['Escape', 'Skip']) {
      const home = new Home();
      const { page } = await open(t, home);
      await page.locator('#dlgWelcome').waitFor({ state: 'visible' });
      if (how === 'Escape') await page.keyboard.press('Escape');
      else await page.locator('#welcomeSkip').click();
      await page.locator('#dlgWelcome').waitFor({ state: 'hidden' });
      await until(() => home.exists('Library/Application Support/Dravelle/settings.json') && home.readSettings().welcomed === true, how + ' records welcomed');
      await page.locator('#dlgPerms').waitFor({ state: 'visible' });
    }
  });

  test('Startup.FailedAppInfoShowsOnlyTheBanner', async (t) => {
    const home = new Home();
    const seen = [];
    const { page } = await open(t, home, {
      before: (p) => p.route('**/__invoke', async (route) => {
        const { name } = JSON.parse(route.request().postData());
        seen.push(name);
        if (name === 'app_info') return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'rule pack broken' }) });
        return route.continue();
      }),
    });
    await page.locator('#errBanner').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#errBanner'), 'The app could not start: rule pack broken');
    await page.waitForTimeout(300);
    assert.deepEqual(seen, ['app_info'], 'no disk reading, no dialog, no reminder');
    assert.equal(await text(page, '#diskLabel'), 'Reading disk space...');
    assert.equal(await visible(page, '#dlgWelcome'), false);
  });

  test('Startup.OnlyAReloadedPageSaysItWasReloaded', async (t) => {
    const home = new Home();
    home.settings({});
    const { server, page } = await open(t, home);
    await page.locator('#idle').waitFor({ state: 'visible' });
    assert.equal(await visible(page, '#toast'), false, 'a first load says nothing');
    await page.goto(server.url + '/?reloaded');
    await page.locator('#toast').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#toast'), 'The view stopped and was reloaded.');
  });

  test('Startup.ScanBeforeTheFirstAnswerLeavesNoIdlePanelAboveTheList', async (t) => {
    const home = new Home().developer().settings({});
    let release;
    const held = new Promise((r) => { release = r; });
    const seen = [];
    const { page } = await open(t, home, {
      before: (p) => p.route('**/__invoke', async (route) => {
        const { name } = JSON.parse(route.request().postData());
        seen.push(name);
        if (name === 'app_info' && seen.filter((n) => n === 'app_info').length === 1) await held;
        return route.continue();
      }),
    });
    await scan(page);
    release();
    // The start-up asks for the install state only after it drew what follows its first answer.
    await until(() => seen.includes('install_state'), 'the rest of the start-up');
    assert.equal(await visible(page, '#idle'), false, 'the idle panel stays away from a scanned list');
    assert.ok(await page.locator('.item').count() > 0);
  });
});

describe('helpers', () => {
  test('Fmt.BoundariesAndPlural', async (t) => {
    const home = new Home().settings({});
    const { page } = await open(t, home);
    const cases = [
      [0, '0 B'], [999, '999 B'], [1000, '1 KB'], [999999, '1000 KB'], [1000000, '1 MB'],
      [999999999, '1000 MB'], [1e9, '1.00 GB'], [1234567890, '1.23 GB'], [9999999999, '10.00 GB'],
      [1e10, '10.0 GB'], [1234567890123, '1234.6 GB'],
    ];
    const got = await page.evaluate((xs) => xs.map(([b]) => fmt(b)), cases);
    cases.forEach(([b, want], i) => assert.equal(got[i], want, 'fmt(' + b + ')'));
    assert.deepEqual(await page.evaluate(() => [0, 1, 2].map((n) => plural(n, 'item'))), ['0 items', '1 item', '2 items']);
  });

  test('DiskBar.FreedNoteFromFiveMillionBytes', async (t) => {
    const home = new Home().settings({});
    const free = [100e9, 100e9 + 4999999, 100e9 + 5000000, 100e9 - 1];
    const { page } = await open(t, home, {
      before: (p) => p.route('**/__invoke', async (route) => {
        const { name } = JSON.parse(route.request().postData());
        if (name !== 'disk') return route.continue();
        const f = free.length > 1 ? free.shift() : free[0];
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: { total_bytes: 500e9, used_bytes: 500e9 - f, free_bytes: f } }) });
      }),
    });
    await until(async () => (await text(page, '#diskLabel')).includes('used of'), 'the first disk reading');
    assert.equal(await text(page, '#diskLabel'), '400.0 GB used of 500.0 GB. 100.0 GB free.');
    assert.equal(await page.locator('#diskMeter').getAttribute('aria-label'), '80 percent of the disk is used');
    const rows = [['4,999,999 more', false, ''], ['5,000,000 more', true, 'Freed 5 MB this session'], ['less than at first', false, '']];
    for (const [label, shown, note] of rows) {
      await page.evaluate(() => drawDisk());
      assert.equal(await visible(page, '#freed'), shown, label);
      if (shown) assert.equal(await text(page, '#freed'), note, label);
    }
  });
});

describe('scan view', () => {
  test('Scan.ShowsProgressEventsThenGroupsAndRows', async (t) => {
    const home = new Home().developer().settings({ project_roots: ['~/Projects'] });
    const { page } = await open(t, home);
    await page.locator('#idle').waitFor({ state: 'visible' });
    // Keep every text the progress lines show while the scan runs.
    await page.evaluate(() => {
      window.seenRules = [];
      new MutationObserver(() => window.seenRules.push(document.getElementById('progRule').textContent))
        .observe(document.getElementById('progRule'), { childList: true, characterData: true, subtree: true });
    });
    await scan(page);
    const seen = await page.evaluate(() => window.seenRules);
    assert.ok(seen.some((s) => /^Checking Gradle caches \(\d+ of \d+\)$/.test(s)), 'progress shown: ' + seen.join(' / '));
    assert.equal(await visible(page, '#progress'), false);
    assert.equal(await visible(page, '#idle'), false);

    const titles = await page.locator('.group-title').allTextContents();
    const packs = ['Android and Java', 'Caches and logs', 'Node.js', 'Unity', 'Xcode and Apple tools'];
    if (toolFound('docker')) packs.push('Docker');
    assert.deepEqual([...titles].sort(), packs.sort());
    // Groups by size, largest first: the 6 MB of DerivedData beat the 1 MB of npm.
    assert.equal(titles[0], 'Xcode and Apple tools');
    const sums = await page.locator('.group-sum').allTextContents();
    assert.match(sums[0], /^\d+ items?, \d/);

    const dd = row(page, '~/Library/Developer/Xcode/DerivedData');
    assert.match(await dd.textContent(), /Xcode DerivedData\s*Safe, rebuilds\s*unverified/);
    assert.match(await dd.textContent(), /If removed: first build per project is slower/);
    assert.match(await dd.textContent(), /Quit first: Xcode/);
    assert.equal(await dd.locator('input[type=checkbox]').getAttribute('aria-label'), 'Select Xcode DerivedData, ' + (await dd.locator('.item-size').textContent()));
    assert.equal(await dd.getByRole('button', { name: 'Show in Finder' }).count(), 1);

    const arch = row(page, '~/Library/Developer/Xcode/Archives');
    assert.match(await arch.textContent(), /Kept by default\. Dravelle will not move this\./);
    assert.equal(await arch.locator('input[type=checkbox]').count(), 0, 'kept items cannot be ticked');

    const sim = row(page, '~/Library/Developer/CoreSimulator');
    assert.match(await sim.textContent(), /Guided steps/);
    assert.match(await sim.textContent(), /Do it yourself, step by step/);
    assert.match(await sim.textContent(), /Dravelle never runs this for you\./);
    assert.equal(await sim.getByRole('button', { name: 'Show in Finder' }).count(), 0, 'guided items are not shown in Finder');

    const old = row(page, '~/Library/Caches/com.old.app');
    assert.match(await old.textContent(), /Last changed 10 days ago\./);
    assert.equal(await row(page, '~/Library/Caches/com.young.app').count(), 0);
    if (toolFound('docker')) {
      const tool = page.locator('.item', { hasText: 'Docker unused images and containers' });
      assert.match(await tool.locator('.item-size').textContent(), /^size n\/a\s*runs a tool$/);
      assert.equal(await tool.locator('input').count(), 0, 'tool items cannot be ticked');
    }
    const unity = row(page, '~/Projects/Racer/Library');
    assert.match(await unity.textContent(), /Unity project Library folders: Racer\s*Review/);

    // "Select all in this group" only where a group has more than one selectable item.
    const groupRows = [['Xcode and Apple tools', 1], ['Caches and logs', 1], ['Node.js', 0], ['Unity', 0]];
    for (const [title, n] of groupRows) {
      const g = page.locator('.group', { has: page.locator('.group-title', { hasText: title }) });
      assert.equal(await g.locator('.select-all').count(), n, title);
    }
    await screenshot(page, 'scan-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'scan-dark');

    // Narrow windows: the sidebar turns into a bar across the top, then icons only.
    const widths = [[1100, true, true, 'column'], [800, false, true, 'row'], [500, false, false, 'row']];
    for (const [width, brand, labels, flow] of widths) {
      await page.setViewportSize({ width, height: 700 });
      assert.equal(await page.locator('.brand-name').isVisible(), brand, width + ' brand name');
      assert.equal(await page.locator('.nav-label').first().isVisible(), labels, width + ' labels');
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.side')).flexDirection), flow, width + ' sidebar');
      if (width < 1100) await screenshot(page, 'scan-' + width + '-dark');
    }
  });

  test('Select.TicksSelectAllSafeClearAndGroupFolding', async (t) => {
    const home = new Home().developer().settings({ project_roots: ['~/Projects'] });
    const { page } = await open(t, home);
    await scan(page);
    assert.equal(await visible(page, '#actionBar'), true);
    assert.equal(await text(page, '#selCount'), 'Nothing selected');
    assert.equal(await text(page, '#selSize'), 'Tick items above, or use Select all safe');
    assert.equal(await page.locator('#btnMove').isDisabled(), true);
    assert.equal(await page.locator('#btnPreview').isDisabled(), true);

    // A review item ticked by hand stays ticked through "Select all safe".
    await tick(row(page, '~/Projects/Racer/Library').locator('input'));
    assert.equal(await text(page, '#selCount'), '1 item selected');
    assert.match(await text(page, '#selSize'), /^\d+ KB will move to the Trash$/);
    await page.getByRole('button', { name: 'Select all safe' }).click();
    const ticked = await page.locator('.item input:checked').count();
    // gradle, DerivedData, npm, CocoaPods cache, two caches, one log + the Unity library
    assert.equal(await text(page, '#selCount'), plural(ticked, 'item') + ' selected');
    assert.equal(ticked, 8);
    assert.equal(await row(page, '~/Projects/Racer/Library').locator('input').isChecked(), true);
    assert.equal(await row(page, '~/Library/Developer/CoreSimulator').locator('input').count(), 0);
    const caches = page.locator('.group', { has: page.locator('.group-title', { hasText: 'Caches and logs' }) });
    assert.equal(await caches.locator('.group-all').isChecked(), true);
    assert.equal(await caches.locator('.group-all').getAttribute('aria-label'), 'Select everything in Caches and logs');

    // Unticking one row unticks its group's box; the group box ticks them all again.
    await tick(row(page, '~/Library/Logs/Old30').locator('input'), false);
    assert.equal(await caches.locator('.group-all').isChecked(), false);
    await caches.locator('.group-all').focus();
    await page.keyboard.press('Space');
    assert.equal(await row(page, '~/Library/Logs/Old30').locator('input').isChecked(), true);
    assert.equal(await caches.locator('.group-all').evaluate((n) => n === document.activeElement), true, 'focus kept on the group box');

    // Folding hides the rows and keeps the ticks.
    const head = caches.locator('.group-head');
    await press(head);
    assert.equal(await caches.locator('.group-head').getAttribute('aria-expanded'), 'false');
    assert.equal(await caches.locator('.item').count(), 0);
    assert.equal(await text(page, '#selCount'), '8 items selected');
    await caches.locator('.group-head').focus();
    await page.keyboard.press('Enter');
    assert.equal(await caches.locator('.group-head').getAttribute('aria-expanded'), 'true');
    assert.equal(await caches.locator('.group-head').evaluate((n) => n === document.activeElement), true, 'focus kept on the header');

    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    assert.equal(await text(page, '#selCount'), 'Nothing selected');
    assert.equal(await page.locator('.item input:checked').count(), 0);
  });

  test('List.FiltersSearchAndSort', async (t) => {
    const home = new Home().developer().settings({ project_roots: ['~/Projects'] });
    const { page } = await open(t, home);
    await scan(page);
    const paths = async () => page.locator('.item-path').allTextContents();
    const all = await paths();

    const chips = [
      ['Safe', (p) => !/Archives|CoreSimulator|Racer|Uses the tool/.test(p)],
      ['Review', (p) => /CoreSimulator|Racer|Uses the tool/.test(p)],
      ['Guided', (p) => /CoreSimulator|Uses the tool/.test(p)],
      ['All', () => true],
    ];
    for (const [chip, keep] of chips) {
      await page.locator('.chip', { hasText: chip }).click();
      assert.deepEqual((await paths()).sort(), all.filter(keep).sort(), chip);
      for (const c of ['All', 'Safe', 'Review', 'Guided']) {
        assert.equal(await page.locator('.chip', { hasText: c }).getAttribute('aria-pressed'), String(c === chip), chip + '/' + c);
      }
    }

    const searches = [
      ['  CACHES  ', (p) => /caches/i.test(p) || /Caches/.test(p)],
      ['npm', (p) => p.includes('.npm')],
      ['racer', (p) => p.includes('Racer')],
    ];
    for (const [q, keep] of searches) {
      await page.locator('#search').fill(q);
      const got = await paths();
      assert.ok(got.length > 0, q);
      assert.deepEqual(got.sort(), all.filter(keep).sort(), 'search ' + JSON.stringify(q));
    }
    // Search and filter together; then nothing matches.
    await page.locator('#search').fill('racer');
    await page.locator('.chip', { hasText: 'Safe' }).click();
    assert.equal(await page.locator('.item').count(), 0);
    assert.equal(await visible(page, '#noMatch'), true);
    await page.locator('.chip', { hasText: 'All' }).click();
    await page.locator('#search').fill('');
    assert.equal(await visible(page, '#noMatch'), false);

    // Sort inside a group: by name, then oldest first.
    const caches = page.locator('.group', { has: page.locator('.group-title', { hasText: 'Caches and logs' }) });
    await page.locator('#sort').selectOption('age');
    assert.deepEqual(await caches.locator('.item-path').allTextContents(),
      ['~/Library/Logs/Old30', '~/Library/Caches/com.old.app', '~/Library/Caches/CocoaPods']);
    await page.locator('#sort').selectOption('size');
    const sizes = await caches.locator('.item').evaluateAll((rows) => rows.map((r) => r.dataset.id));
    assert.equal(sizes.length, 3);
  });

  test('List.LongReportDrawsEveryRowOnce', async (t) => {
    const home = new Home().settings({});
    for (let i = 0; i < 450; i++) home.tree('Library/Caches/com.many.app' + String(i).padStart(3, '0'), 1, 1000, 10);
    const { page } = await open(t, home);
    await scan(page);
    const caches = page.locator('.group', { has: page.locator('.group-title', { hasText: 'Caches and logs' }) });
    const ids = () => caches.locator('.item').evaluateAll((rows) => rows.map((r) => r.dataset.id));
    await until(async () => (await ids()).length === 450, 'all 450 rows');
    // Redraws that start before the last slice is in neither lose nor repeat rows.
    await page.locator('.chip', { hasText: 'Safe' }).click();
    await page.locator('.chip', { hasText: 'All' }).click();
    await page.getByRole('button', { name: 'Select all safe' }).click();
    await until(async () => (await ids()).length === 450, 'all 450 rows again');
    await page.waitForTimeout(300);
    const got = await ids();
    assert.equal(new Set(got).size, 450);
    assert.equal(got.length, 450);
    assert.equal(await text(page, '#selCount'), '450 items selected');
    assert.equal(await caches.locator('.item input:checked').count(), 450);
    await page.locator('#search').fill('app449');
    assert.deepEqual(await caches.locator('.item-path').allTextContents(), ['~/Library/Caches/com.many.app449']);
  });

  test('Preview.MovesNothingAndAsksNothing', async (t) => {
    const home = new Home().developer().settings({ project_roots: ['~/Projects'] });
    const { server, page } = await open(t, home);
    await scan(page);
    await page.getByRole('button', { name: 'Select all safe' }).click();
    await page.getByRole('button', { name: 'Preview' }).click();
    await page.locator('#result').waitFor({ state: 'visible' });
    assert.equal(await visible(page, '#dlgAsk'), false);
    assert.equal(await page.locator('#result h2').innerText(), 'Preview only. Nothing changed.');
    assert.equal(await page.locator('#result p').first().innerText(), '7 items would be moved to the Trash.');
    assert.equal(await page.locator('#result details').getAttribute('open'), null, 'details start folded');
    assert.equal(await page.getByRole('button', { name: 'Undo, put it all back' }).count(), 0);
    assert.ok(home.exists('Library/Caches/com.old.app/f0'));
    assert.ok(home.exists('.npm/_cacache/content/f0'));
    assert.deepEqual(home.trashNames(), []);
    assert.deepEqual((await server.invoke('history')).ok, []);
    assert.equal(await text(page, '#selCount'), '7 items selected', 'a preview keeps the ticks');

    // Moving seven asks about five of them by name, largest first, and the rest as a count.
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    const listed = await page.locator('#askBody li').allInnerTexts();
    assert.equal(listed.length, 6, listed.join(' / '));
    assert.match(listed[0], /^Xcode DerivedData \(6 MB\)$/);
    assert.equal(listed[5], 'and 2 more');
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(home.exists('.npm/_cacache/content/f0'));
  });

  test('Move.ConfirmsLandsInTrashAndUndoPutsItAllBack', async (t) => {
    const home = new Home().developer().settings({ project_roots: ['~/Projects'] });
    const { server, page } = await open(t, home);
    await scan(page);
    const picks = ['~/Library/Caches/com.old.app', '~/Library/Logs/Old30', '~/Library/Developer/Xcode/DerivedData'];
    for (const p of picks) await tick(row(page, p).locator('input'));
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    assert.match(await text(page, '#askTitle'), /^Move 3 items \(\d+ MB\) to the Trash\?$/);
    const body = await text(page, '#askBody');
    assert.match(body, /These go to the Trash, not deleted\./);
    assert.match(body, /Xcode DerivedData \(\d+ MB\)/);
    assert.match(body, /Make sure these are closed: Xcode\./);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'askCancel', 'danger: focus on Cancel');
    await screenshot(page, 'confirm-light');

    // Cancel moves nothing; Escape is the same.
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await page.locator('#dlgAsk').waitFor({ state: 'hidden' });
    assert.ok(home.exists('Library/Caches/com.old.app'));
    assert.deepEqual(home.trashNames(), []);

    // Watch the cleaning dialog take the progress events.
    await page.evaluate(() => {
      window.seenCounts = [];
      new MutationObserver(() => window.seenCounts.push(document.getElementById('cleanCount').textContent))
        .observe(document.getElementById('cleanCount'), { childList: true, characterData: true, subtree: true });
    });
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    await confirmDialog(page, 'Move to Trash');
    await page.locator('#result .result-head').waitFor({ state: 'visible' });
    await until(async () => !(await visible(page, '#dlgClean')), 'the cleaning dialog to close');
    assert.ok((await page.evaluate(() => window.seenCounts)).some((s) => /^\d of 3$/.test(s)), 'clean-progress shown');
    assert.match(await page.locator('#result .result-head').innerText(), /^\d+ MB moved to the Trash$/);
    assert.equal(await page.locator('#result p').first().innerText(), '3 items moved. Disk space is freed after you empty the Trash.');

    // The moved items left their place, the list and the ticks; they lie in HOME/.Trash.
    assert.equal(home.exists('Library/Caches/com.old.app'), false);
    assert.equal(home.exists('Library/Logs/Old30'), false);
    assert.equal(home.exists('Library/Developer/Xcode/DerivedData/App-abc'), false);
    const trash = home.trashNames();
    assert.ok(trash.includes('com.old.app') && trash.includes('Old30') && trash.includes('App-abc'), trash.join(','));
    for (const p of picks) assert.equal(await row(page, p).count(), 0, p + ' left the list');
    assert.equal(await text(page, '#selCount'), 'Nothing selected');
    const hist = (await server.invoke('history')).ok;
    assert.equal(hist.length, 1);
    assert.ok(hist[0].entries.every((e) => e.trashed.startsWith(home.trash + '/')), JSON.stringify(hist[0].entries));
    await screenshot(page, 'result-light');

    // Undo puts it all back.
    await page.getByRole('button', { name: 'Undo, put it all back' }).click();
    await until(async () => (await page.locator('#result .result-head').innerText()) === 'Undo finished', 'undo');
    assert.equal(await page.locator('#result p').innerText(), '3 items put back.');
    assert.equal(await text(page, '#toast'), '3 items put back.');
    assert.ok(home.exists('Library/Caches/com.old.app/f0'));
    assert.ok(home.exists('Library/Logs/Old30/f0'));
    assert.ok(home.exists('Library/Developer/Xcode/DerivedData/App-abc/Build/f0'));
    assert.deepEqual(home.trashNames(), []);
    assert.equal((await server.invoke('history')).ok[0].undone.length, 3);
    await page.locator('#result').getByRole('button', { name: 'Scan again' }).click();
    await until(async () => (await row(page, '~/Library/Logs/Old30').count()) === 1, 'the rescan to list the item again');
  });

  test('Reminder.DueThenScanNowDrawsTheGrowthCard', async (t) => {
    const home = new Home().developer().settings({ remind_days: 7 });
    const at = Math.floor(Date.now() / 1000) - 10 * 86400 - 60;
    fs.writeFileSync(path.join(home.dataDir, 'last-scan.json'), JSON.stringify({ at, total_bytes: 1000, disk_free: null, items: [] }));
    const { page } = await open(t, home);
    await page.locator('#reminder').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#reminderText'), 'It has been 10 days since your last scan. A quick check shows what grew.');
    assert.equal(await visible(page, '#growth'), false, 'no growth before a scan in this run');
    await page.getByRole('button', { name: 'Scan now' }).click();
    assert.equal(await visible(page, '#reminder'), false);
    await until(async () => (await text(page, '#scanBtn')) === 'Scan again' && (await visible(page, '#growth')), 'the scan and the growth card', 30000);
    assert.equal(await page.locator('#growth h2').innerText(), 'Since your last scan 10 days ago');
    assert.match(await page.locator('#growth p').innerText(), /^What could be cleaned went from 1 KB to \d+ MB \(\d+ MB more\)\.$/);
    assert.deepEqual(await page.locator('#growth li').allInnerTexts(), ['Nothing grew by more than 100 MB.']);
  });

  test('Skipped.BannerForARefusedFolder', async (t) => {
    const home = new Home().developer().settings({});
    home.tree('Library/Caches/com.locked.app/inner', 1, 1000, 10);
    fs.chmodSync(home.p('Library/Caches/com.locked.app/inner'), 0);
    const { page } = await open(t, home, { dropReadOverride: true });
    await scan(page);
    const banner = page.locator('#skipped');
    await banner.waitFor({ state: 'visible' });
    assert.equal(await banner.locator('p').first().innerText(),
      '1 folder skipped. macOS did not let Dravelle look inside it, so sizes may be too small. Grant access to include it, then scan again.');
    await banner.locator('summary').click();
    assert.deepEqual(await banner.locator('li').allInnerTexts(), ['~/Library/Caches/com.locked.app/inner']);
    assert.equal(await banner.getByRole('button', { name: 'Open Full Disk Access...' }).count(), 1);
    // Without a bundle the app cannot reopen itself: the command's refusal is toasted.
    await banner.getByRole('button', { name: 'Quit and reopen' }).click();
    await until(async () => (await text(page, '#toast')) === 'Reopen is only possible from the installed app.', 'the relaunch refusal');
    await screenshot(page, 'skipped-light');
  });
});

describe('history and the Trash', () => {
  test('History.UndoPerItemAndFinderPutBack', async (t) => {
    const home = new Home().developer().settings({});
    const { server, page } = await open(t, home);
    await scan(page);
    for (const p of ['~/Library/Caches/com.old.app', '~/Library/Logs/Old30']) await tick(row(page, p).locator('input'));
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    await confirmDialog(page, 'Move to Trash');
    await page.locator('#result .result-head').waitFor({ state: 'visible' });

    await page.locator('#result').getByRole('button', { name: 'View history' }).click();
    assert.equal(await page.locator('.nav[data-view="history"]').getAttribute('aria-current'), 'page');
    const card = page.locator('.hist').first();
    await card.waitFor({ state: 'visible' });
    assert.match(await card.locator('strong').innerText(), /\. \d+ KB moved$/);
    assert.equal(await card.locator('.hist-head .muted').innerText(), '2 items');
    await until(async () => /^2 items, \d+ KB in the Trash\.$/.test(await text(page, '#trashLine')), 'the Trash line');
    const toggle = card.getByRole('button', { name: 'Show items' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    assert.equal(await card.getByRole('button', { name: 'Hide items' }).getAttribute('aria-expanded'), 'true');
    await screenshot(page, 'history-light');

    const entry = card.locator('.entry', { hasText: '~/Library/Logs/Old30' });
    await entry.getByRole('button', { name: 'Undo' }).click();
    await until(async () => (await card.locator('.hist-head .muted').innerText()) === '2 items, 1 put back', 'the card to count one put back');
    assert.equal(await card.locator('.entry', { hasText: '~/Library/Logs/Old30' }).locator('.tag').innerText(), 'Put back');
    assert.ok(home.exists('Library/Logs/Old30/f0'));
    assert.equal(home.exists('Library/Caches/com.old.app'), false);
    assert.equal(await card.getByRole('button', { name: 'Undo all' }).count(), 1, 'one entry left to undo');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'history-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await card.getByRole('button', { name: 'Undo all' }).click();
    await until(async () => (await card.locator('.hist-head .muted').innerText()) === '2 items, 2 put back', 'undo all');
    assert.equal(await card.locator('.tag').count(), 2);
    assert.equal(await card.getByRole('button', { name: 'Undo all' }).count(), 0);
    assert.ok(home.exists('Library/Caches/com.old.app/f0'));
    assert.equal((await server.invoke('history')).ok[0].undone.length, 2);
  });

  test('History.EntryWithoutTrashLocationSaysUseFinderPutBack', async (t) => {
    const home = new Home().developer().settings({});
    // Finder moves the items but reports no landing place.
    const { page } = await open(t, home, { env: { DRAVELLE_FAKE_FINDER_FAIL: 'trash-noreport' } });
    await scan(page);
    await tick(row(page, '~/Library/Logs/Old30').locator('input'));
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    await confirmDialog(page, 'Move to Trash');
    await page.locator('#result .result-head').waitFor({ state: 'visible' });
    assert.equal(home.exists('Library/Logs/Old30'), false);

    // Undo cannot know where it went: the toast and the banner send the user to Finder.
    await page.getByRole('button', { name: 'Undo, put it all back' }).click();
    await until(async () => (await page.locator('#result .result-head').innerText()) === 'Undo finished', 'undo');
    assert.match(await text(page, '#toast'), /^Nothing was put back\. 1 item could not be restored: \S/);
    assert.equal(await text(page, '#errBanner'), 'Some items could not be put back. Use Put Back in Finder for those: ~/Library/Logs/Old30');
    assert.equal(await page.locator('#errBanner').getAttribute('class'), 'banner error');
    await screenshot(page, 'undo-failed-light');

    await page.locator('.nav[data-view="history"]').click();
    const card = page.locator('.hist').first();
    await card.waitFor({ state: 'visible' });
    await card.getByRole('button', { name: 'Show items' }).click();
    assert.equal(await card.locator('.entry .muted', { hasText: 'Use Finder Put Back' }).count(), 1);
    assert.equal(await card.getByRole('button', { name: 'Undo', exact: true }).count(), 0);
    assert.equal(await card.getByRole('button', { name: 'Undo all' }).count(), 0);
  });

  test('EmptyTrash.AsksThenEmptiesThenSaysAlreadyEmpty', async (t) => {
    const home = new Home().settings({});
    home.tree('.Trash/old-build', 3, 20000);
    const { page } = await open(t, home);
    await page.locator('.nav[data-view="history"]').click();
    await until(async () => (await text(page, '#trashLine')) === '1 item, 61 KB in the Trash.', 'the Trash line');
    // The list draws on its own, after its own command answers.
    await until(() => visible(page, '#histEmpty'), 'the empty history');
    assert.equal(await page.locator('#histEmpty h2').innerText(), 'No cleanups yet');

    await page.getByRole('button', { name: 'Empty Trash...' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#askTitle'), 'Empty the Trash for good?');
    assert.match(await text(page, '#askBody'), /^1 item, 61 KB in the Trash\.\n+This permanently deletes everything in the Trash, including items that were not moved by Dravelle\. It cannot be undone\.$/);
    await screenshot(page, 'empty-trash-light');
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(home.exists('.Trash/old-build/f0'), 'Cancel keeps the Trash');

    await page.getByRole('button', { name: 'Empty Trash...' }).click();
    await confirmDialog(page, 'Empty Trash');
    await until(async () => (await text(page, '#toast')) === 'Trash emptied.', 'the emptied toast');
    assert.deepEqual(home.trashNames(), []);
    await until(async () => (await text(page, '#trashLine')) === 'The Trash is empty.', 'the Trash line after emptying');

    await page.getByRole('button', { name: 'Empty Trash...' }).click();
    await until(async () => (await text(page, '#toast')) === 'The Trash is already empty.', 'the already-empty toast');
    assert.equal(await visible(page, '#dlgAsk'), false);
  });

  test('Trash.UnknownCountStillAsks', async (t) => {
    const home = new Home().settings({});
    const { page } = await open(t, home, { env: { DRAVELLE_FAKE_FINDER_FAIL: 'count' } });
    await page.locator('.nav[data-view="history"]').click();
    await until(async () => (await text(page, '#trashLine')) === 'Finder did not report what is in the Trash.', 'the no-count sentence');
    await page.getByRole('button', { name: 'Empty Trash...' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await page.locator('#dlgAsk').waitFor({ state: 'hidden' });
  });
});

describe('other views', () => {
  test('Theme.SwitchIsAppliedAndStored', async (t) => {
    const home = new Home().settings({});
    const { page } = await open(t, home, { colorScheme: 'dark' });
    await page.locator('.nav[data-view="settings"]').click();
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const themeAttr = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    await until(async () => (await page.locator('[data-theme-value="system"]').getAttribute('aria-checked')) === 'true', 'system checked');
    assert.equal(await bg(), 'rgb(15, 18, 32)', 'system follows the dark preference');
    const rows = [
      ['Light', 'light', 'light', 'rgb(246, 247, 251)'],
      ['Dark', 'dark', 'dark', 'rgb(15, 18, 32)'],
      ['System', 'system', null, 'rgb(15, 18, 32)'],
    ];
    for (const [label, stored, attr, colour] of rows) {
      await page.getByRole('radio', { name: label }).click();
      await until(async () => (await page.getByRole('radio', { name: label }).getAttribute('aria-checked')) === 'true', label + ' checked');
      assert.equal(await themeAttr(), attr, label);
      assert.equal(await bg(), colour, label);
      assert.equal(home.readSettings().theme, stored, label);
    }
    // The stored theme is applied at the next start.
    await page.getByRole('radio', { name: 'Light' }).click();
    await until(() => home.readSettings().theme === 'light', 'light stored');
    await page.reload();
    await until(async () => (await themeAttr()) === 'light', 'light applied at start');
  });

  test('Settings.ProjectFolderAddRefuseRemove', async (t) => {
    const home = new Home().settings({});
    fs.mkdirSync(home.p('Projects'));
    const { server, page } = await open(t, home);
    await page.locator('.nav[data-view="settings"]').click();
    await until(async () => (await text(page, '#rootList')) === 'No folders added yet.', 'the empty folder list');

    await page.locator('#rootField').fill('~/Projects');
    await page.getByRole('button', { name: 'Add folder' }).click();
    await until(async () => (await text(page, '#rootMsg')) === 'Added. Scan again to see its projects.', 'the added message');
    assert.equal(await page.locator('#rootMsg').getAttribute('class'), 'msg ok');
    assert.equal(await page.locator('#rootField').inputValue(), '');
    assert.deepEqual(await page.locator('.root-row .mono').allInnerTexts(), ['~/Projects']);
    assert.deepEqual(home.readSettings().project_roots, ['~/Projects']);

    const refusal = (await server.invoke('project_root_add', { path: '/etc' })).error;
    assert.ok(refusal, 'the command refuses a folder outside the home folder');
    await page.locator('#rootField').fill('/etc');
    await page.getByRole('button', { name: 'Add folder' }).click();
    await until(async () => (await text(page, '#rootMsg')) === refusal, 'the refusal');
    assert.equal(await page.locator('#rootMsg').getAttribute('class'), 'msg bad');
    assert.equal(await page.locator('#rootField').inputValue(), '/etc', 'the field keeps its text');
    await screenshot(page, 'settings-light');

    await page.locator('.root-row').getByRole('button', { name: 'Remove' }).click();
    await until(async () => (await text(page, '#rootList')) === 'No folders added yet.', 'the folder removed');
    assert.deepEqual(home.readSettings().project_roots, []);
  });

  test('Settings.SelfTestListsEachStep', async (t) => {
    const home = new Home().settings({});
    const { server, page } = await open(t, home);
    await openSettings(page);
    await page.getByRole('button', { name: 'Run check' }).click();
    await until(async () => (await text(page, '#selftestBtn')) === 'Run check again', 'the check to end', 30000);
    const lines = await page.locator('#selftestList li').allInnerTexts();
    assert.equal(lines.length, 4, lines.join('\n'));
    for (const l of lines) assert.match(l, /^Pass /, l);
    assert.match(lines[0], /^Pass Create a throwaway folder ~\/Library\/Caches\//);
    assert.equal(await page.locator('#selftestList').getAttribute('aria-live'), 'polite');
    assert.equal(await page.locator('#selftestBtn').isDisabled(), false);
    // Development builds: no move button, no "Quit and reopen".
    await until(async () => (await text(page, '#whereText')) === 'This is a development build, so it is not moved.', 'where the app lives');
    assert.equal(await visible(page, '#whereMove'), false);
    assert.equal(await visible(page, '#setRelaunch'), false);
    const site = (await server.invoke('app_info')).ok.site;
    await page.getByRole('button', { name: 'Check for updates on the website' }).click();
    await until(() => server.openLog().includes(site + '/dravelle#download'), 'the download page');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'settings-dark');
  });

  test('Views.ProtectedAndAbout', async (t) => {
    const home = new Home().settings({});
    const { server, page } = await open(t, home);
    await page.locator('.nav[data-view="protected"]').click();
    const want = (await server.invoke('protected_list')).ok;
    await until(async () => (await page.locator('.prot-row').count()) === want.length, 'the protected rows');
    assert.ok(want.length > 0);
    assert.equal(await page.locator('.prot-row .mono').first().innerText(), want[0].path);
    await screenshot(page, 'protected-light');
    await page.locator('.nav[data-view="about"]').click();
    // Filled from the start-up's first answer, which may come after the protected list's.
    await until(async () => (await text(page, '#aboutVersion')) === 'version 0.5.0', 'the version');
    assert.equal(await text(page, '#aboutDataDir'), home.dataDir);
    assert.equal(await visible(page, '#v-protected'), false);
    assert.equal(await page.locator('.nav[aria-current="page"]').count(), 1);
    await screenshot(page, 'about-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'about-dark');
  });
});

// Answers the page's calls of `name` with `reply(args, real)` (real: a function
// fetching the true answer) instead of the bridge server's; calls of other
// commands pass through. Resolves to a list that records the args of each call.
async function answerFor(page, name, reply) {
  const calls = [];
  await page.route('**/__invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.name !== name) return route.continue();
    calls.push(body.args);
    const real = async () => (await (await route.fetch()).json());
    const answer = await reply(body.args, real);
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  return calls;
}

// Whether `sel`'s content is wider than its own box (text running past the edge).
const overflows = (page, sel) => page.locator(sel).evaluate((n) => n.scrollWidth > n.clientWidth + 1);

describe('window fit and long texts', () => {
  test('Layout.SmallestWindowHasOneRowActionBarAndTwoItemRowsInView', async (t) => {
    const home = new Home().developer().settings({});
    const { page } = await open(t, home);
    // 720 by 520 less the menu bar of the window.
    await page.setViewportSize({ width: 720, height: 494 });
    await scan(page);
    await page.locator('#selSafe').click();
    const fit = await page.evaluate(() => {
      const bar = document.getElementById('actionBar').getBoundingClientRect();
      const tops = [...document.querySelectorAll('#actionBar button')].map((b) => Math.round(b.getBoundingClientRect().top));
      const names = [...document.querySelectorAll('.item .item-name')].slice(0, 2).map((n) => n.getBoundingClientRect().bottom);
      return { barHeight: bar.height, barTop: bar.top, buttonRows: new Set(tops).size, names, scrolled: document.getElementById('main').scrollTop };
    });
    assert.equal(fit.scrolled, 0);
    assert.equal(fit.buttonRows, 1, 'action bar buttons on one row');
    assert.ok(fit.barHeight < 64, 'action bar is one row high: ' + fit.barHeight);
    assert.equal(fit.names.length, 2);
    for (const [i, bottom] of fit.names.entries()) assert.ok(bottom <= fit.barTop, 'item row ' + (i + 1) + ' in view: ' + bottom + ' > ' + fit.barTop);
    await screenshot(page, 'scan-720x520-light');
  });

  test('LongPaths.WrapInsideDialogsAndMessageLines', async (t) => {
    const home = new Home().settings({});
    const long = '/Users/someone/' + 'VeryLongFolderNameWithoutAnyBreakPoints'.repeat(8) + '/Dravelle.app';
    const { page } = await open(t, home, {
      bundle: true,
      before: (p) => answerFor(p, 'install_move', () => ({ error: 'Could not copy the app to ' + long + ': Permission denied' })),
    });
    await page.locator('#dlgMove').waitFor({ state: 'visible' });
    await page.locator('#moveGo').click();
    await until(async () => (await text(page, '#moveMsg')).startsWith('Not moved: Could not copy the app to /Users/'), 'the failure line');
    assert.equal(await overflows(page, '#moveMsg'), false, 'failure line inside its box');
    assert.equal(await overflows(page, '#dlgMove .dialog'), false, 'dialog not scrolled sideways');
    await page.locator('#moveLater').click();

    // The folder line of Settings shows the refused path in full, wrapped.
    await page.locator('.nav[data-view="settings"]').click();
    await page.locator('#rootField').fill('~/' + 'x'.repeat(300));
    await page.locator('#rootAdd').click();
    await until(async () => (await text(page, '#rootMsg')) === 'That folder does not exist.', 'the refusal');
    await page.evaluate((t) => { document.getElementById('toast').hidden = false; document.getElementById('toast').textContent = t; }, 'Could not move them: ' + long);
    assert.equal(await overflows(page, '#toast'), false, 'toast inside its box');
  });

  test('EmptyTrash.ConfirmationClosesTheButtonsShowTheWorkAndStartNoSecond', async (t) => {
    const home = new Home().settings({});
    home.tree('.Trash/big-build', 2, 20000);
    let release;
    const held = new Promise((r) => { release = r; });
    let calls;
    const { page } = await open(t, home, {
      before: async (p) => { calls = await answerFor(p, 'empty_trash', async (args, real) => { await held; return real(); }); },
    });
    await page.locator('.nav[data-view="history"]').click();
    await until(async () => (await text(page, '#trashLine')).startsWith('1 item, '), 'the Trash line');
    await page.getByRole('button', { name: 'Empty Trash...' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    await page.locator('#askOk').click();
    // The confirmation goes at once; the button and the Trash line show the work.
    await page.locator('#dlgAsk').waitFor({ state: 'hidden' });
    await until(async () => (await text(page, '#histEmptyTrash')) === 'Emptying the Trash...', 'the working label');
    assert.equal(await text(page, '#trashLine'), 'Emptying the Trash...');
    assert.equal(await page.locator('#histEmptyTrash').getAttribute('aria-disabled'), 'true');
    await until(async () => calls.length === 1, 'empty_trash sent');
    // Marked disabled for assistive technology, yet still a control a click reaches.
    await page.locator('#histEmptyTrash').click({ force: true });
    await until(async () => (await text(page, '#toast')) === 'The Trash is already being emptied.', 'the refusal');
    assert.equal(await visible(page, '#dlgAsk'), false, 'no second confirmation');
    release();
    await until(async () => (await text(page, '#toast')) === 'Trash emptied.', 'the emptied toast');
    await until(async () => (await text(page, '#trashLine')) === 'The Trash is empty.', 'the Trash line read again');
    assert.equal(await text(page, '#histEmptyTrash'), 'Empty Trash...');
    assert.equal(await page.locator('#histEmptyTrash').getAttribute('aria-disabled'), null);
    assert.equal(calls.length, 1, 'empty_trash sent once');
    assert.deepEqual(home.trashNames(), []);
  });

  test('Settings.ProjectFolderLeftOutShowsTheReason', async (t) => {
    const home = new Home().settings({ project_roots: ['~/Projects', '~/Gone'] });
    home.tree('Projects/x');
    const { page } = await open(t, home, {
      before: (p) => answerFor(p, 'app_info', async (args, real) => {
        const a = await real();
        a.ok.root_problems = [{ path: '~/Gone', reason: 'That folder does not exist.' }];
        return a;
      }),
    });
    await page.locator('.nav[data-view="settings"]').click();
    await until(async () => (await page.locator('.root-row').count()) === 2, 'two folder rows');
    const rows = page.locator('.root-row');
    assert.equal(await rows.nth(0).locator('.root-problem').count(), 0, 'a sound folder has no reason');
    assert.equal(await rows.nth(1).locator('.root-problem').innerText(), 'Left out of scans: That folder does not exist.');
    await screenshot(page, 'settings-root-problem-light');
  });
});

function plural(n, w) { return n + ' ' + w + (n === 1 ? '' : 's'); }

// Whether a scan finds a tool the way the engine looks for it (PATH, then three fixed folders).
function toolFound(name) {
  const dirs = [PLATFORM_DIR, ...(process.env.PATH || '').split(':'), '/usr/bin', '/usr/local/bin', '/opt/homebrew/bin'];
  return dirs.some((d) => d && fs.existsSync(path.join(d, name)));
}
