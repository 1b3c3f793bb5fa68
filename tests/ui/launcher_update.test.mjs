// The launcher's own update on the page: the notice the native side raises once a newer
// launcher is staged, its Restart button, and what the page says where the launcher cannot
// update itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, calls, setAnswer, waitForCall, screenshotDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();

test('a staged launcher update shows the notice; Restart now asks for it once', async () => {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const page = await openPage(browser);
  try {
    await waitForCall(page, 'set_active_application');
    assert.equal(await visible(page, '#launcherUpdateNotice'), false);

    await page.evaluate(() => window.onLauncherUpdate({ state: 'staged', version: '1.0.1' }));
    assert.ok(await visible(page, '#launcherUpdateNotice'));
    assert.equal(await text(page, '#launcherUpdateTitle'), 'Launcher update ready');
    assert.equal(await text(page, '#launcherUpdateDetail'), 'Version 1.0.1');
    assert.equal(await text(page, '#launcherRestartBtn'), 'Restart now');
    // The window test clicks the button at this point of the 900 by 900 window.
    const box = await page.locator('#launcherRestartBtn').boundingBox();
    assert.deepEqual([Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)], [824, 856]);
    await page.screenshot({ path: path.join(screenshotDir, 'launcher-update-ready.png'), animations: 'disabled' });

    await setAnswer(page, 'apply_launcher_update', { pending: true });
    await page.click('#launcherRestartBtn');
    await waitForCall(page, 'apply_launcher_update');
    assert.equal(await text(page, '#launcherUpdateDetail'), 'Restarting...');
    assert.ok(await page.locator('#launcherRestartBtn').isDisabled());
    await page.click('#launcherRestartBtn', { force: true });
    assert.equal((await calls(page, 'apply_launcher_update')).length, 1);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

test('the notice follows what the native side says', async () => {
  const page = await openPage(browser);
  try {
    await waitForCall(page, 'set_active_application');
    const cases = [
      // A swap that could not be made: the reason, and no button.
      { status: { state: 'unwritable', reason: 'This launcher is kept current by your package manager or administrator' },
        shown: true, detail: 'This launcher is kept current by your package manager or administrator', button: false },
      { status: { state: 'staged', version: '2.0.0' }, shown: true, detail: 'Version 2.0.0', button: true },
      { status: { state: 'none' }, shown: false },
      { status: { state: 'failed' }, shown: false },
    ];
    for (const c of cases) {
      await page.evaluate((s) => window.onLauncherUpdate(s), c.status);
      assert.equal(await visible(page, '#launcherUpdateNotice'), c.shown, c.status.state);
      if (!c.shown) continue;
      assert.equal(await text(page, '#launcherUpdateDetail'), c.detail);
      assert.equal(await visible(page, '#launcherRestartBtn'), c.button, c.status.state);
    }

    // Restart answered with a failure: the notice says what happened, and offers nothing more.
    await page.evaluate(() => window.onLauncherUpdate({ state: 'staged', version: '2.0.0' }));
    const reason = 'The staged launcher build changed after it was checked: tavrin-launcher';
    await setAnswer(page, 'apply_launcher_update', { state: 'failed', version: '2.0.0', reason });
    await page.click('#launcherRestartBtn');
    await waitForCall(page, 'apply_launcher_update');
    await page.waitForFunction((r) => document.getElementById('launcherUpdateDetail').textContent === r, reason);
    assert.equal(await text(page, '#launcherUpdateTitle'), 'Launcher update failed');
    assert.equal(await visible(page, '#launcherRestartBtn'), false);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});
