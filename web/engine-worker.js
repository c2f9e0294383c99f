// The worker's side of the module: WebUSB for the libusb calls
// (WebUsbLibusb.cpp) and the messages to and from the page (WebFrontEnd.cpp).
// Emscripten's loader follows this script in engine.js; the module's main()
// runs the update engine on this worker, whose timers a hidden tab does not
// throttle as it throttles the page's.
'use strict';

// libusb's error codes, as the engine reads them.
var LIBUSB = { IO: -1, INVALID_PARAM: -2, ACCESS: -3, NO_DEVICE: -4, NOT_FOUND: -5, BUSY: -6,
               TIMEOUT: -7, OVERFLOW: -8, PIPE: -9, NOT_SUPPORTED: -12, OTHER: -99 };

var VeltaroUsb = {
  devices: new Map(),  // number -> USBDevice
  numbers: new Map(),  // USBDevice -> number
  nextNumber: 1,

  available: function () { return typeof navigator !== 'undefined' && !!navigator.usb; },

  // What a refused WebUSB call means in libusb's words. A device that went
  // away is NO_DEVICE whatever the browser called the failure.
  error: function (device, e) {
    if (device && !VeltaroUsb.numbers.has(device)) return LIBUSB.NO_DEVICE;
    switch (e && e.name) {
      case 'NotFoundError': return LIBUSB.NO_DEVICE;
      case 'SecurityError': return LIBUSB.ACCESS;
      case 'InvalidStateError': return LIBUSB.NO_DEVICE;
      case 'NetworkError': return LIBUSB.IO;
      default: return LIBUSB.OTHER;
    }
  },

  list: async function (ids, capacity) {
    var granted;
    try { granted = await navigator.usb.getDevices(); } catch (e) { return LIBUSB.OTHER; }
    var n = 0;
    for (var d of granted) {
      if (!VeltaroUsb.numbers.has(d)) {
        var number = VeltaroUsb.nextNumber++;
        VeltaroUsb.numbers.set(d, number);
        VeltaroUsb.devices.set(number, d);
      }
      if (n < capacity) HEAP32[(ids >> 2) + n++] = VeltaroUsb.numbers.get(d);
    }
    return n;
  },

  forget: function (device) {
    var number = VeltaroUsb.numbers.get(device);
    if (number === undefined) return;
    VeltaroUsb.numbers.delete(device);
    VeltaroUsb.devices.delete(number);
  },

  in: async function (d, value, index, length) {
    var r = await d.controlTransferIn({ requestType: 'standard', recipient: 'device', request: 6, value: value, index: index }, length);
    if (r.status !== 'ok') throw new Error(r.status);
    return new Uint8Array(r.data.buffer, r.data.byteOffset, r.data.byteLength);
  },

  // The device descriptor and the whole configuration descriptor, read once
  // from the device (WebUSB's own fields lack the string indices and the
  // class-specific descriptors). A device that cannot be opened (another
  // driver on Windows, no permission on Linux) is described from what the
  // browser knows, without those: it is still found, and opening it fails
  // as it should.
  descriptors: async function (id, device, config, capacity) {
    var d = VeltaroUsb.devices.get(id);
    if (!d) return LIBUSB.NO_DEVICE;
    var bytes = null, conf = null;
    try {
      await d.open();
      try {
        bytes = await VeltaroUsb.in(d, 0x0100, 0, 18);
        var head = await VeltaroUsb.in(d, 0x0200, 0, 9);
        var total = head.length >= 4 ? head[2] | head[3] << 8 : 0;
        conf = await VeltaroUsb.in(d, 0x0200, 0, Math.min(Math.max(total, 9), capacity));
      } finally {
        await d.close().catch(function () {});
      }
    } catch (e) {
      if (!VeltaroUsb.numbers.has(d)) return LIBUSB.NO_DEVICE;
      bytes = null;
    }
    if (!bytes || bytes.length < 18) bytes = VeltaroUsb.deviceFromBrowser(d);
    if (!conf || conf.length < 9) conf = VeltaroUsb.configurationFromBrowser(d);
    HEAPU8.set(bytes.subarray(0, 18), device);
    var length = Math.min(conf.length, capacity);
    HEAPU8.set(conf.subarray(0, length), config);
    return length;
  },

  deviceFromBrowser: function (d) {
    var v = (d.usbVersionMajor << 8) | (d.usbVersionMinor << 4) | d.usbVersionSubminor;
    var r = (d.deviceVersionMajor << 8) | (d.deviceVersionMinor << 4) | d.deviceVersionSubminor;
    return new Uint8Array([18, 1, v & 255, v >> 8, d.deviceClass, d.deviceSubclass, d.deviceProtocol, 64,
                           d.vendorId & 255, d.vendorId >> 8, d.productId & 255, d.productId >> 8,
                           r & 255, r >> 8, 0, 0, 0, d.configurations.length]);
  },

  configurationFromBrowser: function (d) {
    var c = d.configuration || d.configurations[0];
    var out = [9, 2, 0, 0, 0, c ? c.configurationValue : 1, 0, 0x80, 50];
    if (c) {
      out[4] = c.interfaces.length;
      for (var i of c.interfaces)
        for (var a of i.alternates)
          out.push(9, 4, i.interfaceNumber, a.alternateSetting, a.endpoints.length,
                   a.interfaceClass, a.interfaceSubclass, a.interfaceProtocol, 0);
    }
    out[2] = out.length & 255; out[3] = out.length >> 8;
    return new Uint8Array(out);
  },

  open: async function (id) {
    var d = VeltaroUsb.devices.get(id);
    if (!d) return LIBUSB.NO_DEVICE;
    try {
      await d.open();
      if (d.configuration === null) await d.selectConfiguration(1);
      return 0;
    } catch (e) { return VeltaroUsb.error(d, e); }
  },

  close: async function (id) {
    var d = VeltaroUsb.devices.get(id);
    if (d && d.opened) await d.close().catch(function () {});
  },

  claim: async function (id, n) {
    var d = VeltaroUsb.devices.get(id);
    if (!d) return LIBUSB.NO_DEVICE;
    try { await d.claimInterface(n); return 0; }
    catch (e) { return e && e.name === 'NetworkError' && VeltaroUsb.numbers.has(d) ? LIBUSB.BUSY : VeltaroUsb.error(d, e); }
  },

  release: async function (id, n) {
    var d = VeltaroUsb.devices.get(id);
    if (!d) return LIBUSB.NO_DEVICE;
    try { await d.releaseInterface(n); return 0; } catch (e) { return VeltaroUsb.error(d, e); }
  },

  setAlternate: async function (id, n, alt) {
    var d = VeltaroUsb.devices.get(id);
    if (!d) return LIBUSB.NO_DEVICE;
    try { await d.selectAlternateInterface(n, alt); return 0; } catch (e) { return VeltaroUsb.error(d, e); }
  },

  // One control transfer, as libusb_control_transfer: the byte count, or an
  // error. WebUSB has no time-out of its own; a transfer the device never
  // answers ends as libusb's would, with TIMEOUT.
  control: async function (id, requestType, request, value, index, data, length, timeout) {
    var d = VeltaroUsb.devices.get(id);
    if (!d) return LIBUSB.NO_DEVICE;
    var setup = { requestType: ['standard', 'class', 'vendor', 'reserved'][(requestType >> 5) & 3],
                  recipient: ['device', 'interface', 'endpoint', 'other'][Math.min(requestType & 31, 3)],
                  request: request, value: value, index: index };
    var timer = null;
    var expired = new Promise(function (resolve) {
      if (timeout > 0) timer = setTimeout(function () { resolve('timeout'); }, timeout);
    });
    try {
      var transfer = (requestType & 0x80)
        ? d.controlTransferIn(setup, length)
        : d.controlTransferOut(setup, HEAPU8.slice(data, data + length));
      var r = await Promise.race([transfer, expired]);
      if (r === 'timeout') return LIBUSB.TIMEOUT;
      if (r.status === 'stall') return LIBUSB.PIPE;
      if (r.status === 'babble') return LIBUSB.OVERFLOW;
      if (requestType & 0x80) {
        var got = new Uint8Array(r.data.buffer, r.data.byteOffset, Math.min(r.data.byteLength, length));
        HEAPU8.set(got, data);
        return got.length;
      }
      return r.bytesWritten;
    } catch (e) {
      return VeltaroUsb.error(d, e);
    } finally {
      if (timer !== null) clearTimeout(timer);
    }
  },
};

