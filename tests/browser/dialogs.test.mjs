// Dialogs and choices from the keyboard: the focus stays inside an open dialog
// both ways and comes back to the page when it closes, the focus settling after
// an action leaves its result in sight, the choices act as radio groups, no
// control's focus ring is cut, Enter in a field does what the button beside it
// does; and no dialog scrolls sideways.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Home, openSettings, press, screenshot, text, tick, until, useBrowser, visible } from './harness.mjs';
import { API_KEY, NPM, PLAN_LINES, build, developerHome, fakeClaude, goAi, plan, reportId } from './ai_fixtures.mjs';

const open = useBrowser();

async function scan(page) {
  await page.locator('#scanBtn').click();
  await until(async () => (await text(page, '#scanBtn')) === 'Scan again' && !(await page.locator('#scanBtn').isDisabled()), 'the scan to end', 30000);
}

// What holds the focus: its id, else its tag and classes.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return !a || a === document.body ? 'nothing' : a.id ? '#' + a.id : a.tagName.toLowerCase() + '.' + a.className.split(' ').join('.');
});

const inside = (page, sel) => page.evaluate((s) => document.querySelector(s).contains(document.activeElement), sel);

// Whether the focus is on a control: 'in sight', 'out of sight', or null
// (on the page body, on no control, or inside a dialog).
const focusedControl = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || !a.matches('button, input, select, textarea, summary, a[href]') || a.closest('.overlay, [role="dialog"]')) return null;
  const r = a.getBoundingClientRect();
  const m = document.getElementById('main').getBoundingClientRect();
  return r.top >= Math.max(0, m.top) - 1 && r.bottom <= Math.min(innerHeight, m.bottom) + 1 ? 'in sight' : 'out of sight';
});

// Every box of the open dialog that could scroll sideways: labelled when it
// overflows its width or shows a horizontal scrollbar (height left over
// below its content area), or when something inside the dialog reaches into
// its side padding (WebKit counts that as overflow and shows a scrollbar).
const sideways = (page, sel) => page.evaluate((s) => {
  const bad = [];
  const dlg = document.querySelector(s + ' .dialog');
  const ds = getComputedStyle(dlg);
  const r = dlg.getBoundingClientRect();
  const left = r.left + parseFloat(ds.borderLeftWidth) + parseFloat(ds.paddingLeft);
  const right = r.right - parseFloat(ds.borderRightWidth) - parseFloat(ds.paddingRight);
  for (const n of dlg.querySelectorAll('*')) {
    const b = n.getBoundingClientRect();
    if (b.width === 0 && b.height === 0) continue;
    if (b.left < left - 0.5 || b.right > right + 0.5) bad.push((n.id || n.className || n.tagName) + ' reaches into the side padding');
  }
  for (const n of document.querySelectorAll(s + ' .dialog, ' + s + ' .dialog-body, ' + s + ' .text-box')) {
    if (n.getClientRects().length === 0) continue;
    const cs = getComputedStyle(n);
    const bar = n.offsetHeight - n.clientHeight - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
    if (n.scrollWidth > n.clientWidth + 1 || bar > 0) bad.push(n.className + ' (' + n.scrollWidth + '/' + n.clientWidth + ', bar ' + bar + ')');
  }
  return bad;
}, sel);

