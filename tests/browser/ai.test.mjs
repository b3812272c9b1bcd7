// The AI road of the page in Chromium against the real commands, with test peers
// for the three ways of asking (ai_fixtures.mjs).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { Home, press, screenshot, text, tick, until, useBrowser, visible } from './harness.mjs';
import {
  API_KEY, GRADLE, NPM, PLAN_LINES, UNITY, build, developerHome, fakeApi, fakeClaude, fakeVantrel, goAi, plan, reportId,
} from './ai_fixtures.mjs';

const open = useBrowser();

/* ---------- Tests ---------- */

describe('AI report', () => {
  test('Report.BuildsInEachPrivacyModeWithoutTheHomeFolder', async (t) => {
    const rows = [
      ['standard', 'Claude sees folder names and sizes. It never sees your username or the names of files inside folders.'],
      ['folders', 'Claude sees only sizes and the names of folders that rules know (like Xcode DerivedData). Folders no rule knows, and your Unity projects, appear as "Large folder 1".'],
    ];
    for (const [privacy, note] of rows) {
      await t.test(privacy, async (t2) => {
        const home = developerHome({ privacy });
        const { page } = await open(t2, home);
        await goAi(page);
        assert.equal(await page.locator('#aiPrivSeg [aria-checked="true"]').getAttribute('data-priv'), privacy);
        assert.equal(await text(page, '#aiPrivNote'), note);
        for (const id of ['#aiStep2', '#aiStep3', '#aiHelp', '#aiStep4']) assert.equal(await visible(page, id), false, id + ' before a report');
        await build(page);
        for (const id of ['#aiStep2', '#aiStep3', '#aiHelp']) assert.equal(await visible(page, id), true, id + ' after a report');
        assert.match(await text(page, '#aiCounts'), /^\d+ items, .+ in total\.$/);
        assert.equal(await text(page, '#aiBuild'), 'Build report again');
        const prompt = await page.locator('#aiText').inputValue();
        assert.ok(prompt.includes('--- REPORT ---'), 'the prompt holds the report');
        assert.ok(!prompt.includes(home.root), 'no home folder in the text');
        assert.ok(!prompt.includes(path.basename(path.dirname(home.root))), 'no user folder name in the text');
        if (privacy === 'folders') {
          assert.ok(!prompt.includes('Racer'), 'the Unity project is hidden');
          assert.ok(prompt.includes('"Large folder 1"'), 'under its alias');
          assert.ok(prompt.includes('hidden-folder|#1'));
        } else {
          assert.ok(prompt.includes(UNITY), 'the Unity project is named');
          assert.ok(!prompt.includes('hidden-folder|'));
        }
        assert.match(await text(page, '#aiTextSummary'), /^Show the text \(\d+ KB\)$/);
      });
    }
  });

  test('Report.PrivacySwitchIsStoredAndAsksForANewBuild', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    await page.locator('#aiPrivSeg [data-priv="folders"]').click();
    await until(async () => (await text(page, '#aiStatus')) === 'Privacy changed. Build the report again to apply it.', 'the privacy note');
    assert.equal(home.readSettings().privacy, 'folders');
    assert.equal(await page.locator('#aiPrivSeg [aria-checked="true"]').getAttribute('data-priv'), 'folders');
  });
});

