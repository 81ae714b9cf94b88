// A public page served over https, once the user has granted it loopback-network, reaches the
// agent over plain ws: loopback is exempt from mixed-content blocking, so an agent whose wss
// certificate the browser does not trust is still usable from a provider's https page. The page
// is served here by a small https file server of the test's own (plimsek-server speaks plain
// http) and played as public with --ip-address-space-overrides; its test server is
// plimsek-server on loopback.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {createServer} from 'node:https';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as h from './harness.mjs';

const why = await h.missing();

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves web/ over https with a certificate made for this run; answers its origin.
async function startHttpsPages(scratch) {
  const key = path.join(scratch, 'key.pem');
  const cert = path.join(scratch, 'cert.pem');
  execFileSync(
      'openssl',
      [
        'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
        '-keyout', key, '-out', cert
      ],
      {stdio: 'ignore'});
  const web = path.join(h.root, 'web');
  const server = createServer({key: readFileSync(key), cert: readFileSync(cert)}, (req, res) => {
    const name = new URL(req.url, 'https://x').pathname;
    const file = path.join(web, name === '/' ? 'index.html' : path.normalize(name));
    if (!file.startsWith(web + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, {'content-type': types[path.extname(file)] || 'application/octet-stream'});
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

describe('a public https page', {skip: why || false}, () => {
  let stack;
  let pages;
  let browser;
  let scratch;

  before(async () => {
    scratch = mkdtempSync(path.join(tmpdir(), 'zorvi-https-page-'));
    stack = await h.startStack();
    pages = await startHttpsPages(scratch);
    browser =
        await h.launch([`--ip-address-space-overrides=127.0.0.1:${pages.address().port}=public`]);
  });

  after(async () => {
    await browser?.close();
    pages?.close();
    await stack?.stop();
    if (scratch) rmSync(scratch, {recursive: true, force: true});
  });

  test('granted loopback-network, opens plain ws to the agent and runs a test', async () => {
    const origin = `https://127.0.0.1:${pages.address().port}`;
    const context = await h.newContext(browser);  // accepts the page's own certificate
    const page = await context.newPage();
    const q = new URLSearchParams({
      ws: String(stack.wsPort),
      wss: String(stack.wssPort),
      prefer: 'ws',
      server: stack.server,
    });
    await page.goto(`${origin}/?${q}`);
    const notice = page.locator('#connection-notice[data-notice="blocked"]');
    await notice.waitFor({timeout: 20000});

    const cdp = await browser.newBrowserCDPSession();
    const {targetInfos} = await cdp.send('Target.getTargets');
    const target = targetInfos.find((t) => t.type === 'page' && t.url.startsWith(origin));
    await cdp.send('Browser.setPermission', {
      permission: {name: 'loopback-network'},
      setting: 'granted',
      origin,
      browserContextId: target.browserContextId,
    });
    await notice.getByRole('button', {name: 'Retry'}).click();
    await page.locator('#agent-version', {hasText: 'version'}).waitFor({timeout: 20000});
    assert.equal((await page.locator('#agent-status').textContent()).trim(), 'Connected (ws)');

    await page.locator('#tab-firewall').click();
    await page.locator('#f-tcp').fill(String(stack.firewallPorts));
    await page.locator('#f-udp').fill('');
    assert.equal(await h.runAndWait(page), 'done', await page.locator('#run-notice').textContent());
    assert.match(await page.locator('#report-id').textContent(), /^\d+$/);
    await context.close();
  });
});
