// scripts/demo --browser as a newcomer runs it: it prints the test page's address, the page
// loads and connects to the agent from there, plimsek-server has every port a tab needs open
// (as its configuration answer advertises them), and Ctrl-C (SIGINT to the whole process
// group, as a terminal sends it) or SIGTERM to the script stops the server and the agent, with
// nothing left behind.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import dgram from 'node:dgram';
import {existsSync, readdirSync, readFileSync} from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {describe, test} from 'node:test';

import * as h from './harness.mjs';

const why = await h.missing();

// The processes whose parent is pid: [{pid, name}].
function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // gone meanwhile
    }
    const close = stat.lastIndexOf(')');
    const name = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    if (ppid === pid) out.push({pid: Number(entry), name});
  }
  return out;
}

function tcpOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// True when some socket holds the UDP port (a bind of our own fails with EADDRINUSE).
function udpHeld(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.once('error', (e) => {
      s.close();
      resolve(e.code === 'EADDRINUSE');
    });
    s.bind(port, '127.0.0.1', () => s.close(() => resolve(false)));
  });
}

// Starts the demo in a process group of its own; resolves once it printed the page's address.
async function startDemo() {
  const demo = spawn(path.join(h.root, 'scripts', 'demo'), ['--browser'], {
    cwd: h.root,
    env: {...process.env, ZORVI_DEMO_BUILD: h.build},
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  demo.stdout.on('data', (d) => (output += d));
  demo.stderr.on('data', (d) => (output += d));
  const exited =
      new Promise((resolve) => demo.once('exit', (code, signal) => resolve({code, signal})));
  const address = /the test page: (http:\/\/127\.0\.0\.1:(\d+)\/\?ws=(\d+)&wss=(\d+))/;
  const deadline = Date.now() + 60000;
  let found = null;
  while (!(found = address.exec(output))) {
    if (demo.exitCode !== null) throw new Error(`demo exited (${demo.exitCode}):\n${output}`);
    if (Date.now() > deadline) {
      process.kill(-demo.pid, 'SIGKILL');
      throw new Error(`no address within 60 s:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const [, url, http, ws, wss] = found;
  return {
    demo,
    exited,
    output: () => output,
    url,
    http: Number(http),
    ws: Number(ws),
    wss: Number(wss),
    // From the lines that follow the address (read once the demo is over).
    scratch: () => /logs: (\/\S+)\/server\.err/.exec(output)?.[1],
  };
}

// What a tab needs of the server, as the configuration answer that the agent reads advertises
// it: [key, protocols].
const kServicePorts = [
  ['pkz.download.port', ['tcp']],                                  // speed, efficiency
  ['pkz.upload.port', ['tcp']], ['capacity.port', ['udp']],        // capacity
  ['voip.port', ['udp']],                                          // VoIP streams
  ['voip.uploadport', ['udp']], ['voip.sipport', ['udp', 'tcp']],  // the SIP probe
];

describe('scripts/demo --browser', {skip: why || false}, () => {
  for (const [how, signal] of [['Ctrl-C', 'SIGINT'], ['SIGTERM', 'SIGTERM']]) {
    test(
        `serves the page with every tab's ports open; ${how} stops both`, {timeout: 90000},
        async () => {
          const run = await startDemo();
          try {
            const kids = childrenOf(run.demo.pid)
                             .filter((c) => ['plimsek-server', 'zorvi'].includes(c.name));
            assert.deepEqual(
                kids.map((c) => c.name).sort(), ['plimsek-server', 'zorvi'], run.output());
            const origin = `http://127.0.0.1:${run.http}`;
            const page = await fetch(`${origin}/`);
            assert.equal(page.status, 200);
            assert.match(await page.text(), /<title>Network test/);
            const config = Object.fromEntries(
                (await (await fetch(`${origin}/plimsek/PlimsekServer/pkz`)).text())
                    .split('\n')
                    .filter(Boolean)
                    .map((l) => l.split('=')));
            for (const [key, protocols] of kServicePorts) {
              const port = Number(config[key]);
              assert.ok(port > 0, `${key} advertised (${JSON.stringify(config)})`);
              if (protocols.includes('tcp')) assert.ok(await tcpOpen(port), `${key} ${port} TCP`);
              if (protocols.includes('udp')) assert.ok(await udpHeld(port), `${key} ${port} UDP`);
            }
            assert.ok(await tcpOpen(run.ws), 'the agent\'s ws port');
            assert.ok(await tcpOpen(run.wss), 'the agent\'s wss port');

            if (signal === 'SIGINT') {
              // The printed address as it is: the page connects to this agent.
              const browser = await h.launch();
              try {
                const context = await h.newContext(browser);
                const tab = await context.newPage();
                await tab.goto(run.url);
                await tab.locator('#agent-version', {hasText: 'version'}).waitFor({timeout: 20000});
                assert.equal(await tab.locator('#server').inputValue(), `127.0.0.1:${run.http}`);
              } finally {
                await browser.close();
              }
            }

            // Ctrl-C reaches the whole foreground group; SIGTERM comes to the script alone.
            process.kill(signal === 'SIGINT' ? -run.demo.pid : run.demo.pid, signal);
            const end = await Promise.race([
              run.exited,
              new Promise((r) => setTimeout(() => r(null), 15000)),
            ]);
            assert.ok(end, `the demo ended within 15 s:\n${run.output()}`);
            assert.equal(end.code, signal === 'SIGINT' ? 130 : 143, run.output());
            for (const c of kids)
              assert.equal(existsSync(`/proc/${c.pid}`), false, `${c.name} is gone`);
            assert.equal(await tcpOpen(run.http), false, 'the server\'s port is closed');
            assert.equal(await tcpOpen(run.ws), false, 'the agent\'s port is closed');
            const scratch = run.scratch();
            assert.ok(scratch, `the logs' directory was named:\n${run.output()}`);
            assert.equal(existsSync(scratch), false, 'the scratch directory is removed');
          } finally {
            if (run.demo.exitCode === null) {
              try {
                process.kill(-run.demo.pid, 'SIGKILL');
              } catch {
                // already gone
              }
            }
          }
        });
  }
});
