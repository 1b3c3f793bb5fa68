// Start-up of the page: initialisation calls, storage (refused and working), versions and
// channel choice, status monitor, debug panels, messages and keyboard rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, openPage, calls, setAnswer, waitForCall, startPageServer, sourceDir, DEFAULT_ANSWERS, eventually,
  pageScript,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.locator(selector).textContent();

test('the page sources keep the markers the launcher inlines into', () => {
  const read = (name) => fs.readFileSync(path.join(sourceDir, 'ui', name), 'utf8');
  const html = read('index.html');
  assert.ok(html.indexOf('</head>') > 0 && html.indexOf('</body>') > html.indexOf('</head>'));
  // An embedded closing tag would end the inlined block early or move the insertion point.
  for (const [name, source] of [['styles.css', read('styles.css')], ['the bundled script', pageScript().toString('utf8')]]) {
    for (const marker of ['</style', '</script', '</head>', '</body>', '<!--']) {
      assert.equal(source.toLowerCase().includes(marker), false, `${name} contains ${marker}`);
    }
  }
});

test('initialisation asks the native side once and makes the courier bot active', async () => {
  const page = await openPage(browser);
  try {
    await waitForCall(page, 'set_active_application');
    await page.waitForTimeout(300);
    const names = (await calls(page)).map((c) => c.name);
    for (const name of ['ui_ready', 'fetch_available_versions', 'get_system_info', 'check_app_running']) {
      assert.equal(names.filter((n) => n === name).length, 1, name);
    }
    const activations = await calls(page, 'set_active_application');
    assert.deepEqual(activations.map((c) => c.params), ['tavrin_courier']);
    assert.equal(await page.title(), 'Tavrin Launcher');
    assert.ok(await page.locator('#sidebar .game-group[data-game="game1"]').evaluate((e) => e.classList.contains('active')));
    assert.ok(await page.locator('#sidebar .bot-item[data-bot="game1-courier"]').evaluate((e) => e.classList.contains('active')));
    assert.equal(await page.locator('#sidebar .bot-list[data-parent="game2"]').isVisible(), false);

    assert.equal(await text(page, '#installedVersion'), '1.4.1');
    assert.equal(await text(page, '#versionInfo'), '1.4.1');
    assert.equal(await text(page, '#buildInfo'), '2025.03.02');
    assert.equal(await text(page, '#appStatusText'), 'Courier Bot is not running');
    for (const log of ['#debugLogMain', '#debugLog']) {
      const entries = await page.locator(`${log} .debug-entry`).allTextContents();
      assert.match(entries[0], /^\[.+\] Application starting\.\.\.$/);
      assert.match(entries[1], /^\[.+\] UI initialized successfully$/);
    }

    // Group headers toggle (at most one open); picking the other entry activates its application.
    await page.click('#sidebar .game-group[data-game="game2"]');
    assert.equal(await page.locator('#sidebar .bot-list[data-parent="game1"]').isVisible(), false);
    await page.click('#sidebar .bot-item[data-bot="game2-trading"]');
    assert.deepEqual((await calls(page, 'set_active_application')).map((c) => c.params), ['tavrin_courier', 'tavrin_trader']);
    await page.click('#sidebar .game-group[data-game="game2"]');
    assert.equal(await page.locator('#sidebar .bot-list[data-parent="game2"]').isVisible(), false);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

// The page starts once however the bridge announces itself: a second start would ask the
// native side twice, log twice and draw the sidebars twice.
test('start-up runs once, whenever the bridge says it is ready, and draws each sidebar once', async () => {
  const sidebar = async (page, host) => page.locator(host).evaluate((bar) => ({
    groups: [...bar.querySelectorAll('.game-group')].map((g) => [g.dataset.game, g.querySelector('.game-icon').textContent,
      g.querySelector('.game-count').textContent]),
    entries: [...bar.querySelectorAll('.bot-list')].map((list) => [list.dataset.parent,
      ...[...list.querySelectorAll('.bot-item')].map((b) => [b.dataset.bot, b.dataset.app, b.querySelector('.bot-label').textContent])]),
    toggles: bar.querySelectorAll('.sidebar-toggle').length,
  }));
  const expected = {
    groups: [['game2', '2', '1 bot available'], ['game1', '1', '1 bot available']],
    entries: [['game2', ['game2-trading', 'tavrin_trader', 'Trading Bot']], ['game1', ['game1-courier', 'tavrin_courier', 'Courier Bot']]],
    toggles: 1,
  };
  for (const ready of ['at-start', 'event-before-dom-ready', 'late']) {
    const page = await openPage(browser, { ready });
    try {
      await waitForCall(page, 'set_active_application');
      // A "pywebviewready" after the start changes nothing either.
      await page.evaluate(() => window.dispatchEvent(new Event('pywebviewready')));
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      for (const name of ['ui_ready', 'load_page_state', 'get_system_info', 'set_active_application']) {
        assert.equal((await calls(page, name)).length, 1, `${ready}: ${name}`);
      }
      const starts = await page.locator('#debugLogMain .debug-entry', { hasText: 'Application starting...' }).count();
      assert.equal(starts, 1, ready);
      for (const host of ['#sidebar', '#sidebarLoader']) {
        assert.deepEqual(await sidebar(page, host), expected, `${ready}: ${host}`);
      }
      assert.deepEqual(page.pageErrors, [], ready);
    } finally {
      await page.closeAll();
    }
  }
});

// Both sidebars show one state: the open group and the chosen application follow the main
// screen's sidebar; the loader's entries only show the choice.
test('the loader screen sidebar mirrors the main one and chooses nothing', async () => {
  const page = await openPage(browser);
  try {
    await waitForCall(page, 'set_active_application');
    await page.click('#sidebar .game-group[data-game="game2"]');
    await page.click('#sidebar .bot-item[data-bot="game2-trading"]');
    const state = (host) => page.locator(host).evaluate((bar) => ({
      open: [...bar.querySelectorAll('.game-group.active')].map((g) => g.dataset.game),
      shown: [...bar.querySelectorAll('.bot-list:not([hidden])')].map((l) => l.dataset.parent),
      chosen: [...bar.querySelectorAll('.bot-item.active')].map((b) => b.dataset.bot),
    }));
    const expected = { open: ['game2'], shown: ['game2'], chosen: ['game2-trading'] };
    assert.deepEqual(await state('#sidebar'), expected);
    assert.deepEqual(await state('#sidebarLoader'), expected);
    await page.evaluate(() => document.querySelector('#sidebarLoader .bot-item[data-bot="game1-courier"]').click());
    assert.deepEqual((await calls(page, 'set_active_application')).map((c) => c.params), ['tavrin_courier', 'tavrin_trader']);
    assert.deepEqual(await state('#sidebar'), expected);
  } finally {
    await page.closeAll();
  }
});

test('with storage refused (data: page) the page still starts and works fully', async () => {
  const page = await openPage(browser);
  try {
    await waitForCall(page, 'set_active_application');
    const refused = await page.evaluate(() => { try { localStorage.getItem('x'); return false; } catch (e) { return true; } });
    assert.ok(refused, 'the data: page is expected to refuse storage');
    await page.click('label[for="channelBeta"]');
    assert.ok(await page.locator('#adminKey').isVisible());
    assert.ok(await page.locator('#channelHintBeta').isVisible());
    await page.click('#sidebar .sidebar-toggle');
    assert.ok(await page.locator('#sidebar').evaluate((e) => e.classList.contains('collapsed')));
    assert.ok(await page.locator('#sidebarLoader').evaluate((e) => e.classList.contains('collapsed')));
    await page.click('label[for="channelStable"]');
    assert.equal(await page.locator('#adminKeyGroup').isVisible(), false);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

test('remembered channel and sidebar state come from the launcher, also on the data: page', async () => {
  const page = await openPage(browser, {
    answers: { load_page_state: { success: true, state: { selectedChannel: 'beta', sidebarCollapsed: 'true' } } },
  });
  try {
    await waitForCall(page, 'set_active_application');
    assert.ok(await page.locator('#channelBeta').isChecked());
    assert.ok(await page.locator('#adminKey').isVisible());
    assert.equal(await text(page, '#availableVersion'), '1.5.0-beta.3');
    for (const id of ['#sidebar', '#sidebarLoader']) {
      assert.ok(await page.locator(id).evaluate((e) => e.classList.contains('collapsed')), id);
    }
    await page.click('label[for="channelStable"]');
    await page.click('#sidebar .sidebar-toggle');
    const saved = (await calls(page, 'save_page_state')).map((c) => c.params);
    assert.deepEqual(saved.slice(-2), [{ selectedChannel: 'stable' }, { sidebarCollapsed: 'false' }]);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

test('versions fill the channel choice; an unavailable selected channel falls back to the other', async () => {
  const versions = (stable, beta) => ({ success: true, versions: { stable, beta } });
  const cases = [
    {
      name: 'both available, update pending',
      fetch: DEFAULT_ANSWERS.fetch_available_versions,
      stableHint: 'Stable v1.4.2', betaHint: 'Beta v1.5.0-beta.3 (requires the admin key)',
      available: '1.4.2', title: 'Update available!', updateClass: true, checked: 'stable', betaDisabled: false,
    },
    {
      name: 'up to date, beta without password',
      fetch: versions({ available: true, version: '1.4.1' }, { available: true, version: '1.6.0', requires_admin_password: false }),
      stableHint: 'Stable v1.4.1', betaHint: 'Beta v1.6.0',
      available: '1.4.1', title: "You're up to date", updateClass: false, checked: 'stable', betaDisabled: false,
    },
    {
      name: 'beta stored but unavailable',
      seed: { selectedChannel: 'beta' },
      fetch: versions({ available: true, version: '1.4.2' }, { available: false }),
      stableHint: 'Stable v1.4.2', betaHint: 'Beta version unavailable',
      available: '1.4.2', title: 'Update available!', updateClass: true, checked: 'stable', betaDisabled: true,
    },
    {
      name: 'stable unavailable',
      fetch: versions({ available: false }, { available: true, version: '2.0.0', requires_admin_password: true }),
      stableHint: 'Stable version unavailable', betaHint: 'Beta v2.0.0 (requires the admin key)',
      available: '2.0.0', title: 'Update available!', updateClass: true, checked: 'beta', betaDisabled: false,
    },
  ];
  const server = await startPageServer();
  try {
    for (const c of cases) {
      const remembered = c.seed ? { load_page_state: { success: true, state: c.seed } } : {};
      const page = await openPage(browser, { url: server.url, answers: { fetch_available_versions: c.fetch, ...remembered } });
      try {
        await waitForCall(page, 'set_active_application');
        assert.equal(await text(page, '#channelHintStable'), c.stableHint, c.name);
        assert.equal(await text(page, '#channelHintBeta'), c.betaHint, c.name);
        assert.equal(await text(page, '#availableVersion'), c.available, c.name);
        assert.equal(await page.getAttribute('#availableVersion', 'title'), c.title, c.name);
        assert.equal(await page.locator('#availableVersion').evaluate((e) => e.classList.contains('update-available')), c.updateClass, c.name);
        assert.ok(await page.locator(c.checked === 'beta' ? '#channelBeta' : '#channelStable').isChecked(), c.name);
        assert.equal(await page.locator('#channelBeta').isDisabled(), c.betaDisabled, c.name);
        assert.equal(await page.locator('#adminKeyGroup').isVisible(), c.checked === 'beta', c.name);
        assert.equal(await page.locator(c.checked === 'beta' ? '#channelHintBeta' : '#channelHintStable').isVisible(), true, c.name);
        if (c.seed) assert.deepEqual((await calls(page, 'save_page_state')).at(-1).params, { selectedChannel: 'stable' }, c.name);
      } finally {
        await page.closeAll();
      }
    }
  } finally {
    await server.close();
  }
});

test('no versions at all, or a failed fetch, leave the choice untouched', async () => {
  const cases = [
    { fetch: { success: true, versions: { stable: { available: false }, beta: { available: false } } }, error: 'No versions available. Please contact support.' },
    { fetch: { reject: true }, error: null },
    { fetch: { success: false, error: 'service down' }, error: null },
  ];
  for (const c of cases) {
    const page = await openPage(browser, { answers: { fetch_available_versions: c.fetch } });
    try {
      await waitForCall(page, 'set_active_application');
      assert.equal(await page.locator('#errorMessage').isVisible(), c.error !== null);
      if (c.error) assert.equal(await text(page, '#errorMessage'), c.error);
      assert.equal(await text(page, '#channelHintStable'), 'Stable and tested releases - recommended');
      assert.equal(await text(page, '#availableVersion'), '—');
      assert.equal(await page.locator('#channelStable').isDisabled(), false);
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await page.closeAll();
    }
  }
});

test('the status line is asked once, then follows what the native side tells, naming the application', async () => {
  const page = await openPage(browser, { clock: true });
  try {
    await waitForCall(page, 'check_app_running');
    await page.locator('#appStatusText', { hasText: 'Courier Bot is not running' }).waitFor();
    await page.evaluate(() => window.onAppStatus({ running: true }));
    assert.equal(await text(page, '#appStatusText'), 'Courier Bot is running');
    assert.ok(await page.locator('#appStatusIndicator').evaluate((e) => e.classList.contains('running')));
    // An idle page asks nothing: the native side tells it.
    await page.clock.runFor(10 * 1000);
    assert.equal((await calls(page, 'check_app_running')).length, 1);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

// A state told again unchanged (the native side tells it after every launch) must not touch the
// page, or it costs the browser a repaint of the window.
test('a status told again unchanged leaves the page untouched', async () => {
  const page = await openPage(browser, { clock: true });
  try {
    await waitForCall(page, 'check_app_running');
    await page.locator('#appStatusText', { hasText: 'is not running' }).waitFor();
    await page.evaluate(() => {
      window.__statusMutations = 0;
      new MutationObserver((records) => { window.__statusMutations += records.length; })
        .observe(document.getElementById('appStatusIndicator'), { subtree: true, childList: true, characterData: true, attributes: true });
      window.onAppStatus({ running: false });
      window.onAppStatus({ running: false });
    });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await page.evaluate(() => window.__statusMutations), 0);
    await page.evaluate(() => window.onAppStatus({ running: true }));
    await page.waitForFunction(() => window.__statusMutations > 0);
    assert.equal(await text(page, '#appStatusText'), 'Courier Bot is running');
  } finally {
    await page.closeAll();
  }
});

// Every frame an animation draws costs the launcher's software renderer: once the status is
// known, the main screen must hold still however long the launcher stays open.
test('an idle main screen runs no endless animation, with the application running or not', async () => {
  for (const reply of [{ running: false }, { running: true, name: 'courier.exe' }]) {
    const page = await openPage(browser, { answers: { check_app_running: reply } });
    try {
      await waitForCall(page, 'set_active_application');
      await page.waitForFunction(() => document.getElementById('appStatusText').textContent.startsWith('Courier Bot'));
      const endless = await page.evaluate(() => document.getAnimations()
        .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
        .map((a) => (a.effect.target.id || a.effect.target.className) + ': ' + a.animationName));
      assert.deepEqual(endless, [], JSON.stringify(reply));
    } finally {
      await page.closeAll();
    }
  }
});

test('debug panels keep the newest 1,500 entries and copy them', async () => {
  const page = await openPage(browser);
  try {
    await waitForCall(page, 'set_active_application');
    await page.evaluate(() => { for (let i = 1; i <= 1501; i++) window.addDebugLog('line ' + i); });
    for (const [log, count] of [['#debugLogMain', '#debugLogMainCount'], ['#debugLog', '#debugLogCount']]) {
      const entries = await page.locator(`${log} .debug-entry`).allTextContents();
      assert.equal(entries.length, 1500);
      assert.ok(entries[0].endsWith('] line 2'), entries[0]);
      assert.ok(entries[1499].endsWith('] line 1501'), entries[1499]);
      assert.equal(await text(page, count), '1500');
    }
    assert.ok(await page.locator('#debugLogMainContainer').evaluate((e) => e.classList.contains('collapsed')));
    assert.equal(await page.locator('#debugLogMain').isVisible(), false);
    await page.click('#debugLogMainContainer .debug-toggle');
    assert.ok(await page.locator('#debugLogMain').isVisible());

    await page.click('#debugLogMainContainer .debug-copy');
    await page.waitForFunction(() => window.__copied.length === 1);
    const copied = await page.evaluate(() => window.__copied[0].split('\n'));
    assert.equal(copied.length, 1500);
    assert.ok(copied[1499].endsWith('] line 1501'));
    assert.equal(await text(page, '#debugLogMainContainer .debug-copy'), 'Done');
  } finally {
    await page.closeAll();
  }
});

test('the community link opens the browser, or copies the link when it cannot', async () => {
  const invite = 'https://discord.gg/tavrin';
  const cases = [
    { answer: { success: true }, clipboard: 'record', copied: [], toast: 'Discord opened in browser' },
    { answer: { success: false }, clipboard: 'record', copied: [invite] },
    { answer: { reject: true }, clipboard: 'record', copied: [invite] },
    { answer: { reject: true }, clipboard: 'refuse', copied: [] },
  ];
  for (const clipboard of ['record', 'refuse']) {
    const page = await openPage(browser, { clipboard });
    try {
      await waitForCall(page, 'set_active_application');
      for (const c of cases.filter((x) => x.clipboard === clipboard)) {
        await setAnswer(page, 'open_url', c.answer);
        await page.evaluate(() => { window.__copied = []; window.__calls = []; });
        page.dialogs.length = 0;
        await page.click('#discordLink');
        await page.locator('.toast', { hasText: 'Opening Discord server...' }).first().waitFor();
        if (c.toast) await page.locator('.toast-success', { hasText: c.toast }).waitFor();
        else await eventually(() => page.dialogs.length > 0);
        assert.deepEqual((await calls(page, 'open_url')).map((x) => x.params), [{ url: invite }]);
        assert.deepEqual(await page.evaluate(() => window.__copied), c.copied);
        assert.equal(page.dialogs.length, c.toast ? 0 : 1);
        if (!c.toast) assert.ok(page.dialogs[0].includes(invite));
      }
    } finally {
      await page.closeAll();
    }
  }
});

test('Escape closes the success overlay first, then the window; other overlays do not hold it', async () => {
  const page = await openPage(browser);
  try {
    await waitForCall(page, 'set_active_application');
    await page.evaluate(() => window.onUpdateComplete());
    await page.locator('#successOverlay.show').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#successOverlay').evaluate((e) => e.classList.contains('show')), false);
    assert.equal((await calls(page, 'close_window')).length, 0);
    await page.click('#faqLink');
    assert.ok(await page.locator('#faqOverlay').evaluate((e) => e.classList.contains('show')));
    await page.click('#faqOverlay .faq-question >> nth=0');
    assert.ok(await page.locator('#faqOverlay .faq-answer >> nth=0').isVisible());
    await page.click('#faqOverlay .faq-title'); // inside the content: stays open
    assert.ok(await page.locator('#faqOverlay').evaluate((e) => e.classList.contains('show')));
    await page.keyboard.press('Escape');
    assert.equal((await calls(page, 'close_window')).length, 1);
    await page.mouse.click(880, 880); // the dark background closes it
    assert.equal(await page.locator('#faqOverlay').evaluate((e) => e.classList.contains('show')), false);
    await page.click('#minimizeBtn');
    await page.click('#closeBtn');
    assert.equal((await calls(page, 'minimize_window')).length, 1);
    assert.equal((await calls(page, 'close_window')).length, 2);
  } finally {
    await page.closeAll();
  }
});
