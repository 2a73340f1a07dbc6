// The page's browser tests, one case per --case (ctest runs each on its own):
// the engine in WebAssembly, in Debian's chromium, over the WebHID stand-in and
// the project's simulated bootloader.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  FAST, PATTERN, axe, chooseFile, click, connect, filledDevice, fixtures, goodByte, idle, launch, openPage, opened,
  options, serve, stats, text,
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

// What a user reads must hold none of the library's internal names and
// codes: status names, the browser's error numbers, the engine's name for an
// HID device or for text in memory, a region's index, bounds in milliseconds.
const INTERNAL = [/QM_[A-Z_]+/, /\(error \d+\)/, /\(in memory\)/, /webhid[:-]\d/, /\bregion \d+\b/, /\d+ ms\)/];
async function expectPlainWords(page, where) {
  if (page.isClosed()) return;
  const shown = await page.evaluate(() => document.body.innerText);
  for (const pattern of INTERNAL) assert.doesNotMatch(shown, pattern, 'internal words shown ' + where);
}

// The device's state and the reset button's offer, as the page shows them.
async function resetOffer(page) {
  return page.evaluate(() => ({ disabled: document.getElementById('reset').disabled,
    note: document.getElementById('reset-note').hidden ? '' : document.getElementById('reset-note').textContent }));
}