// The dialogs, each opened as a user meets it. `back` is where Escape leaves
// the focus (null: Escape does not close it, or opens the next dialog).
const DIALOGS = [
  {
    name: 'welcome', sel: '#dlgWelcome', back: null, home: () => new Home(),
    open: async (page) => { await page.locator('#dlgWelcome').waitFor({ state: 'visible' }); },
  },
  {
    name: 'permissions', sel: '#dlgPerms', back: '#scanBtn', home: () => new Home().settings({ perms_seen: false }),
    open: async (page) => { await page.locator('#dlgPerms').waitFor({ state: 'visible' }); },
  },
  {
    name: 'move', sel: '#dlgMove', back: '#scanBtn', home: () => new Home().settings({}), opts: { bundle: true },
    open: async (page) => { await page.locator('#dlgMove').waitFor({ state: 'visible' }); },
  },
  {
    name: 'confirmation', sel: '#dlgAsk', back: '#histEmptyTrash',
    home: () => { const h = new Home().settings({}); h.tree('.Trash/old-build', 1, 2000); return h; },
    open: async (page) => {
      await page.locator('.nav[data-view="history"]').click();
      await until(async () => (await text(page, '#trashLine')).startsWith('1 item'), 'the Trash line');
      await page.locator('#histEmptyTrash').click();
      await page.locator('#dlgAsk').waitFor({ state: 'visible' });
    },
  },
  {
    name: 'information', sel: '#dlgInfo', back: 'button.link.explain', home: () => new Home().developer().settings({}),
    open: async (page) => {
      await scan(page);
      await press(page.locator('#groups .explain').first());
      await page.locator('#dlgInfo').waitFor({ state: 'visible' });
    },
  },
  {
    name: 'cleaning', sel: '#dlgClean', back: null, home: () => new Home().settings({}),
    open: async (page) => {
      await page.locator('#idle').waitFor({ state: 'visible' });
      await page.evaluate(() => openCleanDialog('Moving to the Trash...'));
    },
  },
  {
    name: 'asking', sel: '#dlgAsking', back: null, home: () => new Home().settings({}),
    open: async (page) => {
      await page.locator('#idle').waitFor({ state: 'visible' });
      await page.locator('#scanBtn').focus();
      await page.evaluate(() => showModal(document.getElementById('dlgAsking'), null, null));
    },
  },
];

describe('dialogs', () => {
  test('Dialogs.FocusStaysInsideBothWaysAndNothingScrollsSideways', async (t) => {
    for (const d of DIALOGS) {
      await t.test(d.name, async (t2) => {
        const { page } = await open(t2, d.home(), d.opts || {});
        await d.open(page);
        for (const [w, h] of [[1100, 760], [720, 520]]) {
          await page.setViewportSize({ width: w, height: h });
          assert.deepEqual(await sideways(page, d.sel), [], d.name + ' at ' + w + 'x' + h + ' scrolls sideways');
        }
        await screenshot(page, 'dialog-' + d.name + '-720-light');
        for (const key of ['Tab', 'Shift+Tab']) {
          for (let i = 1; i <= 6; i++) {
            await page.keyboard.press(key);
            assert.ok(await inside(page, d.sel), d.name + ': ' + key + ' ' + i + ' left the dialog for ' + await focused(page));
          }
        }
        // Enter now works the dialog, never the page behind it.
        if (d.name === 'welcome') {
          await page.keyboard.press('Enter');
          assert.equal(await text(page, '#scanBtn'), 'Scan my Mac', 'no scan behind the welcome');
          assert.equal(await visible(page, '#progress'), false);
        }
        if (d.back) {
          await page.keyboard.press('Escape');
          await page.locator(d.sel).waitFor({ state: 'hidden' });
          await until(async () => page.evaluate((s) => document.activeElement.matches(s), d.back), d.name + ': the focus back on ' + d.back + ' (it is on ' + await focused(page) + ')');
        }
      });
    }
  });

  // The opener of a dialog goes away, or is turned off, while the dialog is
  // open (a redraw of its list): closing it leaves the list where it was and
  // the focus on a control in sight, never on the page body.
  test('Dialogs.ClosingWithTheOpenerGoneKeepsTheViewWhereItWas', async (t) => {
    const { page } = await open(t, cachesHome(60));
    await page.setViewportSize({ width: 720, height: 520 });
    await scan(page);
    const cases = [
      ['gone', (n) => n.closest('.item').remove()],
      ['turned off', (n) => { n.disabled = true; }],
    ];
    for (const [label, change] of cases) {
      const opener = page.locator('#groups .explain').nth(40);
      await press(opener);
      await page.locator('#dlgInfo').waitFor({ state: 'visible' });
      await opener.evaluate(change);
      const top = await page.evaluate(() => document.getElementById('main').scrollTop);
      assert.ok(top > 0, label + ': the list is scrolled');
      await page.keyboard.press('Escape');
      await page.locator('#dlgInfo').waitFor({ state: 'hidden' });
      await until(async () => (await focusedControl(page)) !== null, label + ': the focus on a control (it is on ' + await focused(page) + ')');
      assert.equal(await focusedControl(page), 'in sight', label + ': ' + await focused(page));
      assert.equal(await page.evaluate(() => document.getElementById('main').scrollTop), top, label + ': the list stayed');
    }
  });
});

