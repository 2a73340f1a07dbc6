// A stand-in for navigator.hid, put in place at page start by the browser
// tests (evaluateOnNewDocument). It implements the WebHID calls the page uses
// (requestDevice, getDevices, HIDDevice.open/close/sendReport, inputreport and
// disconnect events) and forwards every report to the project's simulated
// bootloader (src/sim, compiled to test-assets/sim-device.wasm), with the
// device's own pacing in real time: a report is taken by the device at its
// next free slot, and each answer is sent when the device has it ready.
//
// The test sets window.__qmStandInConfig before this script runs:
//   device: {family, packet, regions: [[type, address, size], ...],
//            reportIntervalUs, answerLatencyUs, busyAfterEraseMs}
//   noWebHid: true          the browser has no WebHID at all
//   chooserCancels: true    the user closes the chooser without a device
//   unplugAtProgram: N      the device is pulled out as the Nth program packet arrives
//   stopAnsweringAtRead: N  the device answers nothing from the Nth read request on
//   loseByteAtVerify: [byteAddress, value]  the device's memory holds `value` there
//                           from the first read request after programming on
//   memory: [[byteAddress, [bytes...]], ...]   the device's memory before the test
//   keepTimes: true         stats.times: [command, sent ms, taken ms] of every report (profiling)
// and reads window.__qmStandIn for what happened.
(function () {
  const config = window.__qmStandInConfig || {};
  if (config.noWebHid) {
    delete Navigator.prototype.hid;
    return;
  }
  const CMD_QUERY = 0x02, CMD_PROGRAM = 0x05, CMD_READ_DATA = 0x07, CMD_RESET = 0x08;
  const base = config.assets || '/test/';
  const nowUs = () => performance.now() * 1000;

  // --- A timer for microsecond times, without the clamping of nested timers ---------------
  const due = [];  // {t, fn}, by time
  const port = new MessageChannel();
  let armed = false;
  function pump() {
    armed = false;
    while (due.length && due[0].t <= nowUs()) due.shift().fn();
    arm();
  }
  port.port1.onmessage = pump;
  function arm() {
    if (armed || !due.length) return;
    armed = true;
    const waitMs = (due[0].t - nowUs()) / 1000;
    if (waitMs > 8) setTimeout(pump, waitMs - 5); else port.port2.postMessage(0);
  }
  function at(t, fn) {
    let i = due.length;
    while (i > 0 && due[i - 1].t > t) --i;
    due.splice(i, 0, { t, fn });
    arm();
  }

  // --- The simulated device -----------------------------------------------------------------
  let sim = null;
  const stats = { reports: 0, byCommand: {}, answers: 0, unplugged: false, disconnects: 0, firstReportUs: 0, lastAnswerUs: 0 };
  let answersOwed = 0;      // answers the model produced so far (one per query and read request)
  let readRequests = 0;
  let programPackets = 0;
  let busyUntil = 0;
  let answerTimer = Infinity;
  let report = 0, answer = 0;  // 65-byte buffers in the module's memory

  // Loaded once the document is there (a script element needs one), so that
  // the device is ready before the page asks for it, as a plugged-in device
  // is: the time it takes to load is the stand-in's, not the page's.
  let simLoading = null;
  function loadSim() {
    if (!simLoading) simLoading = startSim();
    return simLoading;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => loadSim().catch(() => {}));
  else loadSim().catch(() => {});

  async function startSim() {
    if (sim) return sim;
    // A script of the page's own site, as the page's policy allows (no eval).
    if (typeof window.QuillmereSimDevice !== 'function') {
      await new Promise((resolve, reject) => {
        const script = document.createElement('script');
        script.src = base + 'sim-device.js';
        script.onload = resolve;
        script.onerror = () => reject(new Error('the simulated device could not be loaded'));
        document.head.appendChild(script);
      });
    }
    const m = await window.QuillmereSimDevice({ locateFile: (f) => base + f });
    const d = Object.assign({ family: 2, packet: 56, regions: [[1, 0x400, 0x5400], [3, 0xF80000, 0xC]],
      reportIntervalUs: 1000, answerLatencyUs: 1000, busyAfterEraseMs: 0 }, config.device || {});
    const flat = m._malloc(4 * 3 * d.regions.length);
    d.regions.forEach((r, i) => { for (let k = 0; k < 3; ++k) m.HEAPU32[(flat >> 2) + 3 * i + k] = r[k]; });
    m._sd_create(d.family, d.packet, flat, d.regions.length, d.reportIntervalUs, d.answerLatencyUs, d.busyAfterEraseMs * 1000);
    m._free(flat);
    d.interval = d.reportIntervalUs;
    for (const [address, bytes] of config.memory || []) bytes.forEach((b, i) => m._sd_write_byte(address + i, b));
    report = m._malloc(65);
    answer = m._malloc(65);
    sim = { m, d };
    return sim;
  }

  // --- HIDDevice ------------------------------------------------------------------------------
  class StandInDevice extends EventTarget {
    constructor() {
      super();
      this.vendorId = 0x04d8;
      this.productId = 0x003c;
      this.productName = 'Quillmere bootloader (simulated)';
      this.collections = [];
      this.opened = false;
      this.oninputreport = null;
    }
    async open() {
      if (stats.unplugged) throw new DOMException('The device was disconnected.', 'NotFoundError');
      this.opened = true;
    }
    async close() { this.opened = false; }
    async forget() { this.opened = false; }
    sendReport(reportId, data) {
      if (stats.unplugged) return Promise.reject(new DOMException('The device was disconnected.', 'NotFoundError'));
      if (!this.opened) return Promise.reject(new DOMException('The device must be opened first.', 'InvalidStateError'));
      const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      if (bytes.length !== 64) return Promise.reject(new TypeError('a report of ' + bytes.length + ' bytes'));
      const { m, d } = sim;
      const now = nowUs();
      const accepted = m._sd_ready_for_write(Math.max(now, busyUntil));
      busyUntil = accepted + d.interval;
      m.HEAPU8[report] = reportId;
      m.HEAPU8.set(bytes, report + 1);
      const command = bytes[0];
      stats.reports += 1;
      if (config.keepTimes) (stats.times || (stats.times = [])).push([command, now / 1000, accepted / 1000]);
      if (!stats.firstReportUs) stats.firstReportUs = now;
      stats.byCommand[command] = (stats.byCommand[command] || 0) + 1;
      if (command === CMD_READ_DATA) {
        readRequests += 1;
        if (config.loseByteAtVerify && programPackets > 0 && !stats.byteLost) {
          m._sd_write_byte(config.loseByteAtVerify[0], config.loseByteAtVerify[1]);
          stats.byteLost = true;
        }
        if (config.stopAnsweringAtRead && readRequests === config.stopAnsweringAtRead) m._sd_answer_limit(answersOwed);
      }
      if (command === CMD_QUERY || command === CMD_READ_DATA) answersOwed += 1;
      m._sd_deliver(report, accepted);
      if (command === CMD_PROGRAM) {
        programPackets += 1;
        if (config.unplugAtProgram && programPackets === config.unplugAtProgram) {
          unplug();
          return Promise.reject(new DOMException('The device was disconnected.', 'NetworkError'));
        }
      }
      scheduleAnswers();
      const done = busyUntil;
      // A real bootloader leaves its bootloader at a reset and is gone from the bus.
      if (command === CMD_RESET) at(done + 5000, unplug);
      return new Promise((resolve) => at(done, resolve));
    }
    sendFeatureReport() { return Promise.reject(new DOMException('not supported', 'NotSupportedError')); }
    receiveFeatureReport() { return Promise.reject(new DOMException('not supported', 'NotSupportedError')); }
  }

  const device = new StandInDevice();

  function scheduleAnswers() {
    const next = sim.m._sd_next_answer();
    if (next < 0 || next >= answerTimer) return;
    answerTimer = next;
    at(next, sendAnswers);
  }

  function sendAnswers() {
    answerTimer = Infinity;
    const { m } = sim;
    while (!stats.unplugged && m._sd_take(answer, nowUs())) {
      const bytes = m.HEAPU8.slice(answer + 1, answer + 65);
      stats.answers += 1;
      stats.lastAnswerUs = nowUs();
      if (!device.opened) continue;  // nobody is listening: the report is lost, as on a real system
      const event = new Event('inputreport');
      Object.defineProperties(event, {
        device: { value: device }, reportId: { value: m.HEAPU8[answer] }, data: { value: new DataView(bytes.buffer) },
      });
      device.dispatchEvent(event);
      if (typeof device.oninputreport === 'function') device.oninputreport(event);
    }
    if (!stats.unplugged) scheduleAnswers();
  }

  function unplug() {
    if (stats.unplugged) return;
    stats.unplugged = true;
    stats.disconnects += 1;
    device.opened = false;
    const event = new Event('disconnect');
    Object.defineProperty(event, 'device', { value: device });
    hid.dispatchEvent(event);
  }

  // --- navigator.hid -----------------------------------------------------------------------
  class StandInHid extends EventTarget {
    async requestDevice(options) {
      const filters = (options && options.filters) || [];
      await loadSim();
      stats.requestFilters = filters;
      if (config.chooserCancels) return [];
      const fits = filters.some((f) => (f.vendorId === undefined || f.vendorId === device.vendorId) &&
        (f.productId === undefined || f.productId === device.productId));
      if (!fits || stats.unplugged) return [];
      granted = true;
      return [device];
    }
    async getDevices() { return granted && !stats.unplugged ? [device] : []; }
  }
  let granted = false;
  const hid = new StandInHid();
  Object.defineProperty(Navigator.prototype, 'hid', { get: () => hid, configurable: true });

  // For the tests: what happened, and the device's memory.
  window.__qmStandIn = {
    stats,
    unplug,
    readBytes(address, count) {
      const out = [];
      for (let i = 0; i < count; ++i) out.push(sim.m._sd_read_byte(address + i));
      return out;
    },
    // Bytes from `address` on (`count` of them) that differ from the
    // repeated `pattern` (pattern[0] at `address`): how many, and the first.
    mismatches(address, count, pattern) {
      let n = 0, first = -1;
      for (let i = 0; i < count; ++i) {
        if (sim.m._sd_read_byte(address + i) !== pattern[i % pattern.length]) {
          if (first < 0) first = address + i;
          ++n;
        }
      }
      return { count: n, first };
    },
    counts() {
      return sim ? { erases: sim.m._sd_erases(), resets: sim.m._sd_resets(), programs: sim.m._sd_programs() } : null;
    },
  };
})();