if (typeof navigator !== 'undefined' && navigator.usb)
  navigator.usb.addEventListener('disconnect', function (event) { VeltaroUsb.forget(event.device); });

// The page: what the engine tells it, and what it asks of the engine.
var VeltaroPage = {
  requests: [],
  lockRelease: null,
  post: function (message) { postMessage(message); },
  takeRequest: function () { return VeltaroPage.requests.length ? VeltaroPage.requests.shift() : 0; },
  status: function (text, mayStart) { VeltaroPage.post({ type: 'status', text: text, mayStart: mayStart }); },
  unavailable: function (text) { VeltaroPage.post({ type: 'unavailable', text: text }); },
  phase: function (text) { VeltaroPage.post({ type: 'phase', text: text }); },
  progress: function (value) { VeltaroPage.post({ type: 'progress', value: value }); },
  outcome: function (complete, title, message, notOpened) {
    VeltaroPage.post({ type: 'outcome', complete: complete, title: title, message: message, notOpened: notOpened });
  },
  log: function (text) { VeltaroPage.post({ type: 'log', text: text }); },
  busyElsewhere: function () { VeltaroPage.post({ type: 'busy' }); },
  // Another tab of the page updating holds the lock; this one does not wait for it.
  takeUpdateLock: function () {
    if (!navigator.locks) return Promise.resolve(1);
    return new Promise(function (resolve) {
      navigator.locks.request('veltaro-firmware-update', { ifAvailable: true }, function (lock) {
        if (!lock) { resolve(0); return undefined; }
        resolve(1);
        return new Promise(function (release) { VeltaroPage.lockRelease = release; });
      });
    });
  },
  releaseUpdateLock: function () {
    if (VeltaroPage.lockRelease) { VeltaroPage.lockRelease(); VeltaroPage.lockRelease = null; }
  },
};

onmessage = function (event) {
  var m = event.data || {};
  if (m.type === 'update') VeltaroPage.requests.push(1);
  else if (m.type === 'again') VeltaroPage.requests.push(2);
};