// Whether the whole box of `sel` lies in the part of the main area the window shows.
const inSight = (page, sel) => page.locator(sel).first().evaluate((n) => {
  const r = n.getBoundingClientRect();
  const m = document.getElementById('main').getBoundingClientRect();
  return r.height > 0 && r.top >= Math.max(0, m.top) - 1 && r.bottom <= Math.min(innerHeight, m.bottom) + 1;
});

// Many small caches: a scan lists them all as safe, in a list far taller than the window.
function cachesHome(n) {
  const home = new Home().settings({});
  for (let i = 0; i < n; i++) home.tree('Library/Caches/com.many.app' + String(i).padStart(3, '0'), 1, 1000, 10);
  return home;
}

async function confirm(page, label) {
  await page.locator('#askOk', { hasText: label }).click();
  await page.locator('#dlgAsk').waitFor({ state: 'hidden' });
}

// A move by `button`, confirmed, and the Undo of the result `panel` it shows.
const moveAndUndo = (button, panel) => [
  ['the move', async (page) => {
    await press(page.locator(button));
    await confirm(page, 'Move to Trash');
    await until(async () => /moved to the Trash$/.test(await text(page, panel + ' .result-head')), 'the result panel');
  }, [panel + ' .result-head', panel + ' button.undo-all']],
  ['its Undo', async (page) => {
    await press(page.locator(panel + ' button.undo-all'));
    await until(async () => (await text(page, panel + ' .result-head')) === 'Undo finished', 'the undo');
  }, [panel]],
];

// Actions that show a result, each as a user takes them. Each step acts,
// waits for its result to show, and names the boxes that must stay in sight.
const RESULTS = [
  {
    name: 'Scan view, a scan',
    home: () => developerHome(),
    prepare: async () => {},
    steps: [
      ['the scan', scan, ['#groups .group-title']],
    ],
  },
  {
    name: 'AI mode, the report',
    home: () => developerHome(),
    prepare: goAi,
    steps: [
      ['building it', build, ['#aiStatus']],
    ],
  },
  {
    name: 'AI mode',
    home: () => developerHome(),
    prepare: async (page, home) => {
      await goAi(page);
      await build(page);
      await page.locator('#aiPlan').fill(plan(await reportId(page, home), PLAN_LINES));
      await page.locator('#aiCheck').click();
      await until(async () => (await text(page, '#aiPlanMsg')).startsWith('Plan checked'), 'the check');
      await tick(page.getByRole('checkbox', { name: /^Approve npm/ }));
    },
    steps: moveAndUndo('#aiMove', '#aiResult'),
  },
  {
    name: 'AI mode, security review',
    home: () => developerHome(),
    prepare: async (page, home) => {
      fakeClaude(home).reply(JSON.stringify({
        schema: 'dravelle-review/1', summary: 'One cache may hold tokens.',
        flags: [{ item_id: NPM, severity: 'high', note: 'npm caches can hold auth tokens.' }],
      }));
      await goAi(page);
      await build(page);
      await until(async () => !(await page.locator('#aiSecurity').isDisabled()), 'the helper transport');
      await page.locator('#aiSecurity').click();
      await page.locator('#askOk', { hasText: 'Send it' }).click();
      await until(async () => visible(page, '#aiHelpOut .flag-row'), 'the review');
    },
    steps: [
      ['Clear', async (page) => {
        await tick(page.locator('#aiHelpOut .flag-row .tick'));
        await press(page.locator('#aiHelpOut .sec-bar').getByRole('button', { name: 'Clear' }));
        await until(async () => (await text(page, '#aiHelpOut')).includes('Nothing ticked'), 'the ticks cleared');
      }, ['#aiHelpOut .sec-bar']],
      ['the move', async (page) => {
        await tick(page.locator('#aiHelpOut .flag-row .tick'));
        await press(page.getByRole('button', { name: 'Move ticked folders to the Trash...' }));
        await confirm(page, 'Move to Trash');
        await until(async () => /moved to the Trash$/.test(await text(page, '#aiResult .result-head')), 'the result panel');
      }, ['#aiResult .result-head', '#aiResult button.undo-all']],
    ],
  },
  {
    name: 'Scan view, long list',
    home: () => cachesHome(120),
    prepare: async (page) => {
      await scan(page);
      for (const n of [110, 115]) await tick(page.locator('#groups .item input').nth(n));
    },
    steps: moveAndUndo('#btnMove', '#result'),
  },
  {
    name: 'Settings',
    home: () => new Home().settings({}),
    prepare: async (page) => {
      await openSettings(page);
      await page.locator('#keyField').fill(API_KEY);
      await page.locator('#keySave').click();
      await until(async () => visible(page, '#keyClear'), 'the saved key');
    },
    steps: [
      ['Remove key', async (page) => {
        await press(page.locator('#keyClear'));
        await confirm(page, 'Remove');
        await until(async () => (await text(page, '#keyMsg')) === 'Removed.', 'the removal');
      }, ['#keyMsg']],
      ['the self-check', async (page) => {
        await press(page.locator('#selftestBtn'));
        await until(async () => (await text(page, '#selftestBtn')) === 'Run check again', 'the self-check', 30000);
      }, ['#selftestBtn']],
    ],
  },
  {
    name: 'History, long list',
    home: () => cachesHome(40),
    prepare: async (page) => {
      await scan(page);
      await page.getByRole('button', { name: 'Select all safe' }).click();
      await page.locator('#btnMove').click();
      await confirm(page, 'Move to Trash');
      await until(async () => /moved to the Trash$/.test(await text(page, '#result .result-head')), 'the move');
      await page.locator('.nav[data-view="history"]').click();
      await press(page.locator('#histList .hist').first().getByRole('button', { name: 'Show items' }));
    },
    steps: [
      ['an Undo near the bottom', async (page) => {
        const entry = page.locator('#histList .hist').first().locator('.entry').nth(37);
        await press(entry.getByRole('button', { name: 'Undo' }));
        await until(async () => (await entry.locator('.tag').count()) === 1, 'the entry put back');
      }, ['#histList .hist:first-child .entry:nth-child(38)']],
    ],
  },
];

