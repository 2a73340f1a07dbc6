// What the browser tests share: a static server for the page (site/), the
// stand-in's assets (/test/) and the fixtures (/fixtures/); Debian's chromium,
// headless, driven by puppeteer-core (no browser is downloaded); and a page
// with navigator.hid replaced by the stand-in before any script of the page runs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch (err) {
  console.error('puppeteer-core is missing: run "npm ci" in tests/web (scripts/install-deps.sh does it)');
  process.exit(1);
}

export function options(argv = process.argv.slice(2)) {
  const o = { cases: [] };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--case') o.cases.push(argv[++i]);
    else if (a === '--site') o.site = argv[++i];
    else if (a === '--assets') o.assets = argv[++i];
    else if (a === '--out') o.out = argv[++i];
    else if (a === '--cli') o.cli = argv[++i];
    else throw new Error('unknown argument ' + a);
  }
  for (const k of ['site', 'assets', 'out']) if (!o[k]) throw new Error('--' + k + ' is needed');
  fs.mkdirSync(o.out, { recursive: true });
  return o;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm', '.hex': 'text/plain; charset=utf-8', '.png': 'image/png' };

// Serves `roots` ({'/': dir, '/test/': dir, ...}) on 127.0.0.1; returns {url, close}.
export async function serve(roots) {
  const prefixes = Object.keys(roots).sort((a, b) => b.length - a.length);
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    const prefix = prefixes.find((p) => url.pathname.startsWith(p));
    const rel = decodeURIComponent(url.pathname.slice(prefix.length)) || 'index.html';
    const file = path.join(path.resolve(roots[prefix]), rel);
    if (!file.startsWith(path.resolve(roots[prefix])) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: 'http://127.0.0.1:' + server.address().port, requests, close: () => new Promise((r) => server.close(r)) };
}

function findChromium() {
  if (process.env.QM_CHROMIUM) return process.env.QM_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  throw new Error('no chromium on PATH (set QM_CHROMIUM to its path)');
}

