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
const path = require('path');

const [scenario, site, shots] = process.argv.slice(2);
const port = Number(process.env.VELTARO_WEB_PORT || 8765);
const origin = `http://127.0.0.1:${port}`;

function serve() {
  const server = spawn('python3', [path.join(__dirname, '../../tools/web-server.py'), site, String(port)],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    server.stdout.once('data', () => resolve(server));
    server.once('exit', (code) => reject(new Error(`the server ended (${code})`)));
  });
}

// Every text the status line showed, in order, and the console's complaints.
async function watch(page, seen) {
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') seen.console.push(m.text()); });
  page.on('pageerror', (e) => seen.console.push(String(e)));
  await page.exposeFunction('veltaroSawStatus', (t) => seen.status.push(t));
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const s = document.getElementById('status');
      window.veltaroSawStatus(s.textContent);
      new MutationObserver(() => window.veltaroSawStatus(s.textContent)).observe(s, { childList: true, characterData: true, subtree: true });
    });
  });
}

const shot = (page, name) => page.screenshot({ path: path.join(shots, `${scenario}-${name}.png`) });
const statusIs = (page, pattern, timeout = 20000) =>
  page.waitForFunction((p) => new RegExp(p).test(document.getElementById('status').textContent), pattern, { timeout });
const outcome = async (page, timeout = 120000) => {
  await page.waitForSelector('#outcome[open]', { timeout });
  return { title: await page.textContent('#outcome-title'), message: await page.textContent('#outcome-message') };
};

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
    await page.click('#outcome-ok');
    expect(await page.isVisible('#after'), 'no words on switching the Veltaro off and on after OK');
    expect(await page.isVisible('#save-log'), 'no "Save the log" after the outcome');
    await shot(page, 'update-after');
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
    const page = await browser.newPage();
    await watch(page, seen);
    await page.goto(`${origin}/`);
    await scenarios[scenario](page, seen);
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
