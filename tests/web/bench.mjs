// Benchmark (run by the suite as a smoke step; it prints figures and fails
// only when an update fails): a whole update at USB full-speed pacing, through
// the page, the engine in WebAssembly and the WebHID stand-in, against the
// command-line host's time on the same simulated device (`quillmere --simulate
// update`, real clock, the same pacing and memory map).
//
// Sizes (QM_WEB_BENCH_SIZES, comma-separated; "example" by default):
//   example  the example firmware (quillmere make-example: 12 KiB of text) on
//            the example device (42 KiB of program memory)
//   512K     a 512 KiB device and a file that fills it (1.2 MB of text)
//   16M      a 16 MiB device and a file that fills it (40 MB of text; about
//            ten minutes a run at full speed, page and CLI each)
// Runs per size: QM_WEB_BENCH_RUNS (3).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { USB_FULL_SPEED, filledDevice, fixtures, idle, launch, openPage, options, serve, stats } from './lib.mjs';

const o = options();
const runs = Number(process.env.QM_WEB_BENCH_RUNS || 3);
const sizes = (process.env.QM_WEB_BENCH_SIZES || 'example').split(',').filter(Boolean);
const fx = fixtures(path.join(o.out, 'fixtures'));
const haveCli = o.cli && fs.existsSync(o.cli);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const min = (xs) => Math.min(...xs);
// Each run's figures, their median and their best (the machine is shared:
// the best run is the one least disturbed by others).
const figures = (xs) => xs.map((t) => t.toFixed(3)).join(' ') + ' s, median ' + median(xs).toFixed(3) + ' s, best ' + min(xs).toFixed(3) + ' s';

// The firmware file and the device for one size.
function workload(size) {
  if (size === 'example') {
    if (!haveCli) return { file: fx.good, regions: null, what: 'the srec_cat fixture (no CLI built)' };
    const file = path.join(fx.dir, 'example.hex');
    execFileSync(o.cli, ['make-example', '--force', file], { stdio: 'ignore' });
    return { file, regions: null, what: 'quillmere make-example on the example device' };
  }
  const bytes = { '512K': 512 * 1024, '16M': 16 * 1024 * 1024 }[size];
  if (!bytes) throw new Error('no size ' + size + ' (example, 512K, 16M)');
  const d = filledDevice(fx.dir, bytes);
  return { ...d, what: 'a ' + size + ' device, filled' };
}

function cliSeconds(w, extra = []) {
  const regions = (w.regions || []).flatMap((r) => ['--region', r.map((n) => '0x' + n.toString(16)).join(':')]);
  const started = process.hrtime.bigint();
  execFileSync(o.cli, ['--simulate', ...regions, 'update', ...extra, w.file], { stdio: 'ignore' });
  return Number(process.hrtime.bigint() - started) / 1e9;
}

async function pageSeconds(browser, server, w) {
  const device = { ...USB_FULL_SPEED, ...(w.regions ? { regions: w.regions } : {}) };
  const page = await openPage(browser, o, server.url, '?firmware=' + encodeURIComponent('/fixtures/' + path.basename(w.file)), { device });
  await page.waitForFunction(() => /on this site\)$/.test(document.getElementById('file-status').textContent), { timeout: 120000 });
  // What a user does, timed in the page without the driver's round trips:
  // Connect, and Update as soon as it is offered, until the update's end.
  const whole = await page.evaluate(() => new Promise((resolve) => {
    const $ = (id) => document.getElementById(id);
    const started = performance.now();
    let clicked = false;
    const watch = new MutationObserver(() => {
      if (!clicked && !$('update').disabled) {
        clicked = true;
        $('update').click();
      } else if (clicked && $('cancel').disabled && /done|failed/.test($('progress-label').textContent)) {
        watch.disconnect();
        resolve((performance.now() - started) / 1000);
      }
    });
    watch.observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
    $('connect').click();
  }));
  await idle(page);
  const s = await stats(page);
  assert.equal(s.counts.resets, 1, 'the update ran to its end');
  // The page's own figure: from its click handler to the engine's answer.
  const own = Number(await page.$eval('#progress', (p) => p.dataset.seconds));
  await page.close();
  return { whole, own, reports: s.reports };
}

const server = await serve({ '/': o.site, '/test/': o.assets, '/fixtures/': fx.dir });
const browser = await launch(o.out);
try {
  for (const size of sizes) {
    const w = workload(size);
    const web = [], webUpdate = [];
    let reports = 0;
    for (let i = 0; i < runs; ++i) {
      const r = await pageSeconds(browser, server, w);
      web.push(r.whole);
      webUpdate.push(r.own);
      reports = r.reports;
    }
    console.log('== ' + size + ': ' + path.basename(w.file) + ', ' + w.what + '; ' + reports + ' reports to the device');
    console.log('page, connect + check + update:    ' + figures(web));
    console.log('page, update alone (its own clock): ' + figures(webUpdate));
    if (!haveCli) {
      console.log('CLI not built (cmake --build --preset native --target quillmere): no comparison');
      continue;
    }
    const cli = [], bare = [];
    for (let i = 0; i < runs; ++i) cli.push(cliSeconds(w));
    // The CLI also reads the configuration regions before the erase to show
    // the values the file changes; --skip-config leaves that read out (and
    // the configuration packet), which the page does not leave out.
    for (let i = 0; i < runs; ++i) bare.push(cliSeconds(w, ['--skip-config']));
    console.log('CLI, quillmere --simulate update:   ' + figures(cli));
    console.log('CLI, --skip-config:                 ' + figures(bare));
    for (const [what, ref] of [['CLI', cli], ['CLI --skip-config', bare]])
      console.log('ratio page/' + what + ', medians (best): ' + (median(web) / median(ref)).toFixed(3) + ' (' +
        (min(web) / min(ref)).toFixed(3) + ') connect + check + update, ' + (median(webUpdate) / median(ref)).toFixed(3) +
        ' (' + (min(webUpdate) / min(ref)).toFixed(3) + ') update alone; target at most 1.1');
  }
} finally {
  await browser.close();
  await server.close();
}
