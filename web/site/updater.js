// The page's one script: the panel, the grant of the instrument, the guards
// of an update (wake lock, the question on closing), the outcome dialog and
// the log. The update engine runs in the module's worker (engine.js); this
// script only shows what it tells and passes on the owner's click.
'use strict';

(function () {
  var $ = function (id) { return document.getElementById(id); };
  var panel = $('panel'), status = $('status'), progress = $('progress'), update = $('update');
  var grant = $('grant'), advice = $('advice'), after = $('after'), saveLog = $('save-log');
  var dialog = $('outcome');
  var worker = null, updating = false, wakeLock = null, logText = '', granted = false, mayStart = false;

  var VENDOR = 0x0483, PRODUCT = 0xDF11;

  // The steps an owner takes when the instrument is found but cannot be opened.
  function openAdvice() {
    var platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
    if (/win/i.test(platform))
      return 'On Windows the Veltaro\'s boot loader needs the WinUSB driver, once per computer: with the Veltaro ' +
        'connected, open Device Manager, right-click "STM32 BOOTLOADER" (or the unknown device under "Other devices"), ' +
        'then Update driver > Browse my computer for drivers > Let me pick from a list of available drivers on my ' +
        'computer > Universal Serial Bus devices > WinUsb Device, Next, and confirm. Then reload this page.';
    if (/linux/i.test(platform) && !/android/i.test(navigator.userAgent))
      return 'On Linux the browser needs access to the Veltaro: a udev rule such as\n' +
        'SUBSYSTEM=="usb", ATTRS{idVendor}=="0483", ATTRS{idProduct}=="df11", TAG+="uaccess"\n' +
        'in /etc/udev/rules.d/70-stm32-dfu.rules (then udevadm control --reload, and re-plug the Veltaro).';
    return '';
  }

  function showStatus(text) { if (status.textContent !== text) status.textContent = text; }

  // The screen stays awake from the update's start to its outcome.
  function keepAwake() {
    if (!navigator.wakeLock || wakeLock) return;
    wakeLock = navigator.wakeLock.request('screen');
    wakeLock.then(function (lock) {
      lock.addEventListener && lock.addEventListener('release', function () { if (wakeLock && wakeLock.lock === lock) wakeLock = null; });
      if (wakeLock) wakeLock.lock = lock; else lock.release().catch(function () {});
    }, function () { wakeLock = null; });
  }
  function letSleep() {
    var pending = wakeLock;
    wakeLock = null;
    if (pending) pending.then(function (lock) { return lock.release(); }).catch(function () {});
  }

  function setUpdating(on) {
    if (on && !updating) keepAwake();
    if (!on && updating) letSleep();
    updating = on;
    update.disabled = on || !mayStart;
    update.textContent = on ? 'Please wait' : 'Update';
  }

  // A wake lock ends when the tab is hidden; it is taken again on return.
  document.addEventListener('visibilitychange', function () {
    if (updating && document.visibilityState === 'visible') keepAwake();
  });

  window.addEventListener('beforeunload', function (event) {
    if (!updating) return;
    event.preventDefault();
    event.returnValue = '';
  });

  function onMessage(event) {
    var m = event.data;
    switch (m.type) {
      case 'status':
        // The moment the engine's first search text arrives, for the benchmark.
        if (!performance.getEntriesByName('veltaro-search-text').length) performance.mark('veltaro-search-text');
        mayStart = m.mayStart;
        if (!updating && granted) {
          showStatus(m.text);
          update.disabled = !mayStart;
        }
        break;
      case 'unavailable': showStatus(m.text); update.disabled = true; break;
      case 'phase': setUpdating(true); advice.hidden = after.hidden = saveLog.hidden = true; showStatus(m.text); break;
      case 'progress': progress.value = Math.max(0, Math.min(1, m.value)); break;
      case 'log': logText = m.text; break;
      case 'busy': showStatus('The Veltaro is being updated in another tab: wait for that update to end.'); break;
      case 'outcome':
        setUpdating(false);
        $('outcome-title').textContent = m.title;
        $('outcome-message').textContent = m.message;
        var help = m.notOpened ? openAdvice() : '';
        advice.textContent = help;
        advice.hidden = !help;
        dialog.showModal();
        break;
    }
  }

  $('outcome-ok').addEventListener('click', function () { dialog.close(); });
  dialog.addEventListener('close', function () {
    after.hidden = false;
    saveLog.hidden = logText === '';
    progress.value = 0;
    worker.postMessage({ type: 'again' });
    update.focus();
  });

  update.addEventListener('click', function () {
    if (!update.disabled) worker.postMessage({ type: 'update' });
  });

  // No instrument granted yet: the browser's chooser, limited to the boot
  // loader. The update begins once one is picked; a cancel changes nothing.
  grant.addEventListener('click', function () {
    navigator.usb.requestDevice({ filters: [{ vendorId: VENDOR, productId: PRODUCT }] }).then(function () {
      granted = true;
      grant.hidden = true;
      update.hidden = false;
      worker.postMessage({ type: 'update' });
    }, function () {});
  });

  saveLog.addEventListener('click', function () {
    var a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([logText], { type: 'text/plain' }));
    a.download = 'last-update.log';
    a.click();
    setTimeout(function () { URL.revokeObjectURL(a.href); }, 0);
  });

  // Whether any instrument has been granted to this page: without one the
  // owner is asked for the click that opens the chooser, instead of a search
  // that cannot find anything.
  function refreshGrant() {
    return navigator.usb.getDevices().then(function (devices) {
      granted = devices.some(function (d) { return d.vendorId === VENDOR && d.productId === PRODUCT; });
      if (!updating) {
        grant.hidden = granted;
        update.hidden = !granted;
        if (!granted) showStatus('Connect the Veltaro in its boot loader, then click "Connect the Veltaro" and choose it.');
      }
    });
  }

  function start() {
    if (!window.isSecureContext || !navigator.usb) {
      panel.hidden = true;
      $('no-webusb').hidden = false;
      return;
    }
    worker = new Worker('engine.js');
    worker.onmessage = function (event) {
      onMessage(event);
      if (event.data.type === 'status' && !granted) refreshGrant();
    };
    navigator.usb.addEventListener('connect', refreshGrant);
    navigator.usb.addEventListener('disconnect', refreshGrant);
    refreshGrant();
  }

  start();
})();