describe('results', () => {
  // Settling the focus after an action never scrolls the view away from what
  // the action just produced, and leaves the focus on a control in sight.
  test('Results.StayInSightWithTheFocusOnAControl', async (t) => {
    for (const r of RESULTS) {
      for (const [w, h] of [[1100, 760], [720, 520]]) {
        await t.test(r.name + ' at ' + w + 'x' + h, async (t2) => {
          const home = r.home();
          const { page } = await open(t2, home);
          await page.setViewportSize({ width: w, height: h });
          await r.prepare(page, home);
          for (const [step, act, boxes] of r.steps) {
            const label = r.name + ', ' + step + ' at ' + w + 'x' + h;
            await act(page);
            // Long enough for anything the action does after its result shows.
            await page.waitForTimeout(2500);
            await until(async () => (await focusedControl(page)) !== null, label + ': the focus on a control (it is on ' + await focused(page) + ')');
            assert.equal(await focusedControl(page), 'in sight', label + ': the focus on ' + await focused(page));
            for (const sel of boxes) assert.equal(await inSight(page, sel), true, label + ': ' + sel + ' out of sight');
          }
        });
      }
    }
  });
});

// Whether the focus ring of the focused control is drawn and shows whole: no
// box around it that clips without scrolling cuts it.
const ringCut = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const cs = getComputedStyle(a);
  const width = parseFloat(cs.outlineWidth) || 0;
  if (cs.outlineStyle === 'none' || width < 1) return 'no ring';
  const grow = Math.max(0, width + (parseFloat(cs.outlineOffset) || 0));
  const r = a.getBoundingClientRect();
  const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
  for (let p = a.parentElement; p; p = p.parentElement) {
    const ps = getComputedStyle(p);
    if (ps.overflowX === 'visible' && ps.overflowY === 'visible') continue;
    // A box that really scrolls shows the ring once its control is scrolled to.
    if (p.scrollHeight > p.clientHeight + 1 || p.scrollWidth > p.clientWidth + 1) continue;
    const b = p.getBoundingClientRect();
    if (ring.left < b.left - 0.5 || ring.top < b.top - 0.5 || ring.right > b.right + 0.5 || ring.bottom > b.bottom + 0.5) {
      return 'cut by ' + p.tagName.toLowerCase() + '.' + p.className;
    }
  }
  return null;
});