describe('plans', () => {
  test('Plan.PastedPlanIsCheckedApprovedMovedAndUndone', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    const rid = await reportId(page, home);

    await page.locator('#aiPlan').fill('Here is my plan:\n' + plan(rid, PLAN_LINES) + '\nGood luck!');
    await page.locator('#aiCheck').click();
    await until(async () => (await text(page, '#aiPlanMsg')).startsWith('Plan checked'), 'the check');
    assert.equal(await text(page, '#aiPlanMsg'), 'Plan checked: 2 items proposed, 1 thrown out because they were not allowed or not in your report. Nothing has been cleaned.');
    assert.equal(await visible(page, '#aiStep4'), true);
    const heads = await page.locator('#aiList .plan-group h3').allInnerTexts();
    assert.deepEqual(heads, ['Claude suggests moving to the Trash (2)', 'Claude suggests keeping (1)', 'Thrown out by Dravelle (1)']);
    // Only the low-risk proposal starts ticked.
    const gradle = page.locator('.plan-row', { has: page.locator('.item-path', { hasText: '~/.gradle/caches' }) });
    const npm = page.locator('.plan-row', { has: page.locator('.item-path', { hasText: '~/.npm/_cacache' }) });
    assert.equal(await gradle.locator('.approve').isChecked(), true);
    assert.equal(await npm.locator('.approve').isChecked(), false);
    assert.equal(await npm.locator('.badge', { hasText: 'Risk: medium' }).count(), 1);
    assert.equal(await text(page, '#aiSelCount'), '1 item approved');
    await page.locator('#aiClear').click();
    assert.equal(await text(page, '#aiSelCount'), 'Nothing selected');
    assert.equal(await page.locator('#aiMove').isDisabled(), true);
    await tick(gradle.locator('.approve'));

    await page.locator('#aiMove').click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    assert.match(await text(page, '#askTitle'), /^Move 1 item \(.+\) to the Trash\?$/);
    await page.locator('#askOk', { hasText: 'Move to Trash' }).click();
    await until(async () => await visible(page, '#aiResult'), 'the result panel');
    assert.match(await text(page, '#aiResult .result-head'), /moved to the Trash$/);
    assert.equal(home.exists('.gradle/caches/modules-2'), false, 'moved away');
    assert.ok(home.trashNames().includes('modules-2'), 'into the Trash: ' + home.trashNames());
    assert.equal(await page.locator('#aiList .plan-row', { hasText: 'Gradle caches' }).count(), 0, 'the moved row leaves the list');

    await page.locator('#aiResult').getByRole('button', { name: 'Undo, put it all back' }).click();
    await until(async () => home.exists('.gradle/caches/modules-2/f0'), 'the undo');
    assert.ok(!home.trashNames().includes('modules-2'));
  });

  test('Plan.WatcherPicksUpAPlanFileAndKeepsTicksBehindABanner', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    const rid = await reportId(page, home);
    assert.match(await text(page, '#aiHandoffMsg'), /^Saved to .*Dravelle-AI-Handoff\. Ask Vantrel or Claude Code to read prompt\.txt there and save plan\.json next to it, then press Load the saved plan\.$/);

    const put = (lines) => {
      const file = home.p('Dravelle-AI-Handoff/plan.json');
      fs.writeFileSync(file, plan(rid, lines));
      const old = new Date(Date.now() - 10000);
      fs.utimesSync(file, old, old);   // finished writing a while ago
    };
    put(PLAN_LINES);
    await until(async () => (await text(page, '#aiPlanBanner')).startsWith('Plan received from Claude.'), 'the watched plan', 15000);
    assert.equal(await text(page, '#aiPlanBanner'), 'Plan received from Claude. Review it below: nothing is cleaned until you tick items and confirm.');
    assert.equal(await visible(page, '#aiStep4'), true);
    assert.equal(await text(page, '#aiSelCount'), '1 item approved');

    // A second plan while something is approved waits behind the banner.
    put([{ item_id: NPM, action: 'trash', risk: 'low', reason: 'Cache.' }]);
    await until(async () => (await text(page, '#aiPlanBanner')).startsWith('A new plan arrived.'), 'the new-plan banner', 15000);
    assert.equal(await text(page, '#aiSelCount'), '1 item approved', 'ticks kept');
    assert.equal(await page.locator('#aiList .plan-row', { hasText: 'Gradle caches' }).count(), 1);
    await page.getByRole('button', { name: 'Review the new plan' }).click();
    await until(async () => (await text(page, '#aiPlanMsg')) === 'Plan checked: 1 item proposed. Nothing has been cleaned.', 'the new plan checked');
    assert.equal(await page.locator('#aiList .plan-row', { hasText: 'Gradle caches' }).count(), 0);
  });

  test('Send.CopyForAnyAiIsRememberedAndSaysWhatHappened', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    assert.equal(await page.locator('#aiSend').isDisabled(), true, 'nothing to send before a report');
    await build(page);
    assert.equal(await text(page, '#aiSend'), 'Send to Claude');
    await page.locator('#aiSendMenuBtn').click();
    assert.equal(await page.locator('#aiSendMenuBtn').getAttribute('aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.send), 'claude');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.send), 'other');
    await page.keyboard.press('Enter');
    await until(async () => (await text(page, '#aiHandoffMsg')).startsWith('Saved to '), 'the send');
    assert.match(await text(page, '#aiHandoffMsg'),
      /^Saved to .*Dravelle-AI-Handoff\. (The prompt is on your clipboard\.|Could not copy automatically: open Show the text and copy it\.) Paste it into any AI chat\. Then paste the AI's reply into step 3\.$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('dvl.sendTo')), 'other');
    assert.equal(await text(page, '#aiSend'), 'Copy for any AI');
    assert.equal(await page.locator('#aiSendMenu [data-send="other"] .menu-label').innerText(), 'Copy for any AI (current)');
    assert.ok(fs.existsSync(home.p('Dravelle-AI-Handoff/prompt.txt')));
  });
});