export async function launch(out) {
  const userDataDir = fs.mkdtempSync(path.join(out, 'chromium-profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-background-timer-throttling',
    '--disable-renderer-backgrounding', '--user-data-dir=' + userDataDir,
    // A name that is not localhost, for a page outside a secure context.
    '--host-resolver-rules=MAP insecure.quillmere.test 127.0.0.1'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // A call into the page may last as long as a whole update of a large device
  // (the benchmark's 16 MiB one: ten minutes); ctest bounds every case.
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args, userDataDir,
    protocolTimeout: 3600000 });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

const standInSource = (assets) => fs.readFileSync(path.join(assets, 'webhid-standin.js'), 'utf8');

// A page with the stand-in configured by `config`, at `url`, the engine loaded.
export async function openPage(browser, o, base, query = '', config = {}, width = 1280) {
  const page = await browser.newPage();
  await page.setViewport({ width, height: 900 });
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  await page.evaluateOnNewDocument((c) => { window.__qmStandInConfig = c; }, config);
  await page.evaluateOnNewDocument(standInSource(o.assets));
  await page.goto(base + '/' + query, { waitUntil: 'load' });
  if (!config.noWebHid && !config.notReady) await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
  page.errors = errors;
  opened.push(page);
  return page;
}

// Every page opened so far (the runner checks what they say after each case).
export const opened = [];

export const FAST = { reportIntervalUs: 0, answerLatencyUs: 0 };
export const USB_FULL_SPEED = { reportIntervalUs: 1000, answerLatencyUs: 1000 };

export async function text(page, selector) { return page.$eval(selector, (e) => e.textContent); }

// Waits until the page is idle again (no operation under way).
export async function idle(page, timeout = 60000) {
  await page.waitForFunction(() => document.getElementById('cancel').disabled, { timeout, polling: 50 });
}

export async function click(page, id) {
  await page.waitForFunction((i) => !document.getElementById(i).disabled, { timeout: 20000 }, id);
  await page.click('#' + id);
}

export async function connect(page) {
  await click(page, 'connect');
  await page.waitForFunction(() => document.getElementById('device-status').textContent.startsWith('Connected') ||
    document.getElementById('device-status').textContent.includes('could not'), { timeout: 20000 });
  await idle(page);
}

export async function chooseFile(page, file) {
  const input = await page.$('#file');
  await input.uploadFile(file);
  await page.waitForFunction(() => document.querySelectorAll('#file-findings li').length > 0, { timeout: 20000 });
}

export async function stats(page) { return page.evaluate(() => ({ ...window.__qmStandIn.stats, counts: window.__qmStandIn.counts() })); }

// Each fixture is written under a name of this process's and renamed into
// place: ctest runs cases at once, and each makes the fixtures again, so that
// no case ever reads one that another is writing.
function writeInPlace(file, write) {
  const part = file + '.' + process.pid + '.part';
  write(part);
  fs.renameSync(part, file);
  return file;
}

// Fixtures made by srec_cat (a tool from outside the project).
export function fixtures(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const make = (name, args) => writeInPlace(path.join(dir, name),
    (part) => execFileSync('srec_cat', [...args, '-o', part, '-intel', '-output_block_size', '16']));
  const files = {
    dir,
    // Program memory 0x800..0x4800 (two bytes per address: every fourth byte
    // is one the device does not store, 0 here) and the configuration words.
    good: make('good.hex', ['-generate', '0x800', '0x4800', '-repeat-data', '0x12', '0x34', '0x56', '0x00', '0x9A', '0xBC', '0x5E', '0x00',
      '-generate', '0x1F00000', '0x1F00018', '-repeat-data', '0xFF', '0x3F']),
    // Nothing inside the device's memory.
    outside: make('outside.hex', ['-generate', '0x100000', '0x100100', '-constant', '0x55']),
    // Some of it inside, 16 bytes outside.
    partly: make('partly.hex', ['-generate', '0x800', '0x900', '-constant', '0x11', '-generate', '0x100000', '0x100010', '-constant', '0x55']),
  };
  // A record whose checksum is wrong (line 3), and a download cut short
  // before its end-of-file record.
  const good = fs.readFileSync(files.good, 'utf8').split('\n');
  const broken = [...good];
  broken[2] = broken[2].slice(0, -2) + (broken[2].endsWith('00') ? '01' : '00');
  files.badChecksum = writeInPlace(path.join(dir, 'bad-checksum.hex'), (part) => fs.writeFileSync(part, broken.join('\n')));
  files.cut = writeInPlace(path.join(dir, 'cut.hex'), (part) => fs.writeFileSync(part, good.slice(0, 100).join('\n') + '\n'));
  return files;
}

export const PATTERN = [0x12, 0x34, 0x56, 0x00, 0x9A, 0xBC, 0x5E, 0x00];

// A device of `bytes` bytes of program memory from byte address 0x800 (two
// bytes per address) and a file that fills it with PATTERN, in records of
// 32 bytes (made once per size; srec_cat).
export function filledDevice(dir, bytes) {
  const file = path.join(dir, 'fill-' + bytes + '.hex');
  if (!fs.existsSync(file)) {
    const end = '0x' + (0x800 + bytes).toString(16);
    writeInPlace(file, (part) => execFileSync('srec_cat', ['-generate', '0x800', end, '-repeat-data',
      ...PATTERN.map((b) => '0x' + b.toString(16)), '-o', part, '-intel', '-output_block_size', '32']));
  }
  return { file, regions: [[1, 0x400, bytes / 2], [3, 0xF80000, 0xC]] };
}

// The good fixture's bytes at a byte address of program memory.
export function goodByte(address) {
  return PATTERN[(address - 0x800) % 8];
}

// axe-core, run in the page: the violations of impact serious or critical.
export async function axe(page) {
  const source = fs.readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
  // Evaluated by the driver rather than as a script of the page, which the
  // page's policy forbids (no inline scripts).
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(source);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return { all: result, serious: result.filter((v) => v.impact === 'serious' || v.impact === 'critical') };
}

