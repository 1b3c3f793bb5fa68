// Title-bar drag (system move detection and the throttled manual fallback) and the
// screenshots of the three main views at the window's 900 x 900.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, calls, setAnswer, waitForCall, screenshotDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const RECT = { success: true, left: 100, top: 50, right: 1000, bottom: 950 };

// Presses on the drag area and lets the 12 ms probe run with the clock paused.
async function pressOnTitleBar(page) {
  await page.clock.pauseAt(Date.now() + 60_000);
  await page.mouse.move(200, 16);
  await page.mouse.down();
  await waitForCall(page, 'begin_drag');
  await page.clock.runFor(12);
  await waitForCall(page, 'get_window_rect', 2);
}

test('without a working system move the page drags the window itself, at most every 5 ms', async () => {
  const page = await openPage(browser, { clock: true, answers: { get_window_rect: RECT } });
  try {
    await waitForCall(page, 'set_active_application');
    await pressOnTitleBar(page);
    await page.waitForFunction(() => document.body.classList.contains('dragging'));

    const sent = [];
    for (let step = 1; step <= 20; step++) {
      await page.mouse.move(200 + step * 3, 16 + step);
      sent.push(step);
      await page.clock.runFor(1);
    }
    await page.mouse.up();
    await waitForCall(page, 'end_drag');

    const moves = await calls(page, 'move_window');
    // One move per 5 ms of page time: steps 1, 6, 11 and 16 of the 1 ms steps.
    assert.deepEqual(moves.map((m) => m.params), [1, 6, 11, 16].map((s) => ({ x: 100 + s * 3, y: 50 + s })));
    for (let i = 1; i < moves.length; i++) assert.ok(moves[i].t - moves[i - 1].t >= 5);
    assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);

    // After the release, pointer moves send nothing more.
    await page.mouse.move(400, 20);
    await page.clock.runFor(10);
    assert.equal((await calls(page, 'move_window')).length, moves.length);
  } finally {
    await page.closeAll();
  }
});

test('when the system moves the window, or the rectangle cannot be read, no manual move is sent', async () => {
  const moved = { ...RECT, left: 140, top: 70 };
  const cases = [
    { name: 'system move works', rect: { sequence: [RECT, moved] }, endDrag: 0 },
    { name: 'no rectangle', rect: { reject: true }, endDrag: 0 },
  ];
  for (const c of cases) {
    const page = await openPage(browser, { clock: true });
    try {
      await waitForCall(page, 'set_active_application');
      await setAnswer(page, 'get_window_rect', c.rect);
      await pressOnTitleBar(page);
      for (let step = 1; step <= 10; step++) {
        await page.mouse.move(200 + step * 5, 16);
        await page.clock.runFor(6);
      }
      await page.mouse.up();
      await page.clock.runFor(20);
      assert.equal((await calls(page, 'move_window')).length, 0, c.name);
      assert.equal((await calls(page, 'end_drag')).length, c.endDrag, c.name);
    } finally {
      await page.closeAll();
    }
  }
});

test('screenshots: main screen, loader at 40 % and the success overlay', async () => {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const page = await openPage(browser, { clock: true });
  try {
    await waitForCall(page, 'set_active_application');
    await page.evaluate(() => {
      window.addDebugLog('Checking for updates on the stable channel');
      window.addDebugLog('Installed version 1.4.1, available 1.4.2');
    });
    const shot = (name) => page.screenshot({ path: path.join(screenshotDir, name), animations: 'disabled' });
    await shot('main.png');

    await page.click('label[for="channelBeta"]');
    await page.fill('#adminKey', 'admin-key');
    await shot('main-beta.png');
    await page.click('label[for="channelStable"]');

    await page.click('#launchMainBtn');
    await waitForCall(page, 'set_channel');
    await page.clock.runFor(1000);
    await waitForCall(page, 'start_update');
    await page.evaluate(() => {
      window.updateProgress(39, 'Downloading update...', 12 * 1024 * 1024, 'downloading');
      window.updateProgress(40, 'Downloading update...', 14 * 1024 * 1024, 'downloading');
    });
    await page.clock.runFor(400);
    await shot('loader-40.png');

    await page.evaluate(() => { window.updateProgress(100, 'Update complete!', 0, 'installing'); window.onUpdateComplete(); });
    await page.clock.runFor(1500);
    await page.locator('#successOverlay.show').waitFor();
    await shot('success.png');

    for (const name of ['main.png', 'main-beta.png', 'loader-40.png', 'success.png']) {
      assert.ok(fs.statSync(path.join(screenshotDir, name)).size > 10_000, name);
    }
  } finally {
    await page.closeAll();
  }
});
