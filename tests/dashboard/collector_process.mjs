// The collector as the browser tests run it: on a free loopback port with a
// data folder and an admin token of the test's own, ready once it has said
// where it listens and where its dashboard is.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// startCollector(BINARY, DIR, EXTRA_ARGS) -> { child, base, token, ca }
export async function startCollector(binary, dir, extraArgs = []) {
  const tokenFile = path.join(dir, 'admin-token');
  const token = crypto.randomBytes(24).toString('hex');
  fs.writeFileSync(tokenFile, `${token}\n`, { mode: 0o600 });
  const child = spawn(binary, ['--listen', '127.0.0.1', '--port', '0', '--rate', '0',
    '--data-dir', path.join(dir, 'data'), '--admin-token-file', tokenFile, ...extraArgs],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stderr.resume();
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the collector did not start:\n${out}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/listening on (https:\/\/127\.0\.0\.1:\d+\/)/);
      if (m && out.includes('Dashboard:')) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the collector exited (${code}):\n${out}`)));
  });
  const ca = fs.readFileSync(path.join(dir, 'data', 'ca.pem'));
  return { child, base, token, ca };
}

// Headless Chromium that may reach the collector on loopback and nothing
// else, and its first page. Its profile (and HOME) is a folder of its own,
// removed once the browser is closed: Chromium writes there as it shuts
// down, after a test's own hooks may have removed the test's folder. The
// caller closes it.
export async function launchLoopbackBrowser(chromium, { width, height, timezoneId, env = {} }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'netcheck-chromium-'));
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      ignoreHTTPSErrors: true,
      viewport: { width, height },
      ...(timezoneId ? { timezoneId } : {}),
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic'],
      env: { ...process.env, HOME: profile, ...env },
    });
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
  await browser.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') route.continue(); else route.abort();
  });
  const page = browser.pages()[0] || await browser.newPage();
  return { browser, page };
}