describe('asking Claude', () => {
  // Each way asks only after the consent dialog showed the exact text; a
  // cancelled dialog sends nothing and stores no consent.
  test('Ask.EachWayAfterConsentAndNeverBefore', async (t) => {
    const home = developerHome();
    const claude = fakeClaude(home);
    const api = await fakeApi(t);
    const vantrel = await fakeVantrel(t, home);
    const { page, server } = await open(t, home, { env: api.env });
    assert.equal((await server.invoke('api_key_save', { key: API_KEY })).error, undefined);
    await goAi(page);
    await build(page);
    const rid = await reportId(page, home);
    const reply = plan(rid, [{ item_id: GRADLE, action: 'trash', risk: 'low', reason: 'Cache.' }]);
    claude.reply(reply);
    api.state.reply = reply;
    vantrel.state.reply = reply;

    const ways = [
      ['cli', '#aiAskCli', 'consent_cli', 'your Claude app on this Mac (it runs locally and uses your own Claude plan)'],
      ['api', '#aiAskApi', 'consent_api', 'Anthropic, directly, with your own API key ('],
      ['vantrel', '#aiAskVantrel', 'consent_vantrel', 'Vantrel on this Mac (a program on this computer that runs your Claude agents; nothing leaves this Mac through this app)'],
    ];
    for (const [transport, button, key, recipient] of ways) {
      await t.test(transport, async () => {
        await until(async () => !(await page.locator(button).isDisabled()), transport + ' ready');
        const asked = () => api.seen.length + vantrel.seen.length;
        const before = asked();
        await page.locator(button).click();
        await page.locator('#dlgAsk').waitFor({ state: 'visible' });
        assert.equal(await text(page, '#askTitle'), 'Ask Claude for a cleanup plan');
        assert.ok((await text(page, '#askBody')).includes('This exact text will be sent to ' + recipient), 'recipient');
        const shown = await page.locator('#askBody textarea').inputValue();
        assert.ok(shown.includes(GRADLE), 'the report is in the shown text');
        await page.getByRole('button', { name: 'Cancel' }).click();
        await page.locator('#dlgAsk').waitFor({ state: 'hidden' });
        assert.equal(home.readSettings()[key], false, 'no consent after Cancel');
        assert.equal(asked(), before, 'nothing sent after Cancel');

        await page.locator('#aiPlanMsg').evaluate((n) => { n.textContent = ''; });
        await page.locator(button).click();
        await page.locator('#askOk', { hasText: 'Send it' }).click();
        await until(async () => (await text(page, '#aiPlanMsg')).startsWith('Claude answered.'), transport + ' answer', 30000);
        assert.equal(await text(page, '#aiPlanMsg'), 'Claude answered. Plan checked: 1 item proposed. Nothing has been cleaned.');
        assert.equal(home.readSettings()[key], true, 'consent stored');
        if (transport === 'api') assert.equal(api.seen.at(-1).headers['x-api-key'], API_KEY);
        if (transport === 'vantrel') assert.ok(vantrel.seen.at(-1).body.includes(GRADLE), 'the prompt reached Vantrel');
        assert.equal(await page.locator('#aiPlan').inputValue(), reply);
      });
    }
  });

  test('Ask.WithoutAnyWayTheButtonsAreOffAndARowSaysNotSetUp', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    for (const id of ['#aiAskCli', '#aiAskVantrel', '#aiAskApi', '#aiWhy', '#aiSecurity']) {
      assert.equal(await page.locator(id).isDisabled(), true, id);
    }
    assert.equal(await visible(page, '#aiSetupKey'), true);
    await page.locator('.nav[data-view="scan"]').click();
    await press(page.locator('.item', { hasText: 'Gradle caches' }).getByRole('button', { name: 'Ask Claude: is this safe to remove?' }));
    await page.locator('#dlgInfo').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#infoTitle'), 'Claude is not set up');
    await page.keyboard.press('Escape');
    await page.locator('#dlgInfo').waitFor({ state: 'hidden' });
  });

  test('Helpers.WhyAndOneItemGoThroughTheFirstReadyWay', async (t) => {
    const home = developerHome();
    const claude = fakeClaude(home);
    claude.reply('\tMostly Xcode build data.\r\nIt rebuilds.  ');
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    await until(async () => !(await page.locator('#aiWhy').isDisabled()), 'the helper transport');
    await page.locator('#aiWhy').click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#askTitle'), 'Ask Claude: why is my disk full?');
    await page.locator('#askOk', { hasText: 'Send it' }).click();
    await until(async () => await visible(page, '#aiHelpOut .answer-text'), 'the answer');
    assert.equal(await text(page, '#aiHelpOut > strong'), 'Why is my disk full?');
    assert.equal(await text(page, '#aiHelpOut .answer-text'), 'Mostly Xcode build data.\nIt rebuilds.');

    // One item, from its row in the Scan view.
    claude.reply('It is a download cache.');
    await page.locator('.nav[data-view="scan"]').click();
    await press(page.locator('.item', { hasText: 'Gradle caches' }).getByRole('button', { name: 'Ask Claude: is this safe to remove?' }));
    await until(async () => (await visible(page, '#dlgAsk')) && (await text(page, '#askTitle')) !== 'Ask Claude: why is my disk full?', 'the consent dialog');
    assert.equal(await text(page, '#askTitle'), 'Ask Claude about this folder: Gradle caches');
    assert.ok((await page.locator('#askBody textarea').inputValue()).includes('gradle'), 'the item is in the text');
    await page.locator('#askOk', { hasText: 'Send it' }).click();
    await page.locator('#dlgInfo').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#infoTitle'), 'Gradle caches');
    assert.match(await text(page, '#infoBody'), /^It is a download cache\.\n+This is a suggestion from Claude\./);
    await page.locator('#infoClose').click();
    await page.locator('#dlgInfo').waitFor({ state: 'hidden' });
  });

  test('Security.ReviewFlagsAFolderThatIsThenMoved', async (t) => {
    const home = developerHome();
    const claude = fakeClaude(home);
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    claude.reply(JSON.stringify({
      schema: 'dravelle-review/1',
      summary: 'One cache may hold tokens.',
      flags: [
        { item_id: NPM, severity: 'high', note: 'npm caches can hold auth tokens.' },
        { item_id: 'made-up|~/.ssh', severity: 'high', note: 'Invented.' },
      ],
    }));
    await until(async () => !(await page.locator('#aiSecurity').isDisabled()), 'the helper transport');
    await page.locator('#aiSecurity').click();
    await page.locator('#askOk', { hasText: 'Send it' }).click();
    await until(async () => await visible(page, '#aiHelpOut .flag-row'), 'the review');
    const out = await text(page, '#aiHelpOut');
    assert.equal(await text(page, '#aiHelpOut > strong'), 'Security review');
    assert.equal(await page.locator('#aiHelpOut > p').first().innerText(), 'One cache may hold tokens.');
    assert.ok(out.includes('1 flag(s) were ignored because they were not in your report.'));
    assert.ok(out.includes('Nothing ticked'));
    const flag = page.getByRole('checkbox', { name: /^Tick npm cache, .+, to move to the Trash$/ });
    await tick(flag);
    await until(async () => (await text(page, '#aiHelpOut')).includes('1 folder ticked'), 'the tick count');
    await page.getByRole('button', { name: 'Move ticked folders to the Trash...' }).click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    assert.match(await text(page, '#askTitle'), /^Move 1 folder \(.+\) to the Trash\?$/);
    await page.locator('#askOk', { hasText: 'Move to Trash' }).click();
    await until(async () => await visible(page, '#aiResult'), 'the result panel');
    assert.equal(home.exists('.npm/_cacache/content'), false, 'moved away');
    assert.ok(home.trashNames().includes('content'), 'into the Trash: ' + home.trashNames());
    assert.equal(await page.locator('#aiHelpOut .flag-row').count(), 0, 'the moved flag leaves the list');
  });
});

