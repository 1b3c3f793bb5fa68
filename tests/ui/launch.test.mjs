// The launch path: admin password, channel hand-over, loader screen, progress and speed,
// completion, the success overlay and the ways back to the main screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, calls, setAnswer, waitForCall } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.locator(selector).textContent();

async function readyPage(options = {}) {
  const page = await openPage(browser, { clock: true, ...options });
  await waitForCall(page, 'set_active_application');
  return page;
}

// Launch, then let the 0.5 s fade and the 0.5 s pause run until the update run has begun.
async function launchToLoader(page, selector = '#launchMainBtn') {
  await page.click(selector);
  await waitForCall(page, 'set_channel', 1);
  await page.clock.runFor(500);
  await page.locator('#loaderScreen').waitFor({ state: 'visible' });
  await page.clock.runFor(500);
}

test('beta launch needs the admin password: rejected call, wrong key, right key', async () => {
  const page = await readyPage();
  try {
    await page.click('label[for="channelBeta"]');
    await page.fill('#adminKey', '  s3cret  ');
    const attempts = [
      { answer: { reject: true }, error: 'The admin key could not be checked. Please try again.' },
      // The service's own words ("password", "authorization") are not the page's: one name.
      { answer: { success: false, message: 'Invalid admin password' }, error: 'The admin key was not accepted.' },
      { answer: { success: false }, error: 'The admin key was not accepted.' },
    ];
    for (const attempt of attempts) {
      await setAnswer(page, 'verify_admin_password', attempt.answer);
      const before = (await calls(page, 'verify_admin_password')).length;
      await page.click('#launchMainBtn');
      await waitForCall(page, 'verify_admin_password', before + 1);
      await page.locator('#errorMessage', { hasText: attempt.error }).waitFor();
      assert.equal(await text(page, '#errorMessage'), attempt.error);
      assert.equal((await calls(page, 'set_channel')).length, 0);
      assert.ok(await page.locator('#mainScreen').isVisible());
    }
    await setAnswer(page, 'verify_admin_password', { success: true });
    await launchToLoader(page);
    const verify = await calls(page, 'verify_admin_password');
    assert.deepEqual(verify.at(-1).params, { channel: 'beta', admin_password: 's3cret' });
    assert.deepEqual((await calls(page, 'set_channel')).map((c) => c.params), [{ channel: 'beta', admin_key: 's3cret' }]);
    assert.equal(await text(page, '#channelBadge'), 'Beta');
    assert.ok(await page.locator('#channelBadge').evaluate((e) => e.classList.contains('beta')));
    await waitForCall(page, 'start_update');
    // The banner goes away by itself.
    await page.clock.runFor(5000);
    assert.equal(await page.locator('#errorMessage').isVisible(), false);
  } finally {
    await page.closeAll();
  }
});

test('stable launch runs through the loader to the success overlay', async () => {
  const page = await readyPage({ answers: { set_channel: { reject: true } } });
  try {
    await launchToLoader(page);
    await waitForCall(page, 'start_update');
    assert.deepEqual((await calls(page, 'set_channel'))[0].params, { channel: 'stable', admin_key: null });
    assert.equal((await calls(page, 'verify_admin_password')).length, 0);
    const order = (await calls(page)).map((c) => c.name).filter((n) => ['set_channel', 'check_app_running', 'start_update'].includes(n));
    assert.deepEqual(order.slice(-3), ['set_channel', 'check_app_running', 'start_update']);
    assert.equal(await page.locator('#mainScreen').isVisible(), false);
    assert.equal(await text(page, '#channelBadge'), 'Stable');
    assert.equal(await text(page, '#progressStatus'), 'Checking for updates...');
    assert.equal(await text(page, '#progressPercent'), '0%');
    assert.equal(await page.locator('#closeLoaderBtn').isVisible(), false);

    await page.evaluate(() => window.updateProgress(40, 'Downloading update...', 10485760, 'downloading'));
    assert.equal(await text(page, '#progressPercent'), '40%');
    assert.equal(await text(page, '#progressStatus'), 'Downloading update...');
    assert.equal(await page.locator('#progressFill').evaluate((e) => e.style.width), '40%');
    assert.equal(await text(page, '#speedValue'), '10.0 MB/s');

    // A second run while this one is going is refused by the page.
    await page.evaluate(() => window.startUpdateRun());
    assert.equal((await calls(page, 'start_update')).length, 1);

    await page.evaluate(() => { window.updateProgress(100, 'Update complete!', 0, 'installing'); window.onUpdateComplete(); });
    assert.equal(await page.locator('#speedRow').isVisible(), false);
    await page.clock.runFor(500);
    await waitForCall(page, 'launch_app');
    await page.locator('#successOverlay.show').waitFor();
    assert.equal(await text(page, '#successTitle'), 'Success!');
    assert.equal(await text(page, '#successText'), 'Courier Bot started.');
    // The run is over: the versions shown are read again.
    assert.ok((await calls(page, 'get_system_info')).length >= 2);
    // Closing the dialog leads back to the main card.
    await page.click('#successCloseBtn');
    assert.ok(await page.locator('#mainScreen').isVisible());
    assert.equal(await page.locator('#loaderScreen').isVisible(), false);
  } finally {
    await page.closeAll();
  }
});

