// What the browser tests stand on: plimsek-server (serving the worktree's web/ at /) and the
// agent on free loopback ports, Debian's Chromium driven by playwright-core, and helpers to
// open the test page pointed at them.
//
// Everything started here is stopped by stop(): the browsers, then the processes by their own
// ids. Ports are picked at random and checked free (TCP and UDP) just before the start.

import {spawn} from 'node:child_process';
import dgram from 'node:dgram';
import {closeSync, existsSync, mkdirSync, mkdtempSync, openSync, rmSync} from 'node:fs';
import net from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const build = process.env.ZORVI_BUILD_DIR ? path.resolve(process.env.ZORVI_BUILD_DIR) :
                                                   path.join(root, 'build');
export const chromiumPath = process.env.ZORVI_CHROMIUM || '/usr/bin/chromium';
export const screenshotDir = path.join(root, 'docs', 'screenshots');
const serverBin = path.join(build, 'src/testserver/plimsek-server');
const agentBin = path.join(build, 'src/host/zorvi');

export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Why the browser tests cannot run here, or '' when they can.
export async function missing() {
  if (!existsSync(chromiumPath))
    return `no Chromium at ${chromiumPath} (apt-get install chromium; scripts/setup does)`;
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core is not installed (npm ci in tests/browser; scripts/setup does)';
  }
  for (const bin of [serverBin, agentBin]) {
    if (!existsSync(bin)) return `${bin} is not built (ninja -C build zorvi plimsek-server)`;
  }
  return '';
}

function tcpFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

function udpFree(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.once('error', () => {
      s.close();
      resolve(false);
    });
    s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A base port b with b .. b+count-1 free for TCP and UDP on 127.0.0.1.
async function freeRange(count) {
  for (let tries = 0; tries < 200; tries++) {
    const base = 30000 + Math.floor(Math.random() * 25000);
    let ok = true;
    for (let p = base; ok && p < base + count; p++) ok = (await tcpFree(p)) && (await udpFree(p));
    if (ok) return base;
  }
  throw new Error('no free ports');
}

async function waitListening(port, what, child) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} exited (${child.exitCode})`);
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on ${port}`);
}

// Starts plimsek-server and (unless options.agent is false) the agent; returns their ports and
// stop().
export async function startStack(options = {}) {
  const scratch = mkdtempSync(path.join(tmpdir(), 'zorvi-browser-'));
  const children = [];
  // Their output goes to files in the scratch directory (kept when ZORVI_BROWSER_KEEP is set).
  const serverLog = openSync(path.join(scratch, 'server.log'), 'w');
  const agentLog = openSync(path.join(scratch, 'agent.log'), 'w');
  const s = await freeRange(8);
  const server = spawn(
      serverBin,
      [
        '--port',
        String(s),
        '--download-port',
        String(s + 1),
        '--upload-port',
        String(s + 2),
        '--capacity-port',
        String(s + 3),
        '--capacity-max-bandwidth',
        '1250000',
        '--voip-port',
        String(s + 4),
        '--voip-upload-port',
        String(s + 5),
        '--sip-port',
        String(s + 6),
        '--xfer',
        '100000000000',
        '--tcp-stats',
        '--db',
        path.join(scratch, 'reports.db'),
        '--quiet',
        '--web',
        path.join(root, 'web'),
        '--admin-address',
        `127.0.0.1:${s + 7}`,
      ],
      {stdio: ['ignore', serverLog, serverLog]});
  children.push(server);
  await waitListening(s, 'plimsek-server', server);

  const a = options.agent === false ? 0 : await freeRange(3);
  const agentDir = path.join(scratch, 'agent');
  mkdirSync(agentDir);
  // options.agentArgs(serverPort): more words for the agent, e.g. an origin allow-list that names
  // (or does not name) the page's origin.
  const agentArgs = options.agentArgs ? options.agentArgs(s) : [];
  const agent =
      options.agent === false ? null : spawn(agentBin, [`-p${a}`, 'nogui', 'quiet', ...agentArgs], {
        stdio: ['ignore', agentLog, agentLog],
        env: {
          ...process.env,
          ZORVI_PROGRAM_DIR: agentDir,
          ZORVI_LOCK_FILE: path.join(agentDir, 'zorvi.lock')
        },
      });
  if (agent) {
    children.push(agent);
    await waitListening(a, 'the agent', agent);
    await waitListening(a + 2, 'the agent\'s TLS listener', agent);
  }

  const firewall = await freeRange(4);
  return {
    serverPort: s,
    server: `127.0.0.1:${s}`,
    origin: `http://127.0.0.1:${s}`,
    // The admin listener: metrics, readiness and the stored reports (never on the public port).
    admin: `http://127.0.0.1:${s + 7}`,
    wsPort: a,
    wssPort: a + 2,
    firewallPorts: firewall,
    async stop() {
      for (const c of children)
        if (c.exitCode === null) c.kill('SIGTERM');
      await Promise.all(children.map(
          (c) => (c.exitCode !== null ? null : new Promise((r) => c.once('exit', r)))));
      closeSync(serverLog);
      closeSync(agentLog);
      if (process.env.ZORVI_BROWSER_KEEP)
        console.log(`# kept ${scratch}`);
      else
        rmSync(scratch, {recursive: true, force: true});
    },
  };
}

export async function launch(extraArgs = []) {
  const {chromium} = await import('playwright-core');
  return chromium.launch({executablePath: chromiumPath, args: [...chromiumArgs, ...extraArgs]});
}

export async function newContext(browser) {
  return browser.newContext({ignoreHTTPSErrors: true, viewport: {width: 1100, height: 900}});
}

// The page's address with its query: the agent's ports, where its report link points (the
// admin listener, as on a one-machine demo) and any form presets.
export function pageUrl(stack, query = {}) {
  const q = new URLSearchParams(
      {ws: String(stack.wsPort), wss: String(stack.wssPort), reports: stack.admin, ...query});
  return `${stack.origin}/?${q}`;
}

// Opens the page and waits until it shows the agent's version; collects page errors.
export async function openConnected(context, stack, query = {}) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(pageUrl(stack, query));
  await page.locator('#agent-version', {hasText: 'version'}).waitFor({timeout: 20000});
  return page;
}

// Clicks Run and waits for the run to end (done, error or failure); returns the outcome.
export async function runAndWait(page, timeout = 60000) {
  await page.locator('#run:not([disabled])').click();
  await page.locator('#run-view[data-outcome]').waitFor({timeout});
  return page.locator('#run-view').getAttribute('data-outcome');
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, {recursive: true});
  await page.screenshot({path: path.join(screenshotDir, `${name}.png`), fullPage: true});
}

// The reports plimsek-server stored after id `after`, as its inspection answer lists them.
export async function storedReports(stack, after = 0) {
  const res = await fetch(`${stack.admin}/inspect/reports?after=${after}`);
  return res.json();
}
