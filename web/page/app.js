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
  };

  const STAGES = ['Asking the device for its memory map', 'Erasing', 'Waiting for the device', 'Programming',
    'Verifying', 'Reading', 'Resetting'];

  let engine = null;
  let connected = false;
  let busy = false;
  let firmware = null;     // {name, bytes}
  let check = null;        // the engine's check of the file against the device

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
    const [what, todo] = ADVICE[state] || ADVICE.unknown;
    ui.state.textContent = what;
    let advice = todo;
    if (failure) {
      if (state === 'untouched') {
        advice = result.status === 15
          ? 'The call was cancelled before anything was changed.'
          : 'Check the cable and that the device is in its bootloader, unplug it and plug it back in, connect again and try once more.';
      }
      if (!connected) advice += ' The device is no longer connected.';
    }
    ui.advice.textContent = advice;
    $('state-section').dataset.state = state;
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
    ui.reset.disabled = busy || !connected;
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

  // HEX text into the engine's memory for one call.
  async function withFirmware(fn) {
    const ptr = engine._malloc(firmware.bytes.length || 1);
    engine.HEAPU8.set(firmware.bytes, ptr);
    try { return await fn(ptr, firmware.bytes.length); } finally { engine._free(ptr); }
  }

  let operationStarted = 0;

  function finish(label, result, success) {
    const seconds = ((performance.now() - operationStarted) / 1000).toFixed(2);
    ui.progress.dataset.seconds = seconds;
    if (result.status === 0) {
      progressTo(label + ': done in ' + seconds + ' s', 1);
      addStep(success, 'done');
    } else {
      progressTo(label + ': failed', ui.progress.value);
      addStep(result.name + ': ' + result.error, 'error');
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
    if (connected) {
      text(ui.deviceStatus, 'Connected: ' + (devices[0].productName || 'bootloader') + ' (USB ' +
        hex4(devices[0].vendorId) + ':' + hex4(devices[0].productId) + ').');
      showMap(result.map);
      progressTo('Connected', 0);
      showState(result, false);
      ui.advice.textContent = firmware ? 'Check the file below, then update.' : 'Choose the firmware file.';
    } else {
      text(ui.deviceStatus, 'The device could not be reached: ' + result.error);
      ui.mapBox.hidden = true;
      showState(result, true);
    }
    setBusy(false);
    await checkFile();
  }

  function hex4(n) { return n.toString(16).padStart(4, '0'); }
  function hexAddress(n) { return '0x' + n.toString(16).toUpperCase().padStart(6, '0'); }

  function showMap(map) {
    ui.mapBody.textContent = '';
    map.regions.forEach((r, i) => {
      const tr = document.createElement('tr');
      const bytes = r.size * map.bytesPerAddress;
      const cells = [String(i), (r.verified ? 'memory' : 'configuration, not read back') + ' (type ' + r.type + ')',
        hexAddress(r.address) + ' to ' + hexAddress(r.address + r.size - 1), bytes.toLocaleString('en')];
      for (const c of cells) { const td = document.createElement('td'); td.textContent = c; tr.appendChild(td); }
      ui.mapBody.appendChild(tr);
    });
    text(ui.mapNote, map.bytesPerAddress + ' bytes per address, ' + map.bytesPerPacket + ' bytes per packet.');
    ui.mapBox.hidden = false;
  }

  // --- File --------------------------------------------------------------------------------
  async function takeFile(name, bytes) {
    firmware = { name, bytes };
    check = null;
    text(ui.fileStatus, name + ' (' + bytes.length.toLocaleString('en') + ' bytes)');
    ui.findings.textContent = '';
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
    const result = await withFirmware((ptr, size) => call('wq_check', [ptr, size], ['number', 'number']));
    check = result;
    ui.findings.textContent = '';
    const untouched = result.state === 'untouched';
    if (result.status !== 0) {
      finding(result.error, 'refusal');
      finding('Choose another file.', 'note');
      if (untouched) ui.advice.textContent = 'The file was refused; choose another one.';
    } else {
      for (const w of result.warnings) finding(w, 'warning');
      finding(result.report.bytesPlaced.toLocaleString('en') + ' bytes of the file are for this device; ready to update.', 'ok');
      if (untouched) ui.advice.textContent = 'Update the device when you are ready.';
    }
    refresh();
  }

  async function loadFromUrl(url) {
    text(ui.fileStatus, 'Fetching ' + url + ' ...');
    try {
      const response = await fetch(url, { credentials: 'same-origin' });
      if (!response.ok) throw new Error('the server answered ' + response.status + ' ' + response.statusText);
      const bytes = new Uint8Array(await response.arrayBuffer());
      const name = decodeURIComponent(new URL(url, location.href).pathname.split('/').pop() || 'firmware.hex');
      await takeFile(name, bytes);
    } catch (err) {
      text(ui.fileStatus, 'The firmware at ' + url + ' could not be fetched (' + err.message +
        '). Choose the file yourself.');
    }
  }

  // --- Operations ----------------------------------------------------------------------
  async function operation(label, fn) {
    setBusy(true);
    operationStarted = performance.now();
    progressTo(label, 0);
    addStep(label + ' started');
    try { await fn(); } catch (err) { addStep('The page failed: ' + err.message, 'error'); }
    setBusy(false);
  }

  async function update() {
    await operation('Update', async () => {
      const result = await withFirmware((ptr, size) => call('wq_update', [ptr, size], ['number', 'number']));
      for (const w of result.warnings || []) addStep('Warning: ' + w, 'warning');
      finish('Update', result, 'The update is done: programmed, verified and reset.');
      if (result.status === 0) connected = false;
    });
  }

  async function verify() {
    await operation('Verify', async () => {
      const result = await withFirmware((ptr, size) => call('wq_verify', [ptr, size], ['number', 'number']));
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
    await operation('Reset', async () => {
      const result = await call('wq_reset');
      finish('Reset', result, 'The device was told to leave its bootloader.');
      if (result.status === 0) connected = false;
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
    ui.file.addEventListener('change', async () => {
      const f = ui.file.files[0];
      if (f) await takeFile(f.name, new Uint8Array(await f.arrayBuffer()));
    });
    ui.drop.addEventListener('dragover', (e) => { e.preventDefault(); ui.drop.classList.add('over'); });
    ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
    ui.drop.addEventListener('drop', async (e) => {
      e.preventDefault();
      ui.drop.classList.remove('over');
      const f = e.dataTransfer.files[0];
      if (f && !busy) await takeFile(f.name, new Uint8Array(await f.arrayBuffer()));
    });
    refresh();
    text(ui.progressLabel, 'Loading the updater ...');
    QuillmereEngine({ locateFile: (f) => f }).then(async (m) => {
      engine = m;
      engine.qmOnProgress = onProgress;
      engine.qmOnLog = onLog;
      engine.qmOnDisconnect = () => {
        if (!connected) return;
        connected = false;
        text(ui.deviceStatus, 'The device was unplugged (or left its bootloader).');
        addStep('The device was unplugged.', 'error');
        refresh();
        if (!busy) call('wq_state').then((r) => showState(r, true));
      };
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
