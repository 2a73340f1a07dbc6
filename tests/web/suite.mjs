// The page's browser tests, one case per --case (ctest runs each on its own):
// the engine in WebAssembly, in Debian's chromium, over the WebHID stand-in and
// the project's simulated bootloader.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  FAST, axe, chooseFile, click, connect, fixtures, goodByte, idle, launch, openPage, options, serve, stats, text,
} from './lib.mjs';

const o = options();
const fx = fixtures(path.join(o.out, 'fixtures'));
const CMD_ERASE = 0x04, CMD_RESET = 0x08, CMD_PROGRAM = 0x05;

function steps(page) { return page.$$eval('#steps li', (l) => l.map((e) => e.textContent)); }
async function state(page) { return { state: await text(page, '#state'), advice: await text(page, '#advice') }; }

async function expectNoSeriousAxe(page, where) {
  const r = await axe(page);
  console.log('axe (' + where + '): ' + r.all.length + ' violations, ' + r.serious.length + ' serious or critical' +
    (r.all.length ? ': ' + r.all.map((v) => v.id + '/' + v.impact).join(', ') : ''));
  assert.deepEqual(r.serious, [], 'serious or critical accessibility violations ' + where);
}

async function shot(page, name, width) {
  await page.setViewport({ width, height: 900 });
  const file = path.join(o.out, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log('screenshot ' + file);
}

function checkMemory(memory) {
  for (let i = 0; i < memory.length; ++i)
    assert.equal(memory[i], goodByte(0x800 + i), 'device byte 0x' + (0x800 + i).toString(16));
}

const cases = {
  // The whole update: connect, the map, the file checked, then erase,
  // program, verify, reset; the device's memory is the file's.
  async 'update'(browser, base) {
    // The device stays busy for a while after its erase: the first program
    // report waits for it through several of the engine's cancel slices and
    // must still reach it once.
    const page = await openPage(browser, o, base, '', { device: { ...FAST, busyAfterEraseMs: 350 } });
    await connect(page);
    assert.match(await text(page, '#device-status'), /^Connected/);
    const rows = await page.$$eval('#map tbody tr', (r) => r.map((e) => e.textContent));
    assert.equal(rows.length, 2);
    assert.match(rows[0], /0x000400 to 0x0057FF/);
    await chooseFile(page, fx.good);
    assert.match(await text(page, '#file-findings'), /ready to update/);
    await expectNoSeriousAxe(page, 'connected, file checked');
    await click(page, 'update');
    await idle(page);
    const s = await stats(page);
    assert.equal(s.counts.erases, 1);
    assert.equal(s.counts.resets, 1);
    // Queries: the connect's, the update's, and one for the wait after the
    // erase (its report waited for the busy device and went out once).
    assert.equal(s.byCommand[0x02], 3, 'queries sent');
    assert.match((await steps(page)).join('\n'), /The update is done/);
    assert.match((await state(page)).state, /update is done/);
    // The reset took the device out of its bootloader: read what it holds
    // from the model.
    checkMemory(await page.evaluate(() => window.__qmStandIn.readBytes(0x800, 0x4000)));
    const blank = await page.evaluate(() => window.__qmStandIn.readBytes(0x4800, 16));
    assert.deepEqual(blank.filter((b, i) => (0x4800 + i + 1) % 4 !== 0), Array(12).fill(0xff));
    await expectNoSeriousAxe(page, 'after the update');
    await shot(page, 'web-1280-updated.png', 1280);
    await shot(page, 'web-360-updated.png', 360);
    assert.deepEqual(page.errors, []);
  },

  // A file with nothing for this device is refused when it is chosen, and the
  // update cannot start: nothing is erased.
  async 'refused'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: FAST });
    await connect(page);
    // Dropped on the page rather than picked.
    await page.evaluate((hexText) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([hexText], 'outside.hex', { type: 'text/plain' }));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, fs.readFileSync(fx.outside, 'utf8'));
    await page.waitForFunction(() => document.querySelectorAll('#file-findings li').length > 0, { timeout: 20000 });
    const findings = await text(page, '#file-findings');
    assert.match(findings, /Refused: the HEX file .* holds no data for this device's memory.*; nothing was erased/);
    assert.equal(await page.$eval('#update', (b) => b.disabled), true);
    await expectNoSeriousAxe(page, 'file refused');
    await shot(page, 'web-360-refused.png', 360);
    // Even when forced past the page's button, the update refuses the file
    // before anything reaches the device: no erase, no reset.
    const forced = await page.evaluate(() => document.getElementById('update').disabled = false);
    assert.equal(forced, false);
    await page.click('#update');
    await idle(page);
    const s = await stats(page);
    assert.equal(s.byCommand[CMD_ERASE] || 0, 0, 'no erase');
    assert.equal(s.byCommand[CMD_RESET] || 0, 0, 'no reset');
    assert.equal(s.unplugged, false);
    assert.match((await steps(page)).join('\n'), /QM_ERR_NOTHING_TO_PROGRAM: the HEX file .* holds no data/);
    assert.match((await state(page)).state, /Nothing on the device was changed/);

    // What the file check tells for other files, in the library's words,
    // before anything is erased.
    const table = [
      [fx.badChecksum, /Refused: .*checksum.*line 3|Refused: .*line 3.*checksum/i, true],
      [fx.cut, /Refused: .*end-of-file record/i, true],
      [fx.partly, /Warning: 16 bytes of the HEX file .* lie outside every region of the device and will not be programmed/, false],
    ];
    for (const [file, finding, refused] of table) {
      await chooseFile(page, file);
      await page.waitForFunction((n) => document.getElementById('file-status').textContent.startsWith(n) &&
        document.querySelectorAll('#file-findings li').length > 0, {}, path.basename(file));
      const t = await text(page, '#file-findings');
      assert.match(t, finding, path.basename(file) + ': ' + t);
      assert.equal(await page.$eval('#update', (b) => b.disabled), refused, path.basename(file));
    }
    assert.equal((await stats(page)).byCommand[CMD_ERASE] || 0, 0, 'no erase');
  },

  // The device stops answering during the verify: the call ends (bounded),
  // the state says what was done, no reset is sent.
  async 'no-answer'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: FAST, stopAnsweringAtRead: 40 });
    await connect(page);
    await chooseFile(page, fx.good);
    const started = Date.now();
    await click(page, 'update');
    await idle(page, 60000);
    const seconds = (Date.now() - started) / 1000;
    console.log('the update ended ' + seconds.toFixed(1) + ' s after the device stopped answering');
    const s = await stats(page);
    assert.equal(s.byCommand[CMD_RESET] || 0, 0, 'no reset');
    const all = (await steps(page)).join('\n');
    assert.match(all, /QM_ERR_(NO_ANSWER|READ)/);
    const st = await state(page);
    assert.match(st.state, /written but not verified|differs|partly/);
    assert.match(st.advice, /update again|Verify/);
    assert.ok(seconds < 40, 'bounded');
  },

  // Pulled out while it is programmed: the page says how far it got and what
  // to do; no reset.
  async 'unplug'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: FAST, unplugAtProgram: 100 });
    await connect(page);
    await chooseFile(page, fx.good);
    await click(page, 'update');
    await idle(page);
    const s = await stats(page);
    assert.equal(s.unplugged, true);
    assert.equal(s.byCommand[CMD_RESET] || 0, 0, 'no reset');
    const st = await state(page);
    assert.match(st.state, /only partly programmed/);
    assert.match(st.advice, /plug it back in/);
    assert.match(st.advice, /no longer connected/);
    assert.match(await text(page, '#device-status'), /unplugged/);
    assert.equal(await page.$eval('#update', (b) => b.disabled), true);
    await expectNoSeriousAxe(page, 'after an unplug');
    await shot(page, 'web-1280-unplugged.png', 1280);
  },

  // Cancel during programming ends the call, leaves the device in its
  // bootloader (no reset), and the update can be run again.
  async 'cancel'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: { reportIntervalUs: 300, answerLatencyUs: 300 } });
    await connect(page);
    await chooseFile(page, fx.good);
    await click(page, 'update');
    await page.waitForFunction(() => (window.__qmStandIn.stats.byCommand[5] || 0) > 30, { polling: 10, timeout: 20000 });
    // The click and the count in one task of the page: what follows it is the engine's.
    const before = await page.evaluate(() => {
      document.getElementById('cancel').click();
      return window.__qmStandIn.stats.byCommand[5];
    });
    await idle(page);
    let s = await stats(page);
    assert.equal(s.byCommand[CMD_RESET] || 0, 0, 'no reset');
    assert.ok(s.byCommand[CMD_PROGRAM] - before <= 2,
      'stopped at the next report: ' + before + ' program packets before the cancel, ' + s.byCommand[CMD_PROGRAM] + ' in all');
    assert.match((await steps(page)).join('\n'), /QM_ERR_CANCELLED/);
    assert.match((await state(page)).state, /partly programmed/);
    await click(page, 'update');
    await idle(page);
    s = await stats(page);
    assert.equal(s.counts.resets, 1);
    checkMemory(await page.evaluate(() => window.__qmStandIn.readBytes(0x800, 0x4000)));
  },

  // A device that holds the firmware: read back to a downloaded HEX file
  // (compared by srec_cat with the fixture), then verified against the file.
  async 'read-back'(browser, base) {
    const memory = [];
    for (let a = 0x800; a < 0x4800; ++a) memory.push(goodByte(a));
    const page = await openPage(browser, o, base, '', { device: FAST, memory: [[0x800, memory]] });
    const downloads = fs.mkdtempSync(path.join(o.out, 'downloads-'));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await connect(page);
    await click(page, 'read-back');
    await idle(page);
    const file = path.join(downloads, 'quillmere-read-back.hex');
    for (let i = 0; i < 100 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
    assert.ok(fs.existsSync(file), 'downloaded');
    const bin = (f, fill) => execFileSync('srec_cat', [f, '-intel', ...(fill ? ['-fill', '0x00', '0x800', '0x4800'] : []),
      '-crop', '0x800', '0x4800', '-o', '-', '-binary']);
    assert.ok(bin(file, true).equals(bin(fx.good, false)), 'read back = fixture');
    await chooseFile(page, fx.good);
    await click(page, 'verify');
    await idle(page);
    assert.match((await steps(page)).join('\n'), /memory equals the file/);
    const s = await stats(page);
    assert.equal(s.byCommand[CMD_ERASE] || 0, 0);
    assert.equal(s.byCommand[CMD_PROGRAM] || 0, 0);
  },

  // ?firmware=URL: the file is fetched, checked once connected, ready to go.
  async 'firmware-url'(browser, base) {
    const page = await openPage(browser, o, base, '?firmware=' + encodeURIComponent('/fixtures/good.hex'), { device: FAST });
    await page.waitForFunction(() => document.getElementById('file-status').textContent.startsWith('good.hex'));
    await connect(page);
    await page.waitForFunction(() => /ready to update/.test(document.getElementById('file-findings').textContent));
    assert.equal(await page.$eval('#update', (b) => b.disabled), false);
    // A link to a file that is not there says so.
    const missing = await openPage(browser, o, base, '?firmware=/fixtures/missing.hex', { device: FAST });
    await missing.waitForFunction(() => /could not be fetched/.test(document.getElementById('file-status').textContent));
  },

  // No WebHID (Firefox, Safari): plain words and the way to the CLI; nothing to click.
  async 'no-webhid'(browser, base) {
    const page = await openPage(browser, o, base, '', { noWebHid: true });
    assert.equal(await page.$eval('#unsupported', (e) => e.hidden), false);
    assert.match(await text(page, '#unsupported'), /does not offer WebHID/);
    assert.match(await text(page, '#unsupported'), /quillmere update firmware\.hex/);
    assert.equal(await page.$eval('#device-section', (e) => e.hidden), true);
    await expectNoSeriousAxe(page, 'no WebHID');
    await shot(page, 'web-360-no-webhid.png', 360);
  },

  // Cancel while the device says nothing: the engine's waits are sliced, so
  // the call ends at once rather than at the end of its bound.
  async 'cancel-silent'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: FAST, stopAnsweringAtRead: 40 });
    await connect(page);
    await chooseFile(page, fx.good);
    await click(page, 'update');
    await page.waitForFunction(() => (window.__qmStandIn.stats.byCommand[7] || 0) >= 45, { polling: 10, timeout: 20000 });
    await new Promise((r) => setTimeout(r, 300));  // well into the wait for an answer
    const started = Date.now();
    await page.click('#cancel');
    await idle(page);
    const ms = Date.now() - started;
    console.log('cancelled ' + ms + ' ms after the click');
    assert.ok(ms < 1000, 'cancel took ' + ms + ' ms');
    assert.match((await steps(page)).join('\n'), /QM_ERR_CANCELLED/);
    assert.equal((await stats(page)).byCommand[CMD_RESET] || 0, 0, 'no reset');
  },

  // Not a secure context (http:// from a name other than localhost): the
  // browser keeps USB from the page, and the page says so.
  async 'insecure'(browser, base) {
    const page = await openPage(browser, o, base.replace('127.0.0.1', 'insecure.quillmere.test'), '', { notReady: true });
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.equal(await page.$eval('#unsupported', (e) => e.hidden), false);
    assert.match(await text(page, '#unsupported'), /not opened from a secure address/);
    assert.match(await text(page, '#unsupported'), /quillmere update/);
  },

  // The keyboard alone: Tab order, visible focus, and the whole update.
  async 'keyboard'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: FAST });
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'connect', 'the first stop is Connect');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineWidth + ' ' +
      getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(outline, '3px solid', 'visible focus');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('device-status').textContent.startsWith('Connected'));
    await idle(page);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'file');
    const [chooser] = await Promise.all([page.waitForFileChooser(), page.keyboard.press('Space')]);
    await chooser.accept([fx.good]);
    await page.waitForFunction(() => /ready to update/.test(document.getElementById('file-findings').textContent));
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'update');
    await page.keyboard.press('Enter');
    await idle(page);
    assert.equal((await stats(page)).counts.resets, 1);
    assert.match((await state(page)).state, /update is done/);
  },
};

const wanted = o.cases.length ? o.cases : Object.keys(cases);
const server = await serve({ '/': o.site, '/test/': o.assets, '/fixtures/': fx.dir });
const browser = await launch(o.out);
let failed = 0;
try {
  for (const name of wanted) {
    if (!cases[name]) throw new Error('no case ' + name);
    const started = Date.now();
    try {
      await cases[name](browser, server.url);
      console.log('ok ' + name + ' (' + ((Date.now() - started) / 1000).toFixed(1) + ' s)');
    } catch (err) {
      failed += 1;
      console.log('FAILED ' + name + ': ' + (err.stack || err));
    }
  }
} finally {
  await browser.close();
  await server.close();
}
process.exit(failed ? 1 : 0);
