// States of the AI view that must stay true to what happened: the privacy a
// report was built with, a spent Undo, the user's own text in the plan box, a
// move refused after a rescan, dialogs read from the keyboard and menus in a
// small window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { openSettings, press, screenshot, text, tick, until, useBrowser, visible } from './harness.mjs';
import { GRADLE, NPM, PLAN_LINES, build, developerHome, fakeClaude, goAi, plan, reportId } from './ai_fixtures.mjs';

const open = useBrowser();

const PRIVACY_CHANGED = 'Privacy changed. Build the report again to apply it.';
const SCAN_CHANGED = 'The scan changed since the report was built. Build the report again.';

async function checkPlan(page, body) {
  await page.locator('#aiPlan').fill(body);
  await page.locator('#aiCheck').click();
  await until(async () => (await text(page, '#aiPlanMsg')).startsWith('Plan checked'), 'the check');
}

// Moves what step 4 has approved, confirming the dialog; waits for the result panel.
async function moveApproved(page) {
  await page.locator('#aiMove').click();
  await page.locator('#askOk', { hasText: 'Move to Trash' }).click();
  await until(async () => await visible(page, '#aiResult'), 'the result panel');
}

async function scanAgain(page) {
  await page.locator('.nav[data-view="scan"]').click();
  await page.locator('#scanBtn').click();
  await until(async () => (await text(page, '#scanBtn')) === 'Scan again' && !(await visible(page, '#progress')), 'the scan', 30000);
}

// Writes plan.json into the hand-off folder as a finished file.
function putPlan(home, body) {
  const file = home.p('Dravelle-AI-Handoff/plan.json');
  fs.writeFileSync(file, body);
  const old = new Date(Date.now() - 10000);
  fs.utimesSync(file, old, old);
}

