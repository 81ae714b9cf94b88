// A page served from a public address may not reach 127.0.0.1 until the user allows it: the
// page says what to allow, and connects once the loopback-network permission is granted.
// Chromium plays the page as public with --ip-address-space-overrides.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import * as h from './harness.mjs';

const why = await h.missing();

describe('a public page', {skip: why || false}, () => {
  let stack;
  let browser;

  before(async () => {
    stack = await h.startStack();
    browser = await h.launch([`--ip-address-space-overrides=127.0.0.1:${stack.serverPort}=public`]);
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  test('is blocked, says what to allow, and connects once allowed', async () => {
    const context = await h.newContext(browser);
    const page = await context.newPage();
    await page.goto(h.pageUrl(stack));
    const notice = page.locator('#connection-notice[data-notice="blocked"]');
    await notice.waitFor({timeout: 20000});
    const text = await notice.textContent();
    assert.match(text, /did not let this page reach the agent/);
    assert.match(text, /loopback-network/);
    assert.match(text, /LoopbackNetworkAllowedForUrls/);
    await h.screenshot(page, 'blocked');

    // What the user's "Allow" does: grant the permission to the page's origin.
    const cdp = await browser.newBrowserCDPSession();
    const {targetInfos} = await cdp.send('Target.getTargets');
    const target = targetInfos.find((t) => t.type === 'page' && t.url.startsWith(stack.origin));
    await cdp.send('Browser.setPermission', {
      permission: {name: 'loopback-network'},
      setting: 'granted',
      origin: stack.origin,
      browserContextId: target.browserContextId,
    });
    await notice.getByRole('button', {name: 'Retry'}).click();
    await page.locator('#agent-version', {hasText: 'version'}).waitFor({timeout: 20000});
    assert.equal((await page.locator('#agent-status').textContent()).trim(), 'Connected (wss)');
    // And a test runs: one TCP port through the firewall test.
    await page.locator('#tab-firewall').click();
    await page.locator('#f-tcp').fill(String(stack.firewallPorts));
    await page.locator('#f-udp').fill('');
    assert.equal(await h.runAndWait(page), 'done');
    assert.match(await page.locator('#report-id').textContent(), /^\d+$/);
    await context.close();
  });
});
