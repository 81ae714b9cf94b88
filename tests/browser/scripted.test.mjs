// The page against a scripted agent: every text the agent sends is shown as text (markup in
// hop names, addresses, errors and the audit never becomes elements), and a page whose agent
// goes away mid-test says so, offers Retry and runs the test again once the agent answers.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import * as h from './harness.mjs';
import {startScriptedAgent} from './scripted_agent.mjs';

const why = await h.missing();

describe('the page against a scripted agent', {skip: why || false}, () => {
  let stack;
  let agent;
  let browser;
  let context;

  before(async () => {
    stack = await h.startStack({agent: false});
    agent = await startScriptedAgent();
    browser = await h.launch();
    context = await h.newContext(browser);
  });

  after(async () => {
    await browser?.close();
    await agent?.close();
    await stack?.stop();
  });

  const query = () => ({prefer: 'ws'});
  const open = (q) => h.openConnected(context, {...stack, wsPort: agent.port, wssPort: 1}, q);

  test('markup from the agent is shown as text, never made into elements', async () => {
    agent.setMode('hostile');
    const page = await open({...query(), test: 'route', way: 'client'});
    assert.equal(await h.runAndWait(page), 'error');
    const view = page.locator('#run-view');
    assert.equal(await view.locator('img, b, script:not([src])').count(), 0);
    const text = await view.textContent();
    assert.ok(text.includes('name<img src=x onerror="window.__pwned=1"><b>bold</b>'), text);
    assert.ok(text.includes('Something went wrong <img'), text);
    assert.equal(await page.locator('#run-notice code').count(), 0, 'backquotes stay text');
    assert.ok(text.includes('`quoted`'));
    assert.ok(
        (await page.locator('#audit').textContent()).includes('<script>window.__pwned=2</script>'));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal((await page.locator('#report-id').textContent()).trim(), '7');
    await page.close();
  });

  test('an agent lost mid-test: the page says so and retries', async () => {
    agent.setMode('lose');
    const page = await open({...query(), test: 'speed'});
    assert.equal(await h.runAndWait(page), 'agent-lost');
    const notice = page.locator('#run-notice[data-notice="agent-lost"]');
    assert.match(await notice.textContent(), /lost during the test/);
    agent.setMode('speed');
    await notice.getByRole('button', {name: 'Retry'}).click();
    await page.locator('#run-view[data-outcome="done"]').waitFor();
    assert.equal((await page.locator('#report-id').textContent()).trim(), '8');
    await page.close();
  });

  test('a test type the agent does not know: the page says so', async () => {
    agent.setMode('unknown');
    const page = await open({...query(), test: 'capacity'});
    assert.equal(await h.runAndWait(page), 'error');
    assert.match(
        await page.locator('#run-notice[data-notice="unknown-type"]').textContent(),
        /does not know the Capacity test/);
    assert.equal(await page.locator('#report').isHidden(), true);
    await page.close();
  });
});