test('launch_app replies decide between the overlay titles and the Close button', async () => {
  const cases = [
    { reply: { success: true }, title: 'Success!', text: 'Courier Bot started.' },
    { reply: { success: true, message: 'Already running - brought to foreground' }, title: 'Already Running',
      text: 'Courier Bot is already running and was brought to the front.' },
    // A start that failed says why in `message`: the reason is shown, not lost.
    { reply: { success: false, message: 'Failed to start process: Permission denied' }, close: true,
      reason: 'Failed to start process: Permission denied' },
    { reply: { success: false, error: 'No installed application found' }, close: true, reason: 'No installed application found' },
    { reply: { reject: true }, close: true, reason: 'Courier Bot could not be started.' },
  ];
  const page = await readyPage();
  try {
    await launchToLoader(page);
    await waitForCall(page, 'start_update');
    for (const c of cases) {
      await setAnswer(page, 'launch_app', c.reply);
      await page.evaluate(() => {
        document.getElementById('successOverlay').classList.remove('show');
        document.getElementById('closeLoaderBtn').style.display = 'none';
      });
      const before = (await calls(page, 'launch_app')).length;
      await page.evaluate(() => window.onUpdateComplete());
      await page.clock.runFor(500);
      await waitForCall(page, 'launch_app', before + 1);
      if (c.close) {
        await page.locator('#closeLoaderBtn').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#successOverlay').evaluate((e) => e.classList.contains('show')), false);
        assert.equal(await text(page, '#loaderMessage'), c.reason);
      } else {
        await page.locator('#successOverlay.show').waitFor();
        assert.equal(await text(page, '#successTitle'), c.title);
        assert.equal(await text(page, '#successText'), c.text);
      }
    }
  } finally {
    await page.closeAll();
  }
});

test('an application already running is brought forward instead of updated; closing the dialog returns to the main screen', async () => {
  const page = await readyPage();
  try {
    await setAnswer(page, 'check_app_running', { running: true, name: 'courier' });
    await setAnswer(page, 'launch_app', { success: true, message: 'Application was already running, brought to foreground' });
    const launchesBefore = (await calls(page, 'launch_app')).length;
    await launchToLoader(page);
    await waitForCall(page, 'launch_app', launchesBefore + 1);
    await page.locator('#successOverlay.show').waitFor();
    assert.equal(await text(page, '#successTitle'), 'Already Running');
    assert.equal(await text(page, '#progressStatus'), 'Courier Bot is already running');
    assert.equal((await calls(page, 'start_update')).length, 0);

    await page.keyboard.press('Escape');
    assert.ok(await page.locator('#mainScreen').isVisible());
    assert.equal(await page.locator('#mainScreen').evaluate((e) => getComputedStyle(e).opacity), '1');
    assert.equal(await page.locator('#loaderScreen').isVisible(), false);
    assert.ok(await page.locator('#launchControls').isVisible());
    assert.equal(await text(page, '#progressStatus'), 'Ready');
    assert.equal(await text(page, '#progressPercent'), '0%');
    assert.equal(await page.locator('#closeLoaderBtn').isVisible(), false);
    assert.equal((await calls(page, 'start_update')).length, 0, 'nothing was updated or started');
  } finally {
    await page.closeAll();
  }
});