// A click on Reset forced past a disabled button: the page still sends
// nothing to the device.
async function forceReset(page) {
  await page.evaluate(() => { const b = document.getElementById('reset'); b.disabled = false; b.click(); });
  await idle(page);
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
    // The reset took the device off the bus: nothing of it stays on screen.
    assert.doesNotMatch(await text(page, '#device-status'), /Connected/);
    assert.equal(await page.$eval('#map-box', (e) => e.hidden), true);
    assert.equal(await page.$$eval('#map tbody tr', (r) => r.length), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'state-box', 'focus on the result');
    assert.equal(await page.$eval('#reset', (b) => b.disabled), true);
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
    assert.match(findings, /Refused: the HEX file outside\.hex holds no data for this device's memory.*; nothing was erased/);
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
    assert.match((await steps(page)).join('\n'), /the HEX file outside\.hex holds no data/);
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
    assert.match(all, /the device stopped answering read requests in region 0x000400 to 0x0057FF/);
    const st = await state(page);
    assert.match(st.state, /written but not verified/);
    // Asking it again would only wait again: the device needs a replug.
    assert.match(st.advice, /^The device stopped answering\. Unplug it, plug it back in .*connect again and run the update again\./);
    assert.doesNotMatch(st.advice, /Verify/);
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
    assert.match(await text(page, '#device-status'), /^No device connected: the device was unplugged/);
    assert.equal(await page.$eval('#map-box', (e) => e.hidden), true);
    assert.equal(await page.$$eval('#map tbody tr', (r) => r.length), 0);
    assert.equal(await page.$eval('#update', (b) => b.disabled), true);
    assert.equal((await resetOffer(page)).disabled, true);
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
    assert.match((await steps(page)).join('\n'), /\ncancelled$/);
    assert.match((await state(page)).state, /partly programmed/);
    const offer = await resetOffer(page);
    assert.equal(offer.disabled, true, 'no reset of a partly programmed device');
    assert.match(offer.note, /partly programmed/);
    await forceReset(page);
    assert.equal((await stats(page)).byCommand[CMD_RESET] || 0, 0, 'a forced click sends no reset');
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

  // ?firmware=URL: a file of the page's own site is fetched, shown by its
  // name and where it came from, checked once connected, ready to go; a link
  // to a file anywhere else is refused with a sentence, and nothing is fetched.
  async 'firmware-url'(browser, base) {
    const name = 'für Gerät 1.4.hex';
    fs.copyFileSync(fx.good, path.join(fx.dir, name));
    const page = await openPage(browser, o, base, '?firmware=' + encodeURIComponent('/fixtures/' + encodeURIComponent(name)), { device: FAST });
    await page.waitForFunction((n) => document.getElementById('file-status').textContent.startsWith(n), {}, name);
    assert.match(await text(page, '#file-status'), /^für Gerät 1\.4\.hex \([\d,]+ bytes, from \/fixtures\/für Gerät 1\.4\.hex on this site\)$/);
    await connect(page);
    await page.waitForFunction(() => /ready to update/.test(document.getElementById('file-findings').textContent));
    assert.equal(await page.$eval('#update', (b) => b.disabled), false);
    // The library's sentences name the file by its own name.
    assert.match(await text(page, '#file-findings'), /the HEX file für Gerät 1\.4\.hex has 6 non-zero bytes/);

    // Elsewhere: another host, another port, another scheme; none is fetched.
    const other = base.replace('127.0.0.1', 'insecure.quillmere.test');
    const port = Number(new URL(base).port);
    const elsewhere = [
      [other + '/fixtures/good.hex', /on another site \(insecure\.quillmere\.test:\d+\)/],
      ['http://127.0.0.1:' + (port === 65535 ? port - 1 : port + 1) + '/fixtures/good.hex', /on another site \(127\.0\.0\.1:\d+\)/],
      ['//insecure.quillmere.test/fixtures/good.hex', /on another site \(insecure\.quillmere\.test\)/],
      ['data:text/plain,:00000001FF', /that is not on this site/],
      ['javascript:alert(1)', /that is not on this site/],
    ];
    for (const [link, why] of elsewhere) {
      const before = server.requests.length;
      const p = await openPage(browser, o, base, '?firmware=' + encodeURIComponent(link), { device: FAST });
      await p.waitForFunction(() => /choose the file yourself/.test(document.getElementById('file-status').textContent));
      const said = await text(p, '#file-status');
      assert.match(said, why, link);
      assert.match(said, /This page takes firmware only from its own site/);
      assert.deepEqual(server.requests.slice(before).filter((r) => r.startsWith('/fixtures/')), [], 'nothing fetched for ' + link);
      if (link.startsWith(other)) await shot(p, 'web-360-link-refused.png', 360);
      await p.close();
    }
    // A link to a file that is not there says so.
    const missing = await openPage(browser, o, base, '?firmware=/fixtures/missing.hex', { device: FAST });
    await missing.waitForFunction(() => /could not be fetched \(the server answered 404/.test(document.getElementById('file-status').textContent));
  },

  // The page's policy: nothing runs or loads but the page's own files.
  async 'csp'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: FAST });
    const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
    assert.match(policy, /default-src 'none'/);
    assert.doesNotMatch(policy, /'unsafe-inline'|'unsafe-eval'|\*|https?:/);
    const other = base.replace('127.0.0.1', 'insecure.quillmere.test');
    const outcome = await page.evaluate(async (elsewhere) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);
      let fetched = 'fetched';
      try { await fetch(elsewhere + '/fixtures/good.hex'); } catch (err) { fetched = 'refused'; }
      const img = new Image();
      await new Promise((resolve) => { img.onerror = resolve; img.onload = resolve; img.src = elsewhere + '/x.png'; });
      await new Promise((r) => setTimeout(r, 100));
      return { inline: !!window.__inlineRan, fetched, violations };
    }, other);
    assert.deepEqual({ inline: outcome.inline, fetched: outcome.fetched }, { inline: false, fetched: 'refused' });
    for (const d of ['script-src-elem', 'connect-src', 'img-src']) assert.ok(outcome.violations.some((v) => v.startsWith(d.split('-elem')[0])), d);
    // And the page itself works under it: a whole update.
    await connect(page);
    await chooseFile(page, fx.good);
    await click(page, 'update');
    await idle(page);
    assert.equal((await stats(page)).counts.resets, 1);
    assert.deepEqual(page.errors.filter((e) => !/Content Security Policy|insecure\.quillmere\.test|ERR_/.test(e)), []);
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
    assert.match((await steps(page)).join('\n'), /\ncancelled$/);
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

  // Firmware of real sizes: a 512 KiB and a 16 MiB device, each updated from
  // a file that fills it (1.4 and 40 MB of text: loads of that size hash
  // on the calling thread in the browser), memory checked byte by byte.
  async 'sizes'(browser, base) {
    for (const bytes of [512 * 1024, 16 * 1024 * 1024]) {
      const d = filledDevice(fx.dir, bytes);
      const page = await openPage(browser, o, base, '', { device: { ...FAST, regions: d.regions } });
      await connect(page);
      await chooseFile(page, d.file);
      assert.match(await text(page, '#file-findings'), new RegExp(bytes.toLocaleString('en') + ' bytes of the file are for this device'));
      const started = Date.now();
      await click(page, 'update');
      await idle(page, 600000);
      const s = await stats(page);
      console.log((bytes / 1024) + ' KiB: updated in ' + ((Date.now() - started) / 1000).toFixed(1) + ' s, ' + s.reports + ' reports');
      assert.equal(s.counts.erases, 1);
      assert.equal(s.counts.resets, 1, (await steps(page)).slice(-3).join(' | '));
      assert.match((await state(page)).state, /update is done/);
      assert.deepEqual(await page.evaluate((n, p) => window.__qmStandIn.mismatches(0x800, n, p), bytes, PATTERN), { count: 0, first: -1 });
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  },

  // Out of memory is a result, never an abort: a file the page cannot hold
  // and a device whose memory the page cannot hold each get the library's
  // sentence, and the page goes on working.
  async 'no-memory'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: FAST });
    await connect(page);
    // The browser fails to read a file into the page for lack of memory (as
    // Chromium does with "Array buffer allocation failed").
    await page.evaluate(() => {
      const read = Blob.prototype.arrayBuffer;
      Blob.prototype.arrayBuffer = function () {
        return this.name === 'huge.hex' ? Promise.reject(new RangeError('Array buffer allocation failed')) : read.call(this);
      };
    });
    const huge = path.join(fx.dir, 'huge.hex');
    fs.copyFileSync(fx.good, huge);
    await chooseFile(page, huge);
    assert.match(await text(page, '#file-findings'), /^Refused: the HEX file huge\.hex could not be read to its end: out of memory/);
    assert.equal(await page.$eval('#update', (b) => b.disabled), true);
    await shot(page, 'web-1280-no-memory.png', 1280);
    // Still usable: another file, and the update.
    await chooseFile(page, fx.good);
    await page.waitForFunction(() => /ready to update/.test(document.getElementById('file-findings').textContent));
    await click(page, 'update');
    await idle(page);
    assert.equal((await stats(page)).counts.resets, 1);
    assert.deepEqual(page.errors, []);

    // A device that says its memory is 3 GiB: more than the page's 2 GiB.
    const big = await openPage(browser, o, base, '', { device: { ...FAST, regions: [[1, 0x400, 0x60000000], [3, 0xF80000, 0xC]] } });
    await connect(big);
    assert.match(await text(big, '#device-status'), /^The device could not be reached: no memory could be set aside for the device's memory region/);
    assert.match(await text(big, '#device-status'), /nothing was erased/);
    assert.equal(await big.$eval('#map-box', (e) => e.hidden), true);
    assert.equal((await stats(big)).byCommand[CMD_ERASE] || 0, 0);
    // The engine still answers, and the page still connects.
    assert.equal(await big.$eval('#connect', (b) => b.disabled), false);
    await connect(big);
    assert.match(await text(big, '#device-status'), /no memory could be set aside/);
    assert.deepEqual(big.errors, []);
  },

  // Reset is offered only where it is safe: not while the device holds no
  // firmware, part of one, or memory that differs from the file, nor after
  // a reconnect to a device left so; a forced click sends nothing.
  async 'reset-offers'(browser, base) {
    const table = [
      ['erased', { device: { ...FAST, busyAfterEraseMs: 5000 } }, () => (window.__qmStandIn.stats.byCommand[4] || 0) >= 1,
        /erased and holds no firmware/],
      ['partly-programmed', { device: { reportIntervalUs: 300, answerLatencyUs: 300 } },
        () => (window.__qmStandIn.stats.byCommand[5] || 0) > 30, /only partly programmed/],
      ['verify-failed', { device: FAST, loseByteAtVerify: [0x1000, 0x77] }, null, /holding memory that differs from the file/],
    ];
    for (const [wanted, config, cancelWhen, note] of table) {
      const page = await openPage(browser, o, base, '', config);
      await connect(page);
      await chooseFile(page, fx.good);
      assert.equal((await resetOffer(page)).disabled, false, 'offered on an untouched device');
      await click(page, 'update');
      if (cancelWhen) {
        await page.waitForFunction(cancelWhen, { polling: 10, timeout: 20000 });
        await page.click('#cancel');
      }
      await idle(page);
      assert.equal(await page.$eval('#state-section', (e) => e.dataset.state), wanted);
      const offer = await resetOffer(page);
      assert.equal(offer.disabled, true, wanted + ': ' + JSON.stringify(offer) + ' ' + JSON.stringify(await state(page)));
      assert.match(offer.note, note, wanted);
      assert.match(await text(page, '#advice'), /run the update again/, wanted);
      await forceReset(page);
      assert.equal((await stats(page)).byCommand[CMD_RESET] || 0, 0, wanted + ': no reset sent');
      // Connected again (a new session, nothing done in it yet): still not offered.
      await connect(page);
      const again = await resetOffer(page);
      assert.equal(again.disabled, true, wanted + ' after connecting again');
      assert.match(again.note, /when it was last connected/);
      const told = await state(page);
      assert.match(told.state, /^Nothing was changed since the device was connected, but before that it was left /, wanted);
      assert.match(told.advice, /run the update .*Do not reset it\./, wanted);
      await expectNoSeriousAxe(page, 'reset withheld (' + wanted + ')');
      if (wanted === 'partly-programmed') await shot(page, 'web-360-reset-withheld.png', 360);
      await page.close();
    }
  },

  // While the device is written the page says not to unplug it or close the
  // page, and the browser asks before the page is closed; when the update
  // ends the notice goes, the focus is on the result, and closing asks nothing.
  async 'writing'(browser, base) {
    const page = await openPage(browser, o, base, '', { device: { reportIntervalUs: 1000, answerLatencyUs: 1000 } });
    await connect(page);
    await chooseFile(page, fx.good);
    assert.equal(await page.$eval('#writing', (e) => e.hidden), true);
    await click(page, 'update');
    await page.waitForFunction(() => (window.__qmStandIn.stats.byCommand[5] || 0) > 5, { polling: 10, timeout: 20000 });
    assert.equal(await page.$eval('#writing', (e) => e.hidden), false);
    assert.match(await text(page, '#writing'), /do not unplug it and do not\s+close this page/);
    // The state box tells what is under way, not what was before it.
    assert.match((await state(page)).state, /^The device is being updated/);
    await expectNoSeriousAxe(page, 'while writing');
    await shot(page, 'web-1280-writing.png', 1280);
    const asked = await page.evaluate(() => {
      const e = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(asked, true, 'the browser asks before the page is closed');
    await idle(page);
    assert.equal(await page.$eval('#writing', (e) => e.hidden), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'state-box');
    const after = await page.evaluate(() => {
      const e = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(after, false, 'nothing asked once the update ended');
    // The browser's own question, on a real close while writing.
    const second = await openPage(browser, o, base, '', { device: { reportIntervalUs: 1000, answerLatencyUs: 1000 } });
    await connect(second);
    await chooseFile(second, fx.good);
    await click(second, 'update');
    await second.waitForFunction(() => (window.__qmStandIn.stats.byCommand[5] || 0) > 5, { polling: 10, timeout: 20000 });
    const dialog = new Promise((resolve) => second.once('dialog', async (d) => { const t = d.type(); await d.dismiss(); resolve(t); }));
    await second.close({ runBeforeUnload: true });
    assert.equal(await dialog, 'beforeunload');
    assert.equal(second.isClosed(), false, 'the page stays when the user says so');
    await idle(second);
    assert.equal((await stats(second)).counts.resets, 1);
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
    // The driver turns on its interception of the chooser asynchronously: a
    // key pressed before that is done opens a chooser nobody sees (seen under
    // load), so the key waits until the interception had its turn.
    const chooserOpened = page.waitForFileChooser();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    await page.keyboard.press('Space');
    const chooser = await chooserOpened;
    await chooser.accept([fx.good]);
    await page.waitForFunction(() => /ready to update/.test(document.getElementById('file-findings').textContent));
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'update');
    await page.keyboard.press('Enter');
    await idle(page);
    assert.equal((await stats(page)).counts.resets, 1);
    assert.match((await state(page)).state, /update is done/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'state-box', 'the result has the focus');
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'BODY', 'Tab goes on from the result');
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
      for (const page of opened.splice(0)) await expectPlainWords(page, 'in ' + name);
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
