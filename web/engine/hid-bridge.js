// The WebHID side of the engine's platform backend (src/platform/webhid_platform.cpp).
// It holds the devices the page was given by the browser's chooser, starts
// sendReport(0, 64 bytes), queues input reports while the engine has a read
// channel open, notes a disconnect, and wakes the engine's waits. It knows
// nothing of the bootloader's commands: every report is bytes to it.
// Outcomes: 0 done, 1 the device is gone, 2 the browser refused, 3 the device
// would not open, -1 still under way.
Module.qmHid = (function () {
  const devices = [];        // {device, gone, readers, queue}
  const sends = new Map();   // id -> outcome (-1 under way)
  let nextSend = 1;
  let wakers = [];

  function wake() {
    const now = wakers;
    wakers = [];
    for (const w of now) w();
  }

  // One task of the event loop, without the clamping of nested timers.
  const channel = new MessageChannel();
  const yields = [];
  channel.port1.onmessage = () => { const f = yields.shift(); if (f) f(); };
  function nextTask() {
    return new Promise((resolve) => { yields.push(resolve); channel.port2.postMessage(0); });
  }

  function entryOf(device) { return devices.find((e) => e.device === device); }

  if (typeof navigator !== 'undefined' && navigator.hid) {
    navigator.hid.addEventListener('disconnect', (event) => {
      const e = entryOf(event.device);
      if (e) { e.gone = true; e.queue.length = 0; wake(); if (Module.qmOnDisconnect) Module.qmOnDisconnect(); }
    });
  }

  return {
    // Registers a device the page obtained; returns its index (the path
    // "webhid:<index>").
    add(device) {
      const known = entryOf(device);
      if (known && !known.gone) return devices.indexOf(known);
      const e = { device, gone: false, readers: 0, queue: [] };
      device.addEventListener('inputreport', (event) => {
        if (e.gone || e.readers <= 0 || event.reportId !== 0) return;
        const report = new Uint8Array(64);
        report.set(new Uint8Array(event.data.buffer, event.data.byteOffset, Math.min(64, event.data.byteLength)));
        e.queue.push(report);
        wake();
      });
      if (known) devices[devices.indexOf(known)] = e; else devices.push(e);
      return devices.indexOf(e);
    },
    count() { return devices.length; },
    vendorId(i) { return devices[i] ? devices[i].device.vendorId : 0; },
    productId(i) { return devices[i] ? devices[i].device.productId : 0; },
    productName(i) { return devices[i] ? String(devices[i].device.productName || '') : ''; },
    gone(i) { return !devices[i] || devices[i].gone; },
    async open(i) {
      const e = devices[i];
      if (!e || e.gone) return 1;
      if (e.device.opened) return 0;
      try { await e.device.open(); } catch (err) { return e.gone ? 1 : 3; }
      return 0;
    },
    // A read channel opened (+1) or closed (-1): input reports are kept only
    // while one is open, as a system's HID node keeps them.
    reader(i, delta) {
      const e = devices[i];
      if (!e) return;
      e.readers = Math.max(0, e.readers + delta);
      if (e.readers === 0) e.queue.length = 0;
    },
    send(i, bytes) {
      const e = devices[i];
      if (!e || e.gone) return -1;
      const id = nextSend++;
      sends.set(id, -1);
      let sent;
      try { sent = e.device.sendReport(0, bytes); } catch (err) { sends.delete(id); return -2; }
      sent.then(
        () => { if (sends.has(id)) sends.set(id, 0); wake(); },
        () => { if (sends.has(id)) sends.set(id, e.gone ? 1 : 2); wake(); });
      return id;
    },
    sendState(id) { return sends.has(id) ? sends.get(id) : 2; },
    forget(id) { sends.delete(id); },
    take(i) { const e = devices[i]; return e && !e.gone && e.queue.length ? e.queue.shift() : null; },
    // Until something happens (a report, a send settled, a disconnect) or
    // `ms` pass, whichever comes first.
    wait(ms) {
      return new Promise((resolve) => {
        let timer = 0;
        const done = () => { clearTimeout(timer); resolve(); };
        timer = setTimeout(done, ms);
        wakers.push(done);
      });
    },
    delay(ms) { return ms <= 0 ? nextTask() : new Promise((resolve) => setTimeout(resolve, ms)); },
    // Wakes every wait (the page's cancel, so that the engine looks at once).
    wake,
  };
})();