test('a run that cannot start says so and offers Close and Try again', async () => {
  const page = await readyPage({ answers: { start_update: { reject: true } } });
  try {
    await launchToLoader(page);
    await waitForCall(page, 'start_update');
    await page.locator('#progressStatus', { hasText: 'Update failed' }).waitFor();
    assert.equal(await text(page, '#loaderMessage'), 'The update could not be started.');
    assert.ok(await page.locator('#retryLoaderBtn').isVisible());
    assert.ok(await page.locator('#closeLoaderBtn').isVisible());
    await page.clock.runFor(3000);
    assert.equal((await calls(page, 'launch_app')).length, 0, 'nothing is launched behind a failure nobody explained');
    assert.equal(await page.locator('#successOverlay').evaluate((e) => e.classList.contains('show')), false);

    // Try again runs the update again, from the loader.
    await setAnswer(page, 'start_update', { started: true });
    await page.click('#retryLoaderBtn');
    await page.clock.runFor(300);
    await waitForCall(page, 'start_update', 2);
    assert.equal(await text(page, '#progressStatus'), 'Checking for updates...');
    assert.equal(await page.locator('#retryLoaderBtn').isVisible(), false);
  } finally {
    await page.closeAll();
  }
});

test('a failed update shows its reason, then starts the installed version, never "Success!"', async () => {
  const cases = [
    { details: { reason: 'offline', message: 'The update service could not be reached. Check your connection.',
                 installed_version: '1.0.0', can_launch: true },
      launch: { success: true, message: 'Application launched successfully', version: '1.0.0' },
      next: 'Started the installed version 1.0.0.', retry: false },
    { details: { reason: 'checksum_mismatch', message: 'The downloaded update is damaged (its checksum does not match).',
                 installed_version: '1.0.0', can_launch: true },
      launch: { success: false, error: 'Application executable not found at path: /x' },
      next: 'The installed version could not be started: Application executable not found at path: /x', retry: true },
    { details: { reason: 'nothing_installed', message: 'Nothing is installed yet, and no build is offered on the stable channel.',
                 installed_version: '', can_launch: false },
      next: '', retry: true },
  ];
  const page = await readyPage();
  try {
    for (const c of cases) {
      await launchToLoader(page);
      const launches = (await calls(page, 'launch_app')).length;
      if (c.launch) await setAnswer(page, 'launch_app', c.launch);
      await page.evaluate((d) => { window.updateProgress(40, 'Downloading update files...', 1000, 'downloading'); window.onUpdateFailed(d); }, c.details);
      if (c.launch) await waitForCall(page, 'launch_app', launches + 1);
      await page.clock.runFor(100);
      assert.equal(await text(page, '#progressStatus'), 'Update failed');
      const lines = [c.details.message, c.next].filter(Boolean).join('\n');
      await page.locator('#loaderMessage', { hasText: c.details.message }).waitFor();
      assert.equal(await text(page, '#loaderMessage'), lines);
      assert.equal(await page.locator('#speedRow').isVisible(), false);
      assert.equal(await page.locator('#retryLoaderBtn').isVisible(), c.retry);
      assert.equal(await page.locator('#successOverlay').evaluate((e) => e.classList.contains('show')), false);
      if (!c.launch) assert.equal((await calls(page, 'launch_app')).length, launches);
      // A late report of the dead run does not revive it.
      await page.evaluate(() => window.updateProgress(50, 'Downloading update files...', 1000, 'downloading'));
      assert.equal(await text(page, '#progressStatus'), 'Update failed');
      assert.ok(await page.locator('#closeLoaderBtn').isVisible());
      if (c === cases.at(-1)) {
        // Escape leaves an ended run for the main card; it does not close the launcher.
        await page.keyboard.press('Escape');
        assert.equal((await calls(page, 'close_window')).length, 0);
      } else {
        await page.click('#closeLoaderBtn');
      }
      assert.ok(await page.locator('#mainScreen').isVisible());
    }
  } finally {
    await page.closeAll();
  }
});

