// What the main card and the progress card tell about the selected application: the versions
// (always that application's, asked again without a press), what the launch button will do,
// the launcher's own version and its update check, and where errors show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, calls, setAnswer, waitForCall, DEFAULT_ANSWERS } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.locator(selector).textContent();

function versionsReply(stable, appId = 'tavrin_courier') {
  const reply = JSON.parse(JSON.stringify(DEFAULT_ANSWERS.fetch_available_versions));
  reply.versions.stable.version = stable;
  reply.app_id = appId;
  return reply;
}

async function readyPage(options = {}) {
  const page = await openPage(browser, { clock: true, ...options });
  await waitForCall(page, 'set_active_application');
  await waitForCall(page, 'fetch_available_versions');
  await page.locator('#availableVersion', { hasText: /\d/ }).waitFor();
  return page;
}

test('a version published while the window is open shows on focus and every few minutes, asking nothing else', async () => {
  const page = await readyPage({ answers: { fetch_available_versions: versionsReply('1.4.1') } });
  try {
    assert.equal(await text(page, '#availableVersion'), '1.4.1');
    const before = await calls(page);
    await setAnswer(page, 'fetch_available_versions', versionsReply('1.4.2'));
    // A few minutes pass: the versions are asked again, quietly.
    await page.clock.runFor(5 * 60 * 1000);
    await page.locator('#availableVersion', { hasText: '1.4.2' }).waitFor();
    const asked = (await calls(page)).slice(before.length).map((c) => c.name);
    // Whether the application runs is told by the native side, not asked.
    assert.deepEqual([...new Set(asked)], ['fetch_available_versions']);
    // The window gets the focus again (after a while): asked at once.
    await setAnswer(page, 'fetch_available_versions', versionsReply('1.4.3'));
    await page.clock.runFor(20 * 1000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('#availableVersion', { hasText: '1.4.3' }).waitFor();
    // Focus twice in a row asks once.
    const fetches = (await calls(page, 'fetch_available_versions')).length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal((await calls(page, 'fetch_available_versions')).length, fetches);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

test('the launch button says what it will do, and a running application blocks its update in words', async () => {
  const cases = [
    { name: 'up to date', installed: '1.4.2', running: false, label: 'Launch Application', note: null },
    { name: 'newer offered', installed: '1.4.1', running: false, label: 'Update and Launch', note: null },
    { name: 'nothing installed', installed: '0.0.0', running: false, label: 'Install and Launch', note: null },
    { name: 'running, up to date', installed: '1.4.2', running: true, label: 'Switch to Courier Bot', note: null },
    { name: 'running, newer offered', installed: '1.4.1', running: true, label: 'Switch to Courier Bot',
      note: 'Close Courier Bot to update to 1.4.2.' },
  ];
  for (const c of cases) {
    const page = await readyPage({
      answers: {
        get_system_info: { ...DEFAULT_ANSWERS.get_system_info, version: c.installed, app_id: 'tavrin_courier' },
        check_app_running: { running: c.running, name: 'courier' },
        launch_app: { success: true, message: 'Application was already running, brought to foreground' },
      },
    });
    try {
      await page.locator('#installedVersion', { hasText: c.installed === '0.0.0' ? '\u2014' : c.installed }).waitFor();
      await page.locator('#appStatusText', { hasText: c.running ? 'is running' : 'is not running' }).waitFor();
      assert.equal(await text(page, '#launchMainLabel'), c.label, c.name);
      assert.equal(await page.locator('#updateNote').isVisible(), c.note !== null, c.name);
      if (c.note) assert.equal(await text(page, '#updateNote'), c.note, c.name);
      if (c.name === 'running, newer offered') {
        // Pressing it brings the application forward, and the overlay repeats why no update ran.
        await page.click('#launchMainBtn');
        await waitForCall(page, 'set_channel');
        await page.clock.runFor(1000);
        await waitForCall(page, 'launch_app');
        await page.locator('#successOverlay.show').waitFor();
        assert.equal(await text(page, '#successText'),
          'Courier Bot is already running and was brought to the front. Close Courier Bot to update to 1.4.2.');
        assert.equal((await calls(page, 'start_update')).length, 0);
      }
    } finally {
      await page.closeAll();
    }
  }
});

test('the native side tells the page when the application starts or stops, and the card follows', async () => {
  const page = await readyPage();
  try {
    await page.locator('#appStatusText', { hasText: 'is not running' }).waitFor();
    const before = (await calls(page)).length;
    await page.evaluate(() => window.onAppStatus({ running: true }));
    await page.locator('#appStatusText', { hasText: 'is running' }).waitFor();
    assert.equal(await text(page, '#launchMainLabel'), 'Switch to Courier Bot');
    await page.evaluate(() => window.onAppStatus({ running: false }));
    await page.locator('#appStatusText', { hasText: 'is not running' }).waitFor();
    assert.notEqual(await text(page, '#launchMainLabel'), 'Switch to Courier Bot');
    // Nothing asked meanwhile, nor in the minutes after.
    await page.clock.runFor(60 * 1000);
    assert.deepEqual((await calls(page)).slice(before).map((c) => c.name), []);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

test('the progress card names the version being installed, then the one installed', async () => {
  const page = await readyPage({ answers: { launch_app: { success: true, message: 'Application launched successfully', version: '1.4.2' } } });
  try {
    assert.equal(await text(page, '#versionInfo'), '1.4.1');
    await page.click('#launchMainBtn');
    await waitForCall(page, 'set_channel');
    await page.clock.runFor(1000);
    await waitForCall(page, 'start_update');
    assert.equal(await text(page, '#versionInfo'), '1.4.1');
    await page.evaluate(() => { window.onInstallStarting({ version: '1.4.2' }); window.updateProgress(40, 'Downloading update files...', 1000, 'downloading'); });
    assert.equal(await text(page, '#versionInfo'), '1.4.2 (installing)');
    await setAnswer(page, 'get_system_info', { ...DEFAULT_ANSWERS.get_system_info, version: '1.4.2' });
    await page.evaluate(() => window.onUpdateComplete());
    assert.equal(await text(page, '#versionInfo'), '1.4.2');
    await page.clock.runFor(500);
    await waitForCall(page, 'launch_app');
    await page.locator('#successOverlay.show').waitFor();
    assert.equal(await text(page, '#versionInfo'), '1.4.2');
    // The overlay's one button goes back; it does not launch again.
    assert.equal(await page.locator('#successOverlay button.btn-primary').textContent(), 'Done');
    await page.click('#successDoneBtn');
    assert.ok(await page.locator('#mainScreen').isVisible());
    assert.equal((await calls(page, 'launch_app')).length, 1);
    assert.equal((await calls(page, 'start_update')).length, 1);
  } finally {
    await page.closeAll();
  }
});

test('versions are always the selected application\'s: asked after the switch, an answer about another is ignored', async () => {
  const aboutTrader = {
    fetch_available_versions: versionsReply('9.9.9', 'tavrin_trader'),
    get_system_info: { ...DEFAULT_ANSWERS.get_system_info, version: '8.8.8', app_id: 'tavrin_trader' },
  };
  // Nothing is asked about versions before the native side has made the switch.
  const waiting = await openPage(browser, { clock: true, answers: { ...aboutTrader, set_active_application: { pending: true } } });
  try {
    await waitForCall(waiting, 'set_active_application');
    await waiting.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal((await calls(waiting, 'fetch_available_versions')).length, 0);
    assert.equal((await calls(waiting, 'get_system_info')).length, 0);
  } finally {
    await waiting.closeAll();
  }
  // The native side still answers for the packaged default (the switch was not saved): none of
  // it passes for Courier Bot's.
  const page = await openPage(browser, { clock: true, answers: aboutTrader });
  try {
    await waitForCall(page, 'fetch_available_versions');
    await waitForCall(page, 'get_system_info');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    for (const id of ['#availableVersion', '#installedVersion', '#versionInfo']) assert.equal(await text(page, id), '\u2014', id);
    // Choosing the trading bot shows its versions.
    await page.click('#sidebar .game-group[data-game="game2"]');
    await page.click('#sidebar .bot-item[data-bot="game2-trading"]');
    await page.locator('#availableVersion', { hasText: '9.9.9' }).waitFor();
    await page.locator('#installedVersion', { hasText: '8.8.8' }).waitFor();
    assert.equal(await text(page, '#versionInfo'), '8.8.8');
    await page.locator('#appStatusText', { hasText: 'Trading Bot is not running' }).waitFor();
  } finally {
    await page.closeAll();
  }
});

test('the launcher shows its own version and checks for its updates when asked', async () => {
  const page = await readyPage({
    answers: {
      get_system_info: { ...DEFAULT_ANSWERS.get_system_info, launcher_version: '1.0.0' },
      check_launcher_update: { state: 'checking' },
    },
  });
  try {
    await page.locator('#launcherVersion', { hasText: '1.0.0' }).waitFor();
    assert.equal(await text(page, '#launcherVersion'), 'Tavrin Launcher 1.0.0');
    await page.click('#checkLauncherBtn');
    await waitForCall(page, 'check_launcher_update');
    assert.deepEqual((await calls(page, 'check_launcher_update'))[0].params, { asked: true });
    assert.ok(await page.locator('#checkLauncherBtn').isDisabled(), 'one check at a time');
    // Nothing newer: the asked check is answered anyway.
    await page.evaluate(() => window.onLauncherUpdate({ state: 'none', asked: true, running: '1.0.0' }));
    await page.locator('.toast-text', { hasText: 'The launcher is up to date (1.0.0).' }).waitFor();
    assert.equal(await page.locator('#checkLauncherBtn').isDisabled(), false);
    // A newer one: the notice offers the restart.
    await page.click('#checkLauncherBtn');
    await waitForCall(page, 'check_launcher_update', 2);
    await page.evaluate(() => window.onLauncherUpdate({ state: 'staged', version: '1.0.1', asked: true }));
    await page.locator('#launcherUpdateNotice.show').waitFor();
    assert.equal(await text(page, '#launcherUpdateDetail'), 'Version 1.0.1');
    // Restart now that fails: the old window says why and stays.
    await page.click('#launcherRestartBtn');
    await waitForCall(page, 'apply_launcher_update');
    await page.evaluate(() => window.onLauncherUpdate({ state: 'rolled_back', version: '1.0.1', reason: 'it ended with code 3 before it was ready' }));
    assert.equal(await text(page, '#launcherUpdateTitle'), 'Launcher update failed');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

test('an error shows where the user looks, with the debug panel open', async () => {
  const page = await readyPage({ answers: { verify_admin_password: { success: false, message: 'Invalid admin password' } } });
  try {
    await page.evaluate(() => { for (let i = 0; i < 200; i++) window.addDebugLog('line ' + i); });
    await page.click('#debugLogMainContainer .debug-toggle');
    await page.click('label[for="channelBeta"]');
    await page.fill('#adminKey', 'wrong');
    for (const label of await page.locator('label, .admin-hint, #channelHintBeta').allTextContents()) {
      assert.equal(/password|authori[sz]ation/i.test(label), false, label);
    }
    await page.click('#launchMainBtn');
    await page.locator('#errorMessage', { hasText: 'The admin key was not accepted.' }).waitFor();
    const inView = await page.locator('#errorMessage').evaluate((banner) => {
      const box = banner.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    });
    assert.ok(inView, 'the error banner is within the window');
  } finally {
    await page.closeAll();
  }
});
