// One scenario of the web page in Debian's chromium (headless), the page
// served on 127.0.0.1 and the simulated instrument presented to chromium's
// own WebUSB stack by dfusim_usbfs under umockdev (this script is the
// server's client; chromium inherits its environment).
// Usage: node page-test.js SCENARIO SITE-FOLDER SHOT-FOLDER
// Prints what the page showed as JSON on the last line; run.sh judges it
// against the simulated flash and the transcript.
'use strict';
const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const [scenario, site, shots] = process.argv.slice(2);
const port = Number(process.env.VELTARO_WEB_PORT || 8765);
const origin = `http://127.0.0.1:${port}`;

function serve() {
  // The web server is no USB client: without umockdev's preload, which
  // would stand in every file it opens.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  delete env.UMOCKDEV_DIR;
  const server = spawn('/usr/bin/python3', [path.join(__dirname, '../../tools/web-server.py'), site, String(port)],
                       { stdio: ['ignore', 'pipe', 'inherit'], env });
  return new Promise((resolve, reject) => {
    server.stdout.once('data', () => resolve(server));
    server.once('exit', (code) => reject(new Error(`the server ended (${code})`)));
  });
}

// Every text the status line showed, in order, and the console's complaints.
async function watch(page, seen) {
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') seen.console.push(m.text()); });
  page.on('pageerror', (e) => seen.console.push(String(e)));
  page.on('requestfailed', (r) => seen.console.push(`request failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
  seen.requests = seen.requests || [];
  page.on('request', (r) => seen.requests.push(`${Date.now() % 100000} ${r.url()}`));
  page.on('requestfinished', (r) => seen.requests.push(`${Date.now() % 100000} done ${r.url()}`));
  await page.exposeFunction('veltaroSawStatus', (t) => seen.status.push(t));
  // Violations of the page's Content-Security-Policy, as the page itself is told of them.
  await page.exposeFunction('veltaroSawViolation', (v) => seen.console.push(`CSP violation: ${v}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation',
      (e) => window.veltaroSawViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
    document.addEventListener('DOMContentLoaded', () => {
      const s = document.getElementById('status');
      window.veltaroSawStatus(s.textContent);
      new MutationObserver(() => window.veltaroSawStatus(s.textContent)).observe(s, { childList: true, characterData: true, subtree: true });
    });
  });
}

