// The agent's origin allow-list as a page meets it: an entry written with another case, the
// default port and a trailing slash still lets the page in, and a page whose site is not on
// the list is told that the agent refused it (the agent accepts the upgrade and closes with
// 1008), not that no agent is running.

import assert from 'node:assert/strict';
import {after, describe, test} from 'node:test';

import * as h from './harness.mjs';

const why = await h.missing();

describe('the origin allow-list', {skip: why || false}, () => {
  const stacks = [];
  let browser;

  after(async () => {
    await browser?.close();
    for (const s of stacks) await s.stop();
  });

  async function stackWith(agentArgs) {
    const stack = await h.startStack({agentArgs});
    stacks.push(stack);
    browser ??= await h.launch();
    return stack;
  }

  test('an entry in another case with a trailing slash lets its page in', async () => {
    const stack = await stackWith((port) => [`--allow-origin=HTTP://127.0.0.1:${port}/`]);
    const context = await h.newContext(browser);
    const page = await h.openConnected(context, stack, {prefer: 'ws'});
    assert.equal((await page.locator('#agent-status').textContent()).trim(), 'Connected (ws)');
    assert.equal(await page.locator('#connection-notice[data-notice="refused"]').count(), 0);
    await context.close();
  });

  test('a site that is not on the list is told the agent refused it', async () => {
    const stack = await stackWith(() => ['--allow-origin=https://tests.example']);
    const context = await h.newContext(browser);
    const page = await context.newPage();
    await page.goto(h.pageUrl(stack, {prefer: 'ws'}));
    const notice = page.locator('#connection-notice[data-notice="refused"]');
    await notice.waitFor({timeout: 20000});
    assert.match(await notice.textContent(), /refused this site/);
    assert.doesNotMatch(await notice.textContent(), /Is Zorvi running/);
    assert.equal(await page.locator('#agent-version', {hasText: 'version'}).count(), 0);
    await h.screenshot(page, 'refused');
    await context.close();
  });
});
