// The page: it asks the browser for the device, hands it to the engine, and
// shows what the engine answers. Every decision about the device and the file
// (the protocol, the HEX loader, the checks, the messages) is the engine's,
// compiled from the updater's C++ sources (quillmere-engine.wasm).
'use strict';

(function () {
  const VENDOR_ID = 0x04d8;
  const PRODUCT_ID = 0x003c;
  const $ = (id) => document.getElementById(id);

  const ui = {
    connect: $('connect'), deviceStatus: $('device-status'), mapBox: $('map-box'), mapBody: document.querySelector('#map tbody'),
    mapNote: $('map-note'), file: $('file'), drop: $('drop'), fileStatus: $('file-status'), findings: $('file-findings'),
    update: $('update'), verify: $('verify'), readBack: $('read-back'), reset: $('reset'), cancel: $('cancel'),
    progress: $('progress'), progressLabel: $('progress-label'), steps: $('steps'), state: $('state'), advice: $('advice'),
    stateBox: $('state-box'), writing: $('writing'), resetNote: $('reset-note'),
  };

  const STAGES = ['Asking the device for its memory map', 'Erasing', 'Waiting for the device', 'Programming',
    'Verifying', 'Reading', 'Resetting'];

  let engine = null;
  let connected = false;
  let busy = false;
  let writing = false;     // an update under way: the device's memory is being changed
  let firmware = null;     // {name, where}: the file, by its own name in the engine's working folder
  let check = null;        // the engine's check of the file against the device
  let deviceState = 'untouched';  // the engine's state of the device, from its last answer
  // A state in which a reset would start firmware that is not whole, from
  // this connection or, since a replugged device is a new connection with
  // nothing done yet, from the one before it. An update or verify that
  // succeeds clears it.
  let unsafeLeft = null;
  // States in which the device's memory is not the firmware: a reset there
  // would leave the bootloader for firmware that is missing or incomplete.
  const NO_RESET = new Set(['erased', 'partly-programmed', 'verify-failed']);
  // Statuses of a device that went silent (nothing arrived, or nothing could
  // be sent): only a replug brings it back.
  const SILENT = new Set([6, 7, 8, 9, 17, 23]);
  const CANCELLED = 15;

  function text(el, value) { el.textContent = value; }

  function addStep(line, kind) {
    const li = document.createElement('li');
    li.textContent = line;
    if (kind) li.className = kind;
    ui.steps.appendChild(li);
    while (ui.steps.children.length > 200) ui.steps.removeChild(ui.steps.firstChild);
    ui.steps.scrollTop = ui.steps.scrollHeight;
  }

  // What the state means and what to do, for each state the engine tells.
  const ADVICE = {
    'untouched': ['Nothing on the device was changed.', ''],
    'erased': ['The device was erased and holds no firmware now.',
      'It stays in its bootloader: run the update again. If it was unplugged, plug it back in, connect again and update.'],
    'partly-programmed': ['The device was only partly programmed: its firmware is incomplete and will not run.',
      'It stays in its bootloader: run the update again (it starts with an erase). If it was unplugged, plug it back in, connect again and update. Do not reset it.'],
    'programmed': ['The firmware was written but not verified.', 'Verify it against the file, or run the update again.'],
    'verified': ['The firmware was written and verified.', 'Reset the device to start its new firmware.'],
    'verify-failed': ['The device\'s memory differs from the file.',
      'It stays in its bootloader: run the update again. If it fails again, the device or the file may be at fault.'],
    'reset': ['The update is done: the device left its bootloader and starts its new firmware.', 'You can unplug it.'],
    'unknown': ['The device\'s state is not known.', 'Connect again.'],
  };

  function showState(result, failure) {
    const state = result && result.state ? result.state : 'unknown';
    if (state !== 'unknown') deviceState = state;
    if (NO_RESET.has(state)) unsafeLeft = state;
    let [what, todo] = ADVICE[state] || ADVICE.unknown;
    if (state === 'untouched' && unsafeLeft) {
      // A new connection to a device an earlier one left without whole firmware.
      what = 'Nothing was changed since the device was connected, but before that it was left ' + LEFT[unsafeLeft] + '.';
      todo = 'It stays in its bootloader: run the update (it starts with an erase). Do not reset it.';
    }
    ui.state.textContent = what;
    let advice = todo;
    if (failure) {
      if (SILENT.has(result.status)) {
        advice = 'The device stopped answering. Unplug it, plug it back in (it stays in its bootloader), connect again and ' +
          (state === 'untouched' ? 'try once more.' : 'run the update again.') + (NO_RESET.has(state) ? ' Do not reset it.' : '');
      } else if (state === 'untouched') {
        advice = result.status === CANCELLED
          ? 'The call was cancelled before anything was changed.'
          : 'Check the cable and that the device is in its bootloader, unplug it and plug it back in, connect again and try once more.';
      }
      if (!connected) advice += ' The device is no longer connected.';
    }
    ui.advice.textContent = advice;
    $('state-section').dataset.state = state;
    refresh();
  }

  const LEFT = { 'erased': 'erased and holds no firmware',
    'partly-programmed': 'only partly programmed', 'verify-failed': 'holding memory that differs from the file' };

  // Why a reset is not offered now, or '' when it is.
  function resetWithheld() {
    const left = NO_RESET.has(deviceState) ? deviceState : unsafeLeft;
    if (!left) return '';
    return 'Reset is not offered: the device was ' + LEFT[left] + (NO_RESET.has(deviceState) ? '' : ' when it was last connected') +
      ', and a reset would start that. Update it first.';
  }

  function setBusy(value) {
    busy = value;
    refresh();
  }

  function refresh() {
    const fileOk = !!(firmware && check && check.status === 0);
    ui.connect.disabled = busy || !engine;
    ui.update.disabled = busy || !connected || !fileOk;
    ui.verify.disabled = busy || !connected || !fileOk;
    ui.readBack.disabled = busy || !connected;
    const withheld = connected ? resetWithheld() : '';
    ui.reset.disabled = busy || !connected || withheld !== '';
    text(ui.resetNote, withheld);
    ui.resetNote.hidden = withheld === '';
    ui.cancel.disabled = !busy;
    ui.file.disabled = busy;
  }

  function progressTo(label, fraction) {
    ui.progressLabel.textContent = label;
    ui.progress.value = Math.max(0, Math.min(1, fraction));
  }

  function onProgress(stage, done, total) {
    const name = STAGES[stage] || 'Working';
    const fraction = total > 0 ? done / total : 0;
    progressTo(name + (total > 1 ? ': ' + Math.floor(fraction * 100) + ' %' : ''), fraction);
  }

  // The library's step texts and warnings; its error sentence comes with the
  // call's answer too, and is shown once, from there, with the status.
  function onLog(level, line) {
    if (level === 0) return;
    addStep(line, ['error', 'warning', 'info', 'debug'][level] || '');
  }

  // Calls one engine function; async ones suspend while the device works.
  async function call(name, args, types) {
    const answer = await engine.ccall(name, 'string', types || [], args || [], { async: true });
    return JSON.parse(answer);
  }

  // The file's name as it stands in the engine's working folder: its own,
  // unless it is one no file of a folder can have.
  function fileName(name) {
    const n = String(name || '').replace(/[\/\0]/g, '_');
    return n === '' || n === '.' || n === '..' ? 'firmware.hex' : n;
  }

  // The file's bytes into the engine's working folder under its own name; the
  // engine's file system keeps them as they are (no copy). The file before is
  // removed first.
  function placeFile(name, bytes) {
    dropFile();
    engine.FS.writeFile(name, bytes, { canOwn: true });
  }

  // A file the page could not hold: the engine is given one whose reads fail
  // for lack of memory, so that the user reads the library's own sentence
  // for a file that cannot be read to its end.
  const NO_MEMORY_DEVICE = 0x4000;
  function placeUnreadable(name) {
    dropFile();
    if (!placeUnreadable.registered) {
      engine.FS.registerDevice(NO_MEMORY_DEVICE, {
        open() {}, close() {},
        read() { throw new engine.FS.ErrnoError(48 /* ENOMEM */); },
        write() { throw new engine.FS.ErrnoError(48); },
      });
      placeUnreadable.registered = true;
    }
    engine.FS.mkdev(name, 0o444, NO_MEMORY_DEVICE);
  }

  function dropFile() {
    if (!firmware) return;
    try { engine.FS.unlink(firmware.name); } catch (err) { /* not there */ }
  }

  let operationStarted = 0;

  function finish(label, result, success) {
    const seconds = ((performance.now() - operationStarted) / 1000).toFixed(2);
    ui.progress.dataset.seconds = seconds;
    if (result.status === 0) {
      progressTo(label + ': done in ' + seconds + ' s', 1);
      addStep(success, 'done');
    } else {
      progressTo(label + (result.status === CANCELLED ? ': cancelled' : ': failed'), ui.progress.value);
      addStep(result.error, 'error');
    }
    showState(result, result.status !== 0);
  }

  // --- Device ----------------------------------------------------------------------------
  async function connect() {
    let devices;
    try {
      devices = await navigator.hid.requestDevice({ filters: [{ vendorId: VENDOR_ID, productId: PRODUCT_ID }] });
    } catch (err) {
      text(ui.deviceStatus, 'The browser did not give access to a device: ' + err.message);
      return;
    }
    if (!devices || devices.length === 0) {
      text(ui.deviceStatus, 'No device was chosen. Is it plugged in and in its bootloader?');
      return;
    }
    setBusy(true);
    const index = engine.qmHid.add(devices[0]);
    addStep('Connecting to ' + (devices[0].productName || 'the device'));
    const result = await call('wq_connect', [index], ['number']);
    connected = result.status === 0;
    deviceState = 'untouched';
    if (connected) {
      text(ui.deviceStatus, 'Connected: ' + (devices[0].productName || 'bootloader') + ' (USB ' +
        hex4(devices[0].vendorId) + ':' + hex4(devices[0].productId) + ').');
      showMap(result.map);
      progressTo('Connected', 0);
      showState(result, false);
      if (!unsafeLeft) ui.advice.textContent = firmware ? 'Check the file below, then update.' : 'Choose the firmware file.';
    } else {
      text(ui.deviceStatus, 'The device could not be reached: ' + result.error);
      clearMap();
      showState(result, true);
    }
    setBusy(false);
    await checkFile();
  }

  function hex4(n) { return n.toString(16).padStart(4, '0'); }
  function hexAddress(n) { return '0x' + n.toString(16).toUpperCase().padStart(6, '0'); }

  function clearMap() {
    ui.mapBody.textContent = '';
    text(ui.mapNote, '');
    ui.mapBox.hidden = true;
  }

  // The device is gone from the page (unplugged, or reset out of its
  // bootloader): nothing of it stays on screen as if it were there.
  function forgetDevice(line) {
    connected = false;
    text(ui.deviceStatus, line);
    clearMap();
    if (!busy) engine._wq_close();
    refresh();
  }

  function showMap(map) {
    ui.mapBody.textContent = '';
    map.regions.forEach((r) => {
      const tr = document.createElement('tr');
      const bytes = r.size * map.bytesPerAddress;
      const cells = [r.verified ? 'program memory' : 'configuration, not read back',
        hexAddress(r.address) + ' to ' + hexAddress(r.address + r.size - 1), bytes.toLocaleString('en')];
      for (const c of cells) { const td = document.createElement('td'); td.textContent = c; tr.appendChild(td); }
      ui.mapBody.appendChild(tr);
    });
    text(ui.mapNote, map.bytesPerAddress + ' bytes per address, ' + map.bytesPerPacket + ' bytes per packet.');
    ui.mapBox.hidden = false;
  }

  // --- File --------------------------------------------------------------------------------
  // A file the user chose or the link named: `read` gives its bytes (it may
  // fail: a file larger than the page can hold).
  async function takeFile(shownName, size, where, read) {
    if (busy) return;
    const name = fileName(shownName);
    check = null;
    ui.findings.textContent = '';
    text(ui.fileStatus, 'Reading ' + name + ' ...');
    let bytes = null, failure = null;
    try { bytes = new Uint8Array(await read()); } catch (err) { failure = err; }
    if (!failure || failure.name === 'RangeError') {
      try { if (bytes) placeFile(name, bytes); else placeUnreadable(name); } catch (err) { failure = err; }
    }
    if (failure && failure.name !== 'RangeError') {
      dropFile();
      firmware = null;
      text(ui.fileStatus, 'The browser could not read ' + name + ': ' + failure.message + ' Choose the file again.');
      refresh();
      return;
    }
    firmware = { name, where };
    const length = bytes ? bytes.length : size;
    text(ui.fileStatus, name + ' (' + length.toLocaleString('en') + ' bytes' + (where ? ', ' + where : '') + ')');
    bytes = null;
    await checkFile();
  }

  function finding(line, kind) {
    const li = document.createElement('li');
    li.className = kind;
    li.textContent = (kind === 'refusal' ? 'Refused: ' : kind === 'warning' ? 'Warning: ' : '') + line;
    ui.findings.appendChild(li);
  }

  async function checkFile() {
    refresh();
    if (!firmware || !connected || busy) return;
    const result = await call('wq_check', [firmware.name], ['string']);
    check = result;
    ui.findings.textContent = '';
    const untouched = result.state === 'untouched';
    if (result.status !== 0) {
      finding(result.error, 'refusal');
      finding('Choose another file.', 'note');
      if (untouched && !unsafeLeft) ui.advice.textContent = 'The file was refused; choose another one.';
    } else {
      for (const w of result.warnings) finding(w, 'warning');
      finding(result.report.bytesPlaced.toLocaleString('en') + ' bytes of the file are for this device; ready to update.', 'ok');
      if (untouched && !unsafeLeft) ui.advice.textContent = 'Update the device when you are ready.';
    }
    refresh();
  }

  function decoded(part) {
    try { return decodeURIComponent(part); } catch (err) { return part; }
  }

  // ?firmware=: a file of this page's own site only, so that no link from
  // elsewhere can put its file before the user as this product's.
  async function loadFromUrl(param) {
    let url = null;
    try { url = new URL(param, location.href); } catch (err) { /* refused below */ }
    if (!url || url.origin !== location.origin) {
      text(ui.fileStatus, 'The link names a firmware file ' + (url && url.host ? 'on another site (' + url.host + ')' : 'that is not on this site') +
        '. This page takes firmware only from its own site; choose the file yourself.');
      return;
    }
    const where = 'from ' + decoded(url.pathname) + ' on this site';
    const name = decoded(url.pathname.split('/').pop());
    text(ui.fileStatus, 'Fetching ' + decoded(url.pathname) + ' ...');
    let response;
    try {
      response = await fetch(url.href, { mode: 'same-origin', credentials: 'same-origin' });
      if (!response.ok) throw new Error('the server answered ' + response.status + (response.statusText ? ' ' + response.statusText : ''));
    } catch (err) {
      text(ui.fileStatus, 'The firmware file ' + decoded(url.pathname) + ' could not be fetched (' + err.message +
        '). Choose the file yourself.');
      return;
    }
    const size = Number(response.headers.get('content-length')) || 0;
    await takeFile(name, size, where, () => response.arrayBuffer());
  }

  // --- Operations ----------------------------------------------------------------------
  // One operation on the device; when it ends, the focus goes to its result.
  const UNDER_WAY = {
    'Update': ['The device is being updated: erased, programmed and verified.', 'Wait until the update ends; its result shows here.'],
    'Verify': ['The device\'s memory is being read and compared with the file.', 'Wait until the verify ends; nothing is written.'],
    'Read back': ['The device\'s memory is being read.', 'Wait until the read ends; nothing is written.'],
    'Reset': ['The device is told to leave its bootloader.', 'Wait a moment.'],
  };

  async function operation(label, fn) {
    setBusy(true);
    const [what, todo] = UNDER_WAY[label];
    ui.state.textContent = what;
    ui.advice.textContent = todo;
    $('state-section').dataset.state = 'busy';
    operationStarted = performance.now();
    progressTo(label, 0);
    addStep(label + ' started');
    try { await fn(); } catch (err) { addStep('The page failed: ' + err.message, 'error'); }
    setBusy(false);
    if (!connected) forgetDevice(ui.deviceStatus.textContent);
    ui.stateBox.focus();
  }

  function setWriting(value) {
    writing = value;
    ui.writing.hidden = !value;
  }

  async function update() {
    await operation('Update', async () => {
      setWriting(true);
      let result;
      try { result = await call('wq_update', [firmware.name], ['string']); } finally { setWriting(false); }
      for (const w of result.warnings || []) addStep('Warning: ' + w, 'warning');
      if (result.status === 0) {
        unsafeLeft = null;
        connected = false;
        text(ui.deviceStatus, 'No device connected: the device was reset and left its bootloader.');
      }
      finish('Update', result, 'The update is done: programmed, verified and reset.');
    });
  }

  async function verify() {
    await operation('Verify', async () => {
      const result = await call('wq_verify', [firmware.name], ['string']);
      if (result.status === 0) unsafeLeft = null;
      finish('Verify', result, 'The device\'s memory equals the file.');
    });
  }

  async function readBack() {
    await operation('Read back', async () => {
      const result = await call('wq_read_back');
      finish('Read back', result, 'The device\'s memory was read; the browser saves it as a file.');
      if (result.status === 0) {
        const bytes = engine.FS.readFile(result.file);
        const link = document.createElement('a');
        link.href = URL.createObjectURL(new Blob([bytes], { type: 'text/plain' }));
        link.download = 'quillmere-read-back.hex';
        document.body.appendChild(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      }
    });
  }

  async function reset() {
    if (busy || !connected || resetWithheld()) return;
    await operation('Reset', async () => {
      const result = await call('wq_reset');
      if (result.status === 0) {
        connected = false;
        text(ui.deviceStatus, 'No device connected: the device was reset and left its bootloader.');
      }
      finish('Reset', result, 'The device was told to leave its bootloader.');
    });
  }

  function cancel() {
    if (!busy) return;
    addStep('Cancelling ...');
    engine._wq_cancel();
    engine.qmHid.wake();
  }

  // --- Start ----------------------------------------------------------------------------------
  function unsupported(why) {
    $('unsupported').hidden = false;
    text($('unsupported-why'), why);
    for (const id of ['device-section', 'file-section', 'update-section', 'state-section']) $(id).hidden = true;
  }

  function start() {
    if (!window.isSecureContext) {
      unsupported('This page was not opened from a secure address (https:// or http://localhost), so the browser keeps USB devices from it.');
      return;
    }
    if (!('hid' in navigator) || !navigator.hid) {
      unsupported('This browser does not offer WebHID, the way a web page reaches USB HID devices (Firefox and Safari do not have it).');
      return;
    }
    ui.connect.addEventListener('click', connect);
    ui.update.addEventListener('click', update);
    ui.verify.addEventListener('click', verify);
    ui.readBack.addEventListener('click', readBack);
    ui.reset.addEventListener('click', reset);
    ui.cancel.addEventListener('click', cancel);
    const chosen = (f) => takeFile(f.name, f.size, '', () => f.arrayBuffer());
    ui.file.addEventListener('change', async () => {
      const f = ui.file.files[0];
      if (f) await chosen(f);
    });
    ui.drop.addEventListener('dragover', (e) => { e.preventDefault(); ui.drop.classList.add('over'); });
    ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
    ui.drop.addEventListener('drop', async (e) => {
      e.preventDefault();
      ui.drop.classList.remove('over');
      const f = e.dataTransfer.files[0];
      if (f && !busy) await chosen(f);
    });
    // While the device's memory is being changed, leaving the page would end
    // the update half way: the browser asks first.
    window.addEventListener('beforeunload', (e) => {
      if (!writing) return;
      e.preventDefault();
      e.returnValue = '';
    });
    refresh();
    text(ui.progressLabel, 'Loading the updater ...');
    QuillmereEngine({ locateFile: (f) => f }).then(async (m) => {
      engine = m;
      engine.qmOnProgress = onProgress;
      engine.qmOnLog = onLog;
      engine.qmOnDisconnect = () => {
        if (!connected) return;
        addStep('The device was unplugged.', 'error');
        if (!busy) {
          const r = JSON.parse(engine.ccall('wq_state', 'string', [], []));
          connected = false;
          showState(r, true);
        }
        forgetDevice('No device connected: the device was unplugged (or left its bootloader). Plug it back in and connect again.');
      };
      engine.FS.mkdir('/firmware');
      engine.FS.chdir('/firmware');
      const v = engine._wq_version();
      text($('engine-version'), 'Engine ' + (v >> 16) + '.' + ((v >> 8) & 255) + '.' + (v & 255) + '.');
      progressTo('Idle', 0);
      refresh();
      document.body.dataset.ready = 'true';
      const url = new URLSearchParams(location.search).get('firmware');
      if (url) await loadFromUrl(url);
    }, (err) => {
      text(ui.progressLabel, 'The updater could not be loaded: ' + err);
    });
  }

  start();
})();