// What a hidden tab does to a page, put in before its scripts and set off by
// veltaroHide(): document.hidden, the visibilitychange event, and timers and
// animation frames of the page's own thread that wake at most once a second.
function hiddenTab() {
  let hidden = false;
  const later = window.setTimeout.bind(window), every = window.setInterval.bind(window);
  const throttled = (ms) => (hidden ? Math.max(1000, Math.ceil(ms / 1000) * 1000) : ms);
  window.setTimeout = (f, ms, ...a) => later(f, throttled(ms || 0), ...a);
  window.setInterval = (f, ms, ...a) => every(f, throttled(ms || 0), ...a);
  window.requestAnimationFrame = (f) => later(() => f(performance.now()), hidden ? 1000 : 16);
  Object.defineProperty(document, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible') });
  Object.defineProperty(document, 'hidden', { get: () => hidden });
  window.veltaroHide = () => { hidden = true; document.dispatchEvent(new Event('visibilitychange')); };
}

const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
const statusIs = (page, pattern, timeout = 20000) =>
  page.waitForFunction((p) => new RegExp(p).test(document.getElementById('status').textContent), pattern, { timeout });
const outcome = async (page, timeout = 120000) => {
  await page.waitForSelector('#outcome[open]', { timeout });
  return { title: await page.textContent('#outcome-title'), message: await page.textContent('#outcome-message') };
};

// Sets off the scenario's events that wait for the file EVENT in the
// scenario's events folder (VELTARO_EVENTS): `attach veltaro when=CASE.events/plug`.
function fire(event) {
  fs.mkdirSync(process.env.VELTARO_EVENTS, { recursive: true });
  fs.writeFileSync(path.join(process.env.VELTARO_EVENTS, event), '');
}

function expect(condition, what) { if (!condition) throw new Error(what); }
// The status texts in the order shown, without repeats.
const shown = (seen) => seen.status.filter((t, i, a) => i === 0 || a[i - 1] !== t);
const phases = ['Initialising ...', 'Erasing ...', 'Programming ...', 'Tidying up ...', 'Finished'];
function expectInOrder(seen, texts) {
  const s = shown(seen);
  let at = -1;
  for (const t of texts) {
    const i = s.indexOf(t, at + 1);
    expect(i > at, `the status line never showed "${t}" after the texts before it (it showed ${JSON.stringify(s)})`);
    at = i;
  }
}

async function updateOnce(page, seen, name) {
  await statusIs(page, '^Veltaro detected - click Update to start\\.\\.\\.$');
  await shot(page, `${name}-detected`);
  const t0 = Date.now();
  await page.click('#update');
  const result = await outcome(page);
  result.ms = Date.now() - t0;
  await shot(page, `${name}-outcome`);
  return result;
}

const scenarios = {
  // A whole update: each phase in turn, the dialog, and after OK the page's
  // words on switching the Veltaro off and on, and the log to save.
  async update(page, seen) {
    const result = await updateOnce(page, seen, 'update');
    seen.updateMs = result.ms;
    expect(result.title === 'Update Complete', `the dialog is "${result.title}"`);
    expect(/^Veltaro firmware successfully updated to version [0-9.]+\.\nSwitch the Veltaro off and on again/.test(result.message),
           `the dialog says "${result.message}"`);
    expectInOrder(seen, ['Looking for Veltaro ...', 'Veltaro detected - click Update to start...', ...phases]);
    expect(seen.wakeLock.join(' ') === 'request release', `the screen wake lock: ${seen.wakeLock}`);
    await page.click('#outcome-ok');
    expect(await page.isVisible('#after'), 'no words on switching the Veltaro off and on after OK');
    expect(await page.isVisible('#save-log'), 'no "Save the log" after the outcome');
    await shot(page, 'update-after');
  },

  // Unplugged while programming: the failure, then on the same page, once
  // the instrument is plugged in again (after OK, the page showing that it
  // is gone), a second update that completes.
  async unplug(page, seen) {
    const first = await updateOnce(page, seen, 'unplug-first');
    expect(first.title === 'Update Failed', `the first update ended with "${first.title}"`);
    seen.firstMessage = first.message;
    await page.click('#outcome-ok');
    // Plugged in again once the page has seen it go, as an owner does it.
    await statusIs(page, '^Connect the Veltaro in its boot loader');
    fire('plug');
    const second = await updateOnce(page, seen, 'unplug-second');
    expect(second.title === 'Update Complete', `the second try ended with "${second.title}": ${second.message}`);
  },

  // Two instruments: the window's notice, and "Update" cannot be clicked.
  async several(page, seen) {
    await statusIs(page, '^Several Veltaros attached - remove all but one$');
    await page.waitForTimeout(1000); // searches go on: nothing may start
    expect(await page.isDisabled('#update'), '"Update" can be clicked with two instruments attached');
    await shot(page, 'several');
  },

  // A layout the image cannot fit: "Update Failed" before anything is erased.
  async impossible(page, seen) {
    const result = await updateOnce(page, seen, 'impossible');
    seen.message = result.message;
    expect(result.title === 'Update Failed', `the dialog is "${result.title}"`);
    expect(/Guru meditation 0x234\./.test(result.message), `the dialog says "${result.message}"`);
  },

  // Nothing granted to this origin: the page asks for the click that opens
  // the chooser instead of searching; the chooser's cancel changes nothing.
  async nogrant(page, seen) {
    await page.waitForSelector('#grant', { state: 'visible' });
    expect(await page.isHidden('#update'), '"Update" is shown before any instrument is granted');
    await statusIs(page, '^Connect the Veltaro in its boot loader, then click "Connect the Veltaro"');
    await shot(page, 'nogrant');
    const before = await page.textContent('#status');
    await page.click('#grant'); // headless chromium has no chooser to show: it is cancelled
    await page.waitForTimeout(1500);
    expect(await page.isVisible('#grant'), 'the grant button went away after a cancelled chooser');
    expect(await page.textContent('#status') === before, 'the status changed after a cancelled chooser');
  },

  // A browser without WebUSB: the one text, and nothing to click but its links.
  async nowebusb(page, seen) {
    await page.waitForSelector('#no-webusb', { state: 'visible' });
    const clickable = await page.$$eval('button, input, select, textarea, [tabindex]',
      (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.id || e.tagName));
    expect(clickable.length === 0, `clickable besides the text: ${clickable}`);
    seen.text = await page.textContent('#no-webusb');
    await shot(page, 'nowebusb');
  },

  // Closing the tab during an update is asked about; staying lets it end.
  async close(page, seen) {
    await statusIs(page, '^Veltaro detected - click Update to start');
    await page.click('#update');
    await statusIs(page, '^Programming');
    seen.activated = await page.evaluate(() => navigator.userActivation.hasBeenActive);
    const asked = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.type()); await d.dismiss(); }));
    await page.close({ runBeforeUnload: true });
    seen.asked = await Promise.race([asked, new Promise((r) => setTimeout(() => r('nothing'), 5000))]);
    expect(seen.asked === 'beforeunload', `closing the tab during the update asked ${seen.asked}`);
    const result = await outcome(page);
    expect(result.title === 'Update Complete', `after staying the update ended with "${result.title}"`);
  },

  // A second tab of the page cannot update while the first does.
  async twotabs(page, seen) {
    await statusIs(page, '^Veltaro detected - click Update to start');
    await page.click('#update');
    await statusIs(page, '^Programming');
    const second = await page.context().newPage();
    await watch(second, { status: [], console: seen.console });
    await second.goto(`${origin}/`);
    await statusIs(second, '^Veltaro detected - click Update to start');
    await second.click('#update');
    await statusIs(second, 'being updated in another tab');
    await shot(second, 'twotabs-second');
    const result = await outcome(page);
    expect(result.title === 'Update Complete', `the first tab's update ended with "${result.title}"`);
    expect(!(await second.isVisible('#outcome')), 'the second tab showed an outcome');
  },

  // Found, but the browser may not open it (Linux without the udev rule):
  // the engine's text, and the page gives the rule.
  async noaccess(page, seen) {
    const result = await updateOnce(page, seen, 'noaccess');
    seen.message = result.message;
    expect(result.title === 'Update Failed', `the dialog is "${result.title}"`);
    expect(/^Cannot communicate with the Veltaro/.test(result.message), `the dialog says "${result.message}"`);
    await page.click('#outcome-ok');
    seen.advice = await page.textContent('#advice');
    expect(await page.isVisible('#advice') && /udev rule/.test(seen.advice), `the advice is "${seen.advice}"`);
  },

  // An update in a background tab: the same speed as in front, though the
  // page's own timers are throttled there.
  async hidden(page, seen, browser) {
    const front = await updateOnce(page, seen, 'hidden-front');
    expect(front.title === 'Update Complete', `the update in front ended with "${front.title}"`);
    await page.click('#outcome-ok');
    await statusIs(page, '^Veltaro detected - click Update to start');
    await page.click('#update');
    const t0 = Date.now();
    // Hidden: a headless tab never is, so the page is told it is and its own
    // timers get a hidden tab's throttling (a wake-up a second).
    await page.evaluate(() => window.veltaroHide());
    // How the page's own timers fare meanwhile: three of 10 ms in a row.
    const timers = page.evaluate(() => new Promise((resolve) => {
      const t = performance.now(); let n = 0;
      const tick = () => (++n < 3 ? setTimeout(tick, 10) : resolve(performance.now() - t));
      setTimeout(tick, 10);
    }));
    await page.waitForFunction(() => document.getElementById('outcome').open, null, { timeout: 120000, polling: 100 });
    const back = { title: await page.textContent('#outcome-title') };
    seen.frontMs = front.ms;
    seen.hiddenMs = Date.now() - t0;
    seen.hiddenState = await page.evaluate(() => document.visibilityState);
    seen.pageTimersMs = await Promise.race([timers, new Promise((r) => setTimeout(() => r(-1), 100))]);
    expect(back.title === 'Update Complete', `the hidden update ended with "${back.title}"`);
    // A generous bound: throttled to a wake-up a second, it would take minutes.
    expect(seen.hiddenMs < 2 * seen.frontMs + 3000, `hidden ${seen.hiddenMs} ms, in front ${seen.frontMs} ms`);
  },

  // A script changed on the server after the page was built: its integrity
  // hash no longer matches, and the browser runs none of it.
  async tampered(page, seen) {
    await page.waitForTimeout(1500);
    seen.granted = await page.isVisible('#grant');
    seen.enabled = await page.isEnabled('#update');
    expect(!seen.granted && !seen.enabled, 'the changed script ran');
  },

  // The benchmark's figures (tools/bench-web.sh): from navigation to the
  // engine's first search text, and a whole update from the click.
  async bench(page, seen) {
    await page.waitForFunction(() => performance.getEntriesByName('veltaro-search-text').length > 0);
    seen.searchTextMs = await page.evaluate(() => performance.getEntriesByName('veltaro-search-text')[0].startTime);
    const result = await updateOnce(page, seen, 'bench');
    expect(result.title === 'Update Complete', `the update ended with "${result.title}"`);
    seen.updateMs = result.ms;
  },

  // "Save the log" after the outcome: the file the owner gets.
  async log(page, seen) {
    const result = await updateOnce(page, seen, 'log');
    expect(result.title === 'Update Complete', `the update ended with "${result.title}"`);
    await page.click('#outcome-ok');
    const download = page.waitForEvent('download');
    await page.click('#save-log');
    const file = await download;
    seen.logName = file.suggestedFilename();
    await file.saveAs(process.env.VELTARO_SAVED_LOG);
  },

  // The page under its own policy reports nothing (the console is judged by
  // run.sh), and the accessibility checker finds nothing at each state.
  async axe(page, seen) {
    const source = require('fs').readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    const check = async (state) => {
      // Put in through the DevTools protocol, which the page's policy does not govern.
      if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(source);
      const violations = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      expect(violations.length === 0, `axe-core at ${state}: ${violations.join('; ')}`);
    };
    await statusIs(page, '^Veltaro detected - click Update to start');
    await check('detected');
    await page.click('#update');
    await outcome(page);
    await check('the outcome dialog');
    await page.click('#outcome-ok');
    await check('after OK');
    await page.setViewportSize({ width: 360, height: 640 });
    await shot(page, 'axe-phone');
    seen.phoneOverflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(!seen.phoneOverflow, 'the page is wider than a phone\'s screen');
  },
};