describe('AI view states', () => {
  test('Privacy.ChosenInSettingsShowsInTheAiViewUntilTheReportIsBuiltAgain', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);

    await openSettings(page);
    await page.locator('#setPrivSeg [data-priv="folders"]').click();
    await until(async () => home.readSettings().privacy === 'folders', 'the stored privacy');
    await goAi(page);
    await until(async () => (await page.locator('#aiPrivSeg [aria-checked="true"]').getAttribute('data-priv')) === 'folders', 'the switch');
    await until(async () => (await text(page, '#aiStatus')) === PRIVACY_CHANGED, 'the privacy state on opening');
    // A redraw of the view keeps it.
    await page.locator('.nav[data-view="scan"]').click();
    await goAi(page);
    await until(async () => (await text(page, '#aiStatus')) === PRIVACY_CHANGED, 'the privacy state after a redraw');

    // Back to the privacy the report was built with: the report applies again.
    await page.locator('#aiPrivSeg [data-priv="standard"]').click();
    await until(async () => (await text(page, '#aiStatus')) === 'Report ready.', 'the report ready again');
    await page.locator('#aiPrivSeg [data-priv="folders"]').click();
    await until(async () => (await text(page, '#aiStatus')) === PRIVACY_CHANGED, 'the switch in the view');
    await build(page);
    await page.evaluate(() => App.views.ai.open());   // the view's drawing, awaited
    assert.equal(await text(page, '#aiStatus'), 'Report ready.');
  });

  // Every panel that offers "Undo, put it all back" (the Scan view's and the AI
  // view's) is spent once nothing of its cleanup is left in the Trash, however
  // that came about, and stays live while something is.
  test('Undo.EveryPanelIsSpentOnceNothingOfItsCleanupIsLeft', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    const body = plan(await reportId(page, home), PLAN_LINES);
    const back = () => home.exists('.gradle/caches/modules-2/f0') && home.exists('.npm/_cacache/content/f0');

    // Each view moves the Gradle and npm caches and shows the move in its panel.
    const views = [
      ['AI view', '#aiResult', () => goAi(page), async () => {
        await goAi(page);
        await checkPlan(page, body);
        await tick(page.getByRole('checkbox', { name: /^Approve npm/ }));
        await moveApproved(page);
      }],
      ['Scan view', '#result', () => page.locator('.nav[data-view="scan"]').click(), async () => {
        await scanAgain(page);
        for (const name of [/^Select Gradle/, /^Select npm/]) await tick(page.getByRole('checkbox', { name }));
        await page.locator('#btnMove').click();
        await page.locator('#askOk', { hasText: 'Move to Trash' }).click();
        await until(async () => /moved to the Trash$/.test(await text(page, '#result .result-head')), 'the result panel');
      }],
    ];
    const card = () => page.locator('#histList .hist').first();
    const history = async () => {
      await page.locator('.nav[data-view="history"]').click();
      await card().getByRole('button', { name: 'Show items' }).click();
    };
    const undoEntry = async (n) => {
      await history();
      await card().locator('.entry').getByRole('button', { name: 'Undo', exact: true }).first().click();
      await until(async () => (await card().locator('.hist-head .muted').innerText()) === '2 items, ' + n + ' put back', n + ' put back');
    };
    const routes = [
      ['its own Undo', async (panel) => { await panel.getByRole('button', { name: 'Undo, put it all back' }).click(); }],
      ['History, Undo all', async (panel, goBack) => {
        await history();
        await card().getByRole('button', { name: 'Undo all' }).click();
        await until(back, 'the undo from History');
        await goBack();
      }],
      ['History, item by item', async (panel, goBack, label) => {
        await undoEntry(1);
        await goBack();
        assert.equal(await panel.getByRole('button', { name: 'Undo, put it all back' }).count(), 1, label + ': live while one item is left');
        await undoEntry(2);
        await goBack();
      }],
    ];
    for (const [view, sel, goBack, move] of views) {
      for (const [route, undo] of routes) {
        const label = view + ', ' + route;
        await move();
        const panel = page.locator(sel);
        assert.equal(await panel.getByRole('button', { name: 'Undo, put it all back' }).count(), 1, label + ': offered');
        await undo(panel, goBack, label);
        await until(async () => (await text(page, sel + ' .result-head')) === 'Undo finished', label + ': the panel spent');
        assert.equal(await panel.getByRole('button', { name: 'Undo, put it all back' }).count(), 0, label + ': no live Undo');
        assert.ok((await text(page, sel)).includes('2 items put back.'), label + ': ' + await text(page, sel));
        assert.ok(back(), label + ': both put back');
      }
    }
  });

  // The items of an AI report fill the Scan list without an action bar, so
  // they offer no tick boxes either; a scan brings both back.
  test('Report.ScanListOffersNoTickBoxesWithoutItsActionBar', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await scanAgain(page);
    assert.ok(await page.locator('#groups input[type="checkbox"]').count() > 0, 'a scan offers tick boxes');
    await goAi(page);
    await build(page);
    await page.locator('.nav[data-view="scan"]').click();
    await until(async () => (await page.locator('#groups .item').count()) > 0, 'the report items in the Scan list');
    assert.equal(await visible(page, '#actionBar'), false, 'no action bar');
    assert.equal(await page.locator('#groups input[type="checkbox"]').count(), 0, 'no tick boxes');
    await page.locator('.chip', { hasText: 'Safe' }).click();
    await page.locator('.group-head').first().click();
    await page.locator('.group-head').first().click();
    assert.equal(await page.locator('#groups input[type="checkbox"]').count(), 0, 'none after a redraw either');
    await scanAgain(page);
    assert.ok(await page.locator('#groups input[type="checkbox"]').count() > 0, 'a new scan offers them again');
    assert.equal(await visible(page, '#actionBar'), true);
  });

  test('Watcher.KeepsTheUsersUncheckedTextAndAnnouncesTheNewPlan', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    const rid = await reportId(page, home);
    const mine = 'My own reply from another chat:\n' + plan(rid, [{ item_id: NPM, action: 'trash', risk: 'low', reason: 'Mine.' }]);
    await page.locator('#aiPlan').fill(mine);

    putPlan(home, plan(rid, PLAN_LINES));
    await until(async () => (await visible(page, '#aiPlanBanner')) && (await text(page, '#aiPlanBanner')).startsWith('A new plan arrived.'), 'the banner', 15000);
    assert.equal(await page.locator('#aiPlan').inputValue(), mine, 'the typed text is kept');
    assert.equal(await visible(page, '#aiStep4'), false, 'nothing checked behind the user\'s back');

    await page.getByRole('button', { name: 'Review the new plan' }).click();
    await until(async () => (await text(page, '#aiPlanMsg')).startsWith('Plan checked: 2 items proposed'), 'the new plan checked');
    assert.ok((await page.locator('#aiPlan').inputValue()).includes(GRADLE));
  });

  test('Rescan.RefusedMovesSayTheScanChanged', async (t) => {
    const home = developerHome();
    const claude = fakeClaude(home);
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    const rid = await reportId(page, home);

    // A security review flags the npm cache; a plan proposes the Gradle caches.
    claude.reply(JSON.stringify({
      schema: 'dravelle-review/1', summary: 'One cache may hold tokens.',
      flags: [{ item_id: NPM, severity: 'high', note: 'npm caches can hold auth tokens.' }],
    }));
    await until(async () => !(await page.locator('#aiSecurity').isDisabled()), 'the helper transport');
    await page.locator('#aiSecurity').click();
    await page.locator('#askOk', { hasText: 'Send it' }).click();
    await until(async () => await visible(page, '#aiHelpOut .flag-row'), 'the review');
    await checkPlan(page, plan(rid, [{ item_id: GRADLE, action: 'trash', risk: 'low', reason: 'Cache.' }]));

    // Both leave the disk, and a new scan no longer holds them.
    fs.rmSync(home.p('.gradle'), { recursive: true });
    fs.rmSync(home.p('.npm'), { recursive: true });
    await scanAgain(page);
    await goAi(page);

    await moveApproved(page);
    await until(async () => (await text(page, '#aiResult')).includes(SCAN_CHANGED), 'the plan move explained');

    await tick(page.getByRole('checkbox', { name: /^Tick npm cache/ }));
    await page.getByRole('button', { name: 'Move ticked folders to the Trash...' }).click();
    await page.locator('#askOk', { hasText: 'Move to Trash' }).click();
    await until(async () => (await text(page, '#aiResult .result-head')) === 'Nothing was moved' && (await text(page, '#aiResult')).includes(SCAN_CHANGED), 'the security move explained');
    assert.ok(!(await text(page, '#aiResult')).includes('Protected folders'), 'not called protected');
  });
});

