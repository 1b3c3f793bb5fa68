// Verify files and repair: the action beside Launch, its progress on the loader, the findings
// with their Repair button, and the ways a check ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, calls, waitForCall, screenshotDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();

async function readyPage(options = {}) {
  const page = await openPage(browser, { clock: true, ...options });
  await waitForCall(page, 'set_active_application');
  return page;
}

test('verify finds damage, lists it and repairs it; screenshots of the findings and of an intact check', async () => {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const page = await readyPage();
  const shot = (name) => page.screenshot({ path: path.join(screenshotDir, name), animations: 'disabled' });
  try {
    assert.ok(await visible(page, '#verifyFilesBtn'));
    const launch = await page.locator('#launchMainBtn').boundingBox();
    const verify = await page.locator('#verifyFilesBtn').boundingBox();
    assert.ok(Math.abs(launch.y - verify.y) < 2 && verify.x > launch.x + launch.width - 1, 'beside Launch');

    await page.click('#verifyFilesBtn');
    await waitForCall(page, 'verify_installation');
    assert.equal(await visible(page, '#mainScreen'), false);
    assert.equal(await text(page, '#progressStatus'), 'Verifying files...');
    assert.ok(await visible(page, '#cancelUpdateBtn'));
    await page.evaluate(() => window.updateProgress(55, 'Verifying files...', 300 * 1024 * 1024, 'verifying'));
    assert.equal(await text(page, '#progressPercent'), '55%');
    assert.equal((await calls(page, 'start_update')).length, 0);

    // Names come from the disk: they are shown as text, never as markup.
    await page.evaluate(() => window.onVerifyComplete({
      success: true, version: '1.4.1', files: 14, bytes: 800000, intact: false,
      missing: ['app/data/part5.bin'], changed: ['app/data/part2.bin', 'app/data/part9.bin'],
      extra: ['app/data/<b>extra</b>.bin', 'app/saves/'],
    }));
    assert.equal(await text(page, '#progressStatus'), 'Found 1 missing, 2 changed, 2 extra');
    assert.ok(await visible(page, '#verifyResult'));
    const groups = await page.locator('#verifyResult .verify-group-title').allTextContents();
    assert.deepEqual(groups, ['Missing (1)', 'Changed (2)', 'Not part of the build (2)']);
    assert.ok((await text(page, '#verifyResult')).includes('app/data/<b>extra</b>.bin'));
    assert.equal(await page.locator('#verifyResult b').count(), 0);
    assert.match(await text(page, '#loaderMessage'), /fetches only the damaged files; the other 11/);
    assert.ok(await visible(page, '#repairBtn'));
    assert.equal(await visible(page, '#cancelUpdateBtn'), false);
    await shot('verify-findings.png');

    await page.click('#repairBtn');
    await waitForCall(page, 'repair_installation');
    assert.equal(await visible(page, '#verifyResult'), false);
    assert.equal(await visible(page, '#repairBtn'), false);
    await page.evaluate(() => window.updateProgress(60, 'Downloading update files...', 5 * 1024 * 1024, 'downloading'));
    assert.ok(await visible(page, '#speedRow'));
    await page.evaluate(() => window.onRepairComplete({
      success: true, repaired: true, version: '1.4.1', updated: false, restored: 3, removed: 2,
      message: 'Repaired version 1.4.1: 3 files restored, 2 extra items removed.',
    }));
    assert.equal(await text(page, '#progressStatus'), 'Repair complete');
    assert.equal(await text(page, '#loaderMessage'), 'Repaired version 1.4.1: 3 files restored, 2 extra items removed.');
    assert.equal(await visible(page, '#repairBtn'), false);

    await page.click('#closeLoaderBtn');
    assert.ok(await visible(page, '#mainScreen'));
    await page.click('#verifyFilesBtn');
    await waitForCall(page, 'verify_installation', 2);
    await page.evaluate(() => window.onVerifyComplete({
      success: true, version: '1.4.1', files: 14, bytes: 800000, intact: true, missing: [], changed: [], extra: [],
    }));
    assert.equal(await text(page, '#progressStatus'), 'All 14 files are intact');
    assert.equal(await visible(page, '#verifyResult'), false);
    assert.equal(await visible(page, '#repairBtn'), false);
    await shot('verify-intact.png');
    for (const name of ['verify-findings.png', 'verify-intact.png']) {
      assert.ok(fs.statSync(path.join(screenshotDir, name)).size > 10_000, name);
    }
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});

test('a check that cannot run says why; a cancelled one goes back to the main card', async () => {
  const page = await readyPage();
  try {
    await page.click('#verifyFilesBtn');
    await waitForCall(page, 'verify_installation');
    await page.evaluate(() => window.onVerifyComplete({
      success: false, reason: 'no_manifest',
      message: 'The files of version 1.4.1 cannot be checked: the launcher keeps no list of them.',
    }));
    assert.equal(await text(page, '#progressStatus'), 'Verification failed');
    assert.match(await text(page, '#loaderMessage'), /cannot be checked/);
    assert.equal(await visible(page, '#repairBtn'), false);
    assert.ok(await visible(page, '#closeLoaderBtn'));
    await page.click('#closeLoaderBtn');

    await page.click('#verifyFilesBtn');
    await waitForCall(page, 'verify_installation', 2);
    await page.click('#cancelUpdateBtn');
    await waitForCall(page, 'cancel_update');
    await page.evaluate(() => window.onVerifyComplete({ success: false, reason: 'cancelled', message: 'The check of the files was cancelled.' }));
    assert.ok(await visible(page, '#mainScreen'));
    assert.equal(await visible(page, '#loaderScreen'), false);

    // A run already going: the page says so instead of waiting for nothing.
    await page.evaluate(() => { window.__answers.verify_installation = { started: false }; });
    await page.click('#verifyFilesBtn');
    await waitForCall(page, 'verify_installation', 3);
    await page.locator('#progressStatus', { hasText: 'Not started' }).waitFor();
    assert.match(await text(page, '#loaderMessage'), /already running/);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.closeAll();
  }
});