(async () => {
  const server = await serve();
  const browser = await chromium.launch({
    executablePath: process.env.VELTARO_CHROMIUM || '/usr/lib/chromium/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const seen = { status: [], console: [] };
  let failure = null;
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    await watch(page, seen);
    if (scenario === 'hidden') await page.addInitScript(hiddenTab);
    if (scenario === 'update') {
      // The screen wake lock as the page takes and gives it back (headless
      // chromium has no screen to keep awake).
      seen.wakeLock = [];
      await page.exposeFunction('veltaroWakeLock', (what) => seen.wakeLock.push(what));
      await page.addInitScript(() => {
        Object.defineProperty(navigator, 'wakeLock', { value: { request: async (type) => {
          window.veltaroWakeLock(type === 'screen' ? 'request' : type);
          return { release: async () => window.veltaroWakeLock('release') };
        } } });
      });
    }
    if (scenario === 'nowebusb') await page.addInitScript(() => { delete Navigator.prototype.usb; });
    await page.goto(`${origin}/`);
    await scenarios[scenario](page, seen, browser);
  } catch (e) {
    failure = String(e && e.stack || e);
  } finally {
    await browser.close();
    server.kill();
  }
  seen.failure = failure;
  console.log(JSON.stringify(seen));
  process.exitCode = failure ? 1 : 0;
})();