describe('AI view in a small window', () => {
  // A consent dialog for an item with a very long name, and an answer longer
  // than the window: each opens at its top and its text is reached with Tab
  // and scrolled with the keyboard.
  test('Dialogs.OpenAtTheTopWithTheirTextInTheTabCycle', async (t) => {
    const home = developerHome();
    const longName = 'Racer ' + 'with a name longer than the window is wide '.repeat(5).trim();
    home.unityProject('Projects/' + longName, 20);
    const claude = fakeClaude(home);
    claude.reply(Array.from({ length: 80 }, (_, i) => 'Line ' + (i + 1) + ' of a long answer.').join('\n'));
    const { page } = await open(t, home);
    await page.setViewportSize({ width: 720, height: 520 });
    await page.locator('#scanBtn').click();
    const row = page.locator('.item', { hasText: longName });
    await row.waitFor({ state: 'visible', timeout: 30000 });
    await press(row.getByRole('button', { name: 'Ask Claude: is this safe to remove?' }));
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });

    const dialogs = [
      ['consent', '#dlgAsk', '#askTitle', true],
      ['answer', '#dlgInfo', '#infoTitle', false],
    ];
    for (const [name, dlg, title, box] of dialogs) {
      if (name === 'answer') {
        await page.locator('#askOk', { hasText: 'Send it' }).click();
        await page.locator('#dlgInfo').waitFor({ state: 'visible' });
      }
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await screenshot(page, 'states-720-' + scheme + '-' + name);
      }
      const titleBox = await page.locator(title).boundingBox();
      const dialogBox = await page.locator(dlg + ' .dialog').boundingBox();
      assert.ok(titleBox.y >= dialogBox.y, name + ': the title is not scrolled away');
      assert.equal(await page.locator(dlg + ' .dialog').evaluate((n) => n.scrollTop), 0, name + ': opens at its top');

      // Tab round the dialog until the text (the text box itself when it has one) holds the focus.
      let reached = false;
      for (let i = 0; i < 8 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(([sel, tag]) => {
          const a = document.activeElement;
          return document.querySelector(sel).contains(a) && a.scrollHeight > a.clientHeight + 1 && (!tag || a.tagName === tag);
        }, [dlg, box ? 'TEXTAREA' : null]);
      }
      assert.ok(reached, name + ': Tab reaches the text');
      await page.keyboard.press('PageDown');
      await until(async () => page.evaluate(() => document.activeElement.scrollTop > 0), name + ': the keyboard scrolls the text');
    }
    await page.keyboard.press('Escape');
  });

  // A plan longer than the window: step 4's bar stays at the very bottom of
  // the window, with no row showing below it.
  test('Step4.BarSitsAtTheBottomOfTheWindow', async (t) => {
    const home = developerHome();
    for (let i = 0; i < 12; i++) home.tree('Library/Caches/com.many.app' + String(i).padStart(2, '0'), 1, 1000 * (i + 1), 10);
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    const rid = await reportId(page, home);
    const items = JSON.parse(fs.readFileSync(home.p('Dravelle-AI-Handoff/report.json'), 'utf8')).items;
    await checkPlan(page, plan(rid, items.map((it) => ({ item_id: it.id, action: 'trash', risk: 'low', reason: 'Cache.' }))));
    for (const [w, h] of [[1100, 760], [720, 520]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.locator('#aiStep4').evaluate((n) => n.scrollIntoView({ block: 'start' }));
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await screenshot(page, 'states-' + w + '-' + scheme + '-approve-bar');
      }
      const fit = await page.evaluate(() => {
        const main = document.getElementById('main').getBoundingClientRect();
        const bar = document.querySelector('#aiStep4 .approve-bar').getBoundingClientRect();
        const below = document.elementFromPoint(bar.left + bar.width / 2, main.bottom - 2);
        return {
          longer: document.getElementById('aiStep4').getBoundingClientRect().bottom > main.bottom,
          gap: Math.round(main.bottom - bar.bottom),
          inBar: !!(below && below.closest('.approve-bar')),
        };
      });
      const size = w + 'x' + h;
      assert.ok(fit.longer, size + ': the list runs on below the window');
      assert.ok(Math.abs(fit.gap) <= 1, size + ': the bar stands ' + fit.gap + ' px above the bottom');
      assert.ok(fit.inBar, size + ': a row shows below the bar');
    }
  });

  test('Menu.SendMenuOpensWhereEveryEntryCanBeClicked', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    const sizes = [[720, 520], [1100, 760]];
    for (const [w, h] of sizes) {
      await page.setViewportSize({ width: w, height: h });
      // The split button just above the bottom of the scrolling area.
      await page.evaluate(() => {
        const main = document.getElementById('main');
        const r = document.getElementById('aiSplit').getBoundingClientRect();
        main.scrollTop += r.bottom - main.getBoundingClientRect().bottom + 12;
      });
      await page.locator('#aiSendMenuBtn').click();
      await page.locator('#aiSendMenu').waitFor({ state: 'visible' });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await screenshot(page, 'states-' + w + '-' + scheme + '-menu');
      }
      const fits = await page.evaluate(() => {
        const main = document.getElementById('main').getBoundingClientRect();
        return Array.from(document.querySelectorAll('#aiSendMenu [role="menuitemradio"]')).map((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return b.dataset.send + ':' + (r.top >= main.top && r.bottom <= main.bottom && b.contains(hit));
        });
      });
      assert.deepEqual(fits, ['claude:true', 'vantrel:true', 'other:true'], w + 'x' + h);
      await page.keyboard.press('Escape');
    }
  });
});