describe('AI settings', () => {
  test('ApiKey.SaveThenRemove', async (t) => {
    const home = new Home().settings({});
    const { page } = await open(t, home);
    await page.locator('.nav[data-view="settings"]').click();
    await until(async () => (await text(page, '#keyState')) === 'No key saved. API key mode is off.', 'the key state');
    assert.equal(await visible(page, '#keyClear'), false);
    await page.locator('#keyField').fill('  ' + API_KEY + '  ');
    await page.locator('#keySave').click();
    await until(async () => (await text(page, '#keyState')) === 'A key is saved in your Keychain. API key mode is on.', 'the saved state');
    assert.equal(await text(page, '#keyMsg'), 'Saved in the macOS Keychain. API key mode is on. Nothing is sent until you agree on a consent screen.');
    assert.equal(await page.locator('#keyField').inputValue(), '');
    assert.equal(home.readSettings().api_enabled, true);
    const store = fs.readFileSync(home.p('.local/share/dravelle-keychain-standin/items.json'), 'utf8');
    assert.ok(store.includes(API_KEY), 'the key is in the keychain, trimmed');
    assert.ok(!JSON.stringify(home.readSettings()).includes(API_KEY), 'never in the settings');

    await page.locator('#keyClear').click();
    await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#askTitle'), 'Remove the API key?');
    await page.locator('#askOk', { hasText: 'Remove' }).click();
    await until(async () => (await text(page, '#keyMsg')) === 'Removed.', 'the removal');
    assert.equal(await text(page, '#keyState'), 'No key saved. API key mode is off.');
    assert.ok(!fs.readFileSync(home.p('.local/share/dravelle-keychain-standin/items.json'), 'utf8').includes(API_KEY));

    // A malformed key is refused with the command's own text.
    await page.locator('#keyField').fill('not a key');
    await page.locator('#keySave').click();
    await until(async () => (await page.locator('#keyMsg').getAttribute('class')) === 'msg bad', 'the refusal');
  });
});

describe('AI view look', () => {
  test('Screens.AiViewLightAndDarkAtTheSmallestWindow', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await page.setViewportSize({ width: 720, height: 494 });
    await goAi(page);
    await screenshot(page, 'ai-720-light-empty');
    await build(page);
    const rid = await reportId(page, home);
    await page.locator('#aiPlan').fill(plan(rid, PLAN_LINES));
    await page.locator('#aiCheck').click();
    await until(async () => await visible(page, '#aiStep4'), 'step 4');
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.locator('#main').evaluate((m) => { m.scrollTop = 0; });
      await screenshot(page, 'ai-720-' + scheme + '-top');
      await page.locator('#aiStep2').scrollIntoViewIfNeeded();
      await screenshot(page, 'ai-720-' + scheme + '-ask');
      await page.locator('#aiStep4').scrollIntoViewIfNeeded();
      await screenshot(page, 'ai-720-' + scheme + '-approve');
      for (const sel of ['#aiStep2', '#aiStep3', '#aiStep4']) {
        assert.equal(await page.locator(sel).evaluate((n) => n.scrollWidth <= n.clientWidth + 1), true, sel + ' fits the width');
      }
    }
  });
});
