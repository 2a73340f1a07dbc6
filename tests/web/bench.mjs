// Benchmark (run by the suite as a smoke step; it prints figures and fails
// only when an update fails): a whole update of the example firmware at USB
// full-speed pacing, through the page, the engine in WebAssembly and the
// WebHID stand-in, against the command-line host's time on the same simulated
// device (`quillmere --simulate update`, real clock, the same pacing).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { USB_FULL_SPEED, click, fixtures, idle, launch, openPage, options, serve, stats } from './lib.mjs';

const o = options();
const runs = Number(process.env.QM_WEB_BENCH_RUNS || 5);
const fx = fixtures(path.join(o.out, 'fixtures'));
const haveCli = o.cli && fs.existsSync(o.cli);
let example = fx.good;
if (haveCli) {
  example = path.join(fx.dir, 'example.hex');
  execFileSync(o.cli, ['make-example', '--force', example], { stdio: 'ignore' });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const min = (xs) => Math.min(...xs);
// Each run's figures, their median and their best (the machine is shared:
// the best run is the one least disturbed by others).
const figures = (xs) => xs.map((t) => t.toFixed(3)).join(' ') + ' s, median ' + median(xs).toFixed(3) + ' s, best ' + min(xs).toFixed(3) + ' s';

function cliSeconds(extra = []) {
  const started = process.hrtime.bigint();
  execFileSync(o.cli, ['--simulate', 'update', ...extra, example], { stdio: 'ignore' });
  return Number(process.hrtime.bigint() - started) / 1e9;
}

const server = await serve({ '/': o.site, '/test/': o.assets, '/fixtures/': fx.dir });
const browser = await launch(o.out);
const web = [], webUpdate = [];
try {
  for (let i = 0; i < runs; ++i) {
    const page = await openPage(browser, o, server.url, '?firmware=' + encodeURIComponent('/fixtures/' + path.basename(example)),
      { device: USB_FULL_SPEED });
    await page.waitForFunction(() => /bytes\)$/.test(document.getElementById('file-status').textContent));
    const started = process.hrtime.bigint();
    await click(page, 'connect');
    await page.waitForFunction(() => !document.getElementById('update').disabled, { polling: 'mutation', timeout: 30000 });
    await page.click('#update');
    await page.waitForFunction(() => document.getElementById('cancel').disabled && /done|failed/.test(document.getElementById('progress-label').textContent),
      { polling: 'mutation', timeout: 120000 });
    const ended = process.hrtime.bigint();
    await idle(page);
    const s = await stats(page);
    assert.equal(s.counts.resets, 1, 'the update ran to its end');
    web.push(Number(ended - started) / 1e9);
    // The page's own figure: from its click handler to the engine's answer.
    webUpdate.push(Number(await page.$eval('#progress', (p) => p.dataset.seconds)));
    if (i === 0) console.log('reports to the device: ' + s.reports + ', answers: ' + s.answers);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}

console.log('firmware: ' + path.basename(example) + (haveCli ? ' (quillmere make-example)' : ' (no CLI built: the srec_cat fixture)'));
console.log('page, connect + check + update:    ' + figures(web));
console.log('page, update alone (its own clock): ' + figures(webUpdate));
if (haveCli) {
  const cli = [];
  for (let i = 0; i < runs; ++i) cli.push(cliSeconds());
  console.log('CLI, quillmere --simulate update:   ' + figures(cli));
  // The CLI also reads the whole memory back before the erase to show the
  // configuration values the file changes; --skip-config leaves that read
  // out (and the one configuration packet), which the page does not do.
  const bare = [];
  for (let i = 0; i < runs; ++i) bare.push(cliSeconds(['--skip-config']));
  console.log('CLI, --skip-config:                 ' + figures(bare));
  for (const [what, ref] of [['CLI', cli], ['CLI --skip-config', bare]])
    console.log('ratio page/' + what + ', medians (best): ' + (median(web) / median(ref)).toFixed(3) + ' (' +
      (min(web) / min(ref)).toFixed(3) + ') connect + check + update, ' + (median(webUpdate) / median(ref)).toFixed(3) +
      ' (' + (min(webUpdate) / min(ref)).toFixed(3) + ') update alone; target at most 1.1');
} else {
  console.log('CLI not built (cmake --build --preset native --target quillmere): no comparison');
}