test('Cancel stops the run and returns to the main card with "Update cancelled"', async () => {
  const page = await readyPage();
  try {
    await launchToLoader(page);
    await waitForCall(page, 'start_update');
    assert.ok(await page.locator('#cancelUpdateBtn').isVisible(), 'offered while checking');
    await page.evaluate(() => window.updateProgress(40, 'Downloading update files...', 2048, 'downloading'));
    await page.click('#cancelUpdateBtn');
    await waitForCall(page, 'cancel_update');
    assert.equal(await text(page, '#progressStatus'), 'Cancelling...');
    assert.equal(await page.locator('#cancelUpdateBtn').isVisible(), false);
    // Reports still under way do not take the text back.
    await page.evaluate(() => window.updateProgress(45, 'Downloading update files...', 2048, 'downloading'));
    assert.equal(await text(page, '#progressStatus'), 'Cancelling...');

    const launches = (await calls(page, 'launch_app')).length;
    await page.evaluate(() => window.onUpdateFailed({ reason: 'cancelled', message: 'Update cancelled',
                                                      installed_version: '1.0.0', can_launch: true }));
    assert.ok(await page.locator('#mainScreen').isVisible());
    assert.equal(await page.locator('#loaderScreen').isVisible(), false);
    await page.locator('.toast-text', { hasText: 'Update cancelled' }).waitFor();
    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'launch_app')).length, launches, 'a cancelled run starts nothing');
    assert.equal((await calls(page, 'cancel_update')).length, 1);
  } finally {
    await page.closeAll();
  }
});

test('speed text and the speed row follow the progress reports', async () => {
  const page = await readyPage();
  try {
    const shown = (percent, status, speed, phase) => page.evaluate(([p, s, b, ph]) => {
      window.updateProgress(p, s, b, ph);
      const row = document.getElementById('speedRow');
      return row.style.display === 'none' ? null : document.getElementById('speedValue').textContent;
    }, [percent, status, speed, phase]);
    const reset = () => shown(0, 'Ready', 0, 'checking');

    for (const [bps, expected] of [[1023, '1023 B/s'], [1024, '1.00 KB/s'], [1536, '1.50 KB/s'],
      [10485760, '10.0 MB/s'], [150 * 1024 * 1024, '150 MB/s'], [5 * 1024 ** 5, '5120 TB/s']]) {
      await reset();
      assert.equal(await shown(20, 'Downloading update...', bps, 'downloading'), expected);
    }
    for (const value of [0, -5, Infinity, NaN, undefined]) {
      assert.equal(await page.evaluate((v) => window.formatSpeed(v), value), '—');
    }

    // The rate arrives smoothed: shown as it is, not smoothed a second time.
    await reset();
    assert.equal(await shown(20, 'Downloading update...', 1000, 'downloading'), '1000 B/s');
    assert.equal(await shown(21, 'Downloading update...', 2048, 'downloading'), '2.00 KB/s');
    // A downloading report without a speed keeps the last value.
    assert.equal(await shown(22, 'Downloading update...', undefined, 'downloading'), '2.00 KB/s');
    // Any other phase hides the row and forgets the value ...
    assert.equal(await shown(50, 'Extracting files...', 0, 'installing'), null);
    // ... so a later downloading report without a speed shows no row.
    assert.equal(await shown(51, 'Downloading update...', 0, 'downloading'), null);
    // The phase is the one the native side names, whatever its words say.
    assert.equal(await shown(52, 'Fetching what changed...', 4096, 'downloading'), '4.00 KB/s');
    assert.equal(await shown(65, 'Download verified', 4096, 'verifying'), null);
  } finally {
    await page.closeAll();
  }
});

test('stand-alone mode plays its own update when there is no bridge', async () => {
  const page = await openPage(browser, { bridge: false, clock: true });
  try {
    await page.clock.runFor(300);
    await page.locator('#debugLogMainContainer').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#installedVersion'), '1.0.0');
    await page.click('#launchMainBtn');
    await page.clock.runFor(1000);
    await page.locator('#loaderScreen').waitFor({ state: 'visible' });
    await page.clock.runFor(1500);
    assert.ok(await page.locator('#speedRow').isVisible());
    assert.match(await text(page, '#speedValue'), /^\d+(\.\d+)? MB\/s$/);
    await page.clock.runFor(6000);
    assert.equal(await text(page, '#progressPercent'), '100%');
    // No launch operation exists here, so the way back is offered.
    await page.locator('#closeLoaderBtn').waitFor({ state: 'visible' });
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});