describe('choices and fields', () => {
  // The two- and three-way choices: one Tab stop each, the arrows move the choice (wrapping).
  test('Choices.ArrowKeysMoveTheChoiceLikeAnyRadioGroup', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    const groups = [
      ['Appearance', '#themeSeg', 'themeValue', ['system', 'light', 'dark'], () => home.readSettings().theme, 'settings'],
      ['Report privacy', '#setPrivSeg', 'priv', ['standard', 'folders'], () => home.readSettings().privacy, 'settings'],
      ['AI privacy', '#aiPrivSeg', 'priv', ['standard', 'folders'], () => home.readSettings().privacy, 'ai'],
    ];
    for (const [label, sel, key, values, stored, view] of groups) {
      await page.locator('.nav[data-view="' + view + '"]').click();
      const checked = () => page.locator(sel + ' [aria-checked="true"]').evaluate((b, k) => b.dataset[k], key);
      await until(async () => (await checked()) === values[0], label + ' drawn');
      const stops = await page.locator(sel + ' [role="radio"]').evaluateAll((bs) => bs.filter((b) => b.tabIndex >= 0).length);
      assert.equal(stops, 1, label + ': one Tab stop');
      await page.locator(sel + ' [aria-checked="true"]').focus();
      const steps = [['ArrowRight', 1], ['ArrowRight', 2], ['ArrowLeft', 1], ['ArrowLeft', 0], ['ArrowLeft', values.length - 1], ['ArrowDown', 0]];
      for (const [k, at] of steps) {
        await page.keyboard.press(k);
        const want = values[at % values.length];
        await until(async () => (await checked()) === want && stored() === want, label + ': ' + k + ' chooses ' + want);
        assert.equal(await page.evaluate((k2) => document.activeElement.dataset[k2], key), want, label + ': focus follows');
        assert.equal(await ringCut(page), null, label + ': the ring of ' + want);
      }
    }
  });

  // Tab through each view: every control shows its whole focus ring.
  test('FocusRings.NoControlsRingIsCut', async (t) => {
    const home = developerHome();
    const { page } = await open(t, home);
    await goAi(page);
    await build(page);
    await page.locator('.nav[data-view="scan"]').click();
    await scan(page);
    const cut = [];
    for (const view of ['scan', 'ai', 'settings', 'history']) {
      await page.locator('.nav[data-view="' + view + '"]').click();
      await page.locator('#v-' + view).waitFor({ state: 'visible' });
      await page.locator('#main').focus();
      for (let i = 0; i < 60; i++) {
        await page.keyboard.press('Tab');
        if (!(await inside(page, '#v-' + view))) break;
        const why = await ringCut(page);
        if (why) cut.push(view + ' ' + (await focused(page)) + ': ' + why);
      }
    }
    assert.deepEqual(cut, []);
  });

  test('Fields.EnterDoesWhatTheButtonBesideItDoes', async (t) => {
    const home = new Home().settings({});
    home.tree('Projects/x');
    const { page } = await open(t, home);
    await page.locator('.nav[data-view="settings"]').click();
    const fields = [
      ['#rootField', '~/Projects', '#rootMsg', 'Added. Scan again to see its projects.'],
      ['#keyField', API_KEY, '#keyMsg', 'Saved in the macOS Keychain. API key mode is on. Nothing is sent until you agree on a consent screen.'],
      ['#modelField', 'claude-test-model', '#modelMsg', 'Model set to claude-test-model.'],
    ];
    for (const [field, value, msg, want] of fields) {
      await page.locator(field).fill(value);
      await page.locator(field).press('Enter');
      await until(async () => (await text(page, msg)) === want, field + ': ' + want);
    }
  });
});
