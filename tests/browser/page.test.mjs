// The test page in Chromium against plimsek-server and the agent on loopback: it connects over
// wss and ws, runs every test type end to end and shows its results and report id (stored by
// the server), keeps two tabs apart, starts clean after a reload mid-test, and tells a public
// page's user what to allow. Screenshots of the results go to docs/screenshots/.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import * as h from './harness.mjs';

const why = await h.missing();
if (why) console.log(`# browser tests skipped: ${why}`);

describe('test page in Chromium', {skip: why || false}, () => {
  let stack;
  let browser;
  let context;

  before(async () => {
    stack = await h.startStack();
    browser = await h.launch();
    context = await h.newContext(browser);
  });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  async function reportStored(id, plugin) {
    const reports = await h.storedReports(stack, Number(id) - 1);
    const report = reports.find((r) => String(r.id) === String(id));
    assert.ok(report, `report ${id} is stored`);
    if (plugin) assert.equal(report.plugin, plugin);
    return report;
  }

  async function finishedRun(page, type, plugin, extra = {}) {
    assert.equal(
        await h.runAndWait(page, extra.timeout), 'done',
        await page.locator('#run-notice').textContent());
    const id = (await page.locator('#report-id').textContent()).trim();
    assert.match(id, /^\d+$/);
    assert.equal(
        await page.locator('#report-link').getAttribute('href'),
        `${stack.admin}/inspect/report?id=${id}`);
    await reportStored(id, plugin);
    const inspect = await fetch(`${stack.admin}/inspect/report?id=${id}`);
    assert.equal(inspect.status, 200, 'the report link opens the server\'s page of that report');
    const open = await fetch(`${stack.origin}/inspect/report?id=${id}`);
    assert.equal(open.status, 404, 'the public port shows no stored report');
    assert.equal(
        await page.locator('#audit-box').evaluate((d) => d.open), false,
        'the audit text is folded away');
    assert.ok((await page.locator('#audit').textContent()).length > 100);
    if (!extra.noShot) await h.screenshot(page, type);
    return id;
  }

  test('connects over wss first and shows the version', async () => {
    const page = await h.openConnected(context, stack);
    assert.equal((await page.locator('#agent-status').textContent()).trim(), 'Connected (wss)');
    assert.match(await page.locator('#agent-version').textContent(), /version 5\.46/);
    assert.equal(
        await page.locator('#server').inputValue(), stack.server,
        'the page\'s own server by default');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('connects over plain ws', async () => {
    const page = await h.openConnected(context, stack, {prefer: 'ws'});
    assert.equal((await page.locator('#agent-status').textContent()).trim(), 'Connected (ws)');
    await page.close();
  });

  test('wss refused (certificate not trusted): falls back to ws and says why', async () => {
    const strict = await browser.newContext();  // checks the agent's self-signed certificate
    const page = await h.openConnected(strict, stack);
    assert.equal((await page.locator('#agent-status').textContent()).trim(), 'Connected (ws)');
    await page.locator('#connection-notice[data-notice="certificate"]').waitFor();
    await strict.close();
  });

  test('no agent on the ports: says how to start it', async () => {
    const page = await context.newPage();
    await page.goto(
        h.pageUrl({...stack, wsPort: stack.firewallPorts, wssPort: stack.firewallPorts + 1}));
    const notice = page.locator('#connection-notice[data-notice="no-agent"]');
    await notice.waitFor({timeout: 20000});
    assert.match(await notice.textContent(), /zorvi/);
    await page.close();
  });

  // The tab list as a keyboard or screen-reader user meets it: named roles, one tab stop, the
  // arrow keys (wrapping), Home and End, and a panel named after the selected tab.
  test('test tabs: roles and names, one tab stop, arrow keys, Home and End', async () => {
    const page = await h.openConnected(context, stack);
    const list = page.getByRole('tablist', {name: 'Test type'});
    const names = ['Speed', 'Efficiency', 'Capacity', 'VoIP', 'Firewall', 'Route', 'DHCP'];
    assert.deepEqual(await list.getByRole('tab').allTextContents(), names);
    const selected = async () => {
      const tab = list.getByRole('tab', {selected: true});
      assert.equal(await tab.count(), 1, 'one selected tab');
      const name = (await tab.textContent()).trim();
      assert.equal(
          await page.evaluate(() => document.activeElement?.getAttribute('role')), 'tab',
          'the focus stays on the tabs');
      assert.equal(await tab.evaluate((t) => t === document.activeElement), true, name);
      const stops = await list.getByRole('tab').evaluateAll((tabs) => tabs.map((t) => t.tabIndex));
      assert.deepEqual(stops, names.map((n) => (n === name ? 0 : -1)), `tab stops for ${name}`);
      const panel = page.getByRole('tabpanel', {name});
      assert.equal(await panel.count(), 1, `a panel named ${name}`);
      assert.equal(await tab.getAttribute('aria-controls'), await panel.getAttribute('id'));
      return name;
    };
    // Tab from the Connect form's last button reaches the selected tab only, then the panel.
    await page.locator('#disconnect').focus();
    await page.keyboard.press('Tab');
    assert.equal(await selected(), 'Speed');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'f-testtime');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await selected(), 'Speed');
    const steps = [
      ['ArrowRight', 'Efficiency'],
      ['ArrowRight', 'Capacity'],
      ['ArrowLeft', 'Efficiency'],
      ['ArrowLeft', 'Speed'],
      ['ArrowLeft', 'DHCP'],
      ['ArrowRight', 'Speed'],
      ['End', 'DHCP'],
      ['Home', 'Speed'],
      ['End', 'DHCP'],
      ['ArrowLeft', 'Route'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      assert.equal(await selected(), want, `after ${key}`);
    }
    // The panel holds the selected test's form.
    assert.equal(await page.locator('#test-panel #f-pingsperhop').count(), 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // zorvi-client.js in the browser against the agent: the version exchange's other calls.
  test('the client\'s version calls against the agent', async () => {
    const page = await context.newPage();
    await page.goto(h.pageUrl(stack, {autoconnect: '0'}));
    const answers = await page.evaluate(async ({ws}) => {
      const {ZorviClient} = await import('/zorvi-client.js');
      const client = new ZorviClient({plainPort: ws});
      await client.connect({prefer: 'ws'});
      const out = {
        check: await client.checkVersion(500, 599),
        password: await client.sendPassword('mopleraxundi'),
        wrong: await client.sendPassword('mopleraxundi '),
        required: await client.checkVersion(600, 699),
        accept: await client.acceptUpdate(),
      };
      client.close();
      return out;
    }, {ws: stack.wsPort});
    assert.deepEqual(answers.check, {version: '5.46', action: 'proceed'});
    assert.deepEqual(answers.password, {version: null, action: 'proceed'});
    assert.deepEqual(answers.wrong, {version: null, action: 'password-refused'});
    assert.equal(answers.required.action, 'required');
    assert.match(answers.required.link, /546&min=600&max=699$/);
    assert.deepEqual(answers.accept, {version: null, action: 'update-accepted'});
    await page.close();
  });

  test('speed test end to end: live rate chart, both directions, report stored', async () => {
    const page = await h.openConnected(context, stack, {test: 'speed', testtime: '2000'});
    await finishedRun(page, 'speed', 'act');
    const table = await page.locator('#results table').first().textContent();
    assert.match(table, /Download/);
    assert.match(table, /Upload/);
    assert.match(table, /\d+\.\d\d [MG]bit\/s/);
    const points = await page.locator('#rate-chart').getAttribute('data-points');
    const [, down, up] = /download:(\d+) upload:(\d+)/.exec(points) ?? [];
    assert.ok(Number(down) > 0 && Number(up) > 0, `the chart drew both directions (${points})`);
    const bar = page.getByRole('progressbar', {name: 'Test progress'});
    assert.equal(await bar.getAttribute('aria-valuenow'), '100');
    await page.close();
  });

  test('efficiency test end to end', async () => {
    const page = await h.openConnected(context, stack, {test: 'efficiency', testtime: '2000'});
    await finishedRun(page, 'efficiency', 'act');
    assert.match(await page.locator('#results').textContent(), /Throughput\s*\d/);
    await page.close();
  });

  test('capacity test: streams of the search and each direction\'s capacity', async () => {
    const page = await h.openConnected(
        context, stack, {test: 'capacity', confirmations: '1', losswait: '200'});
    await finishedRun(page, 'capacity', 'capacity', {timeout: 90000});
    assert.ok(await page.locator('#live-cycles tbody tr').count() >= 2);
    assert.match(await page.locator('#results').textContent(), /Capacity\s*\d+\.\d\d Mbit\/s/);
    await page.close();
  });

  test('VoIP test: both streams', async () => {
    const page = await h.openConnected(context, stack, {test: 'voip', simulationseconds: '2'});
    await finishedRun(page, 'voip', 'voip');
    const text = await page.locator('#results').textContent();
    assert.match(text, /Upstream\s*Downstream/);
    assert.match(text, /MOS\s*\d\.\d\s*\d\.\d/);
    assert.equal(await page.locator('#voip-up .stream-state').textContent(), 'measured');
    await page.close();
  });

  test('firewall test: ports tick, lists of open ports', async () => {
    const p = stack.firewallPorts;
    const page = await h.openConnected(context, stack, {
      test: 'firewall',
      tcp: `${p}-${p + 1}`,
      udp: `${p + 2}-${p + 3}`,
      timeout: '1000',
    });
    await finishedRun(page, 'firewall', 'firewall');
    assert.equal((await page.locator('#fw-open .count').textContent()).trim(), '4');
    const text = await page.locator('#results').textContent();
    assert.ok(text.includes(`TCP${p}–${p + 1}`), text);
    assert.ok(text.includes(`UDP${p + 2}–${p + 3}`), text);
    await page.close();
  });

  test('route test: hop tables of both traces', async () => {
    const page = await h.openConnected(context, stack, {
      test: 'route',
      pingsperhop: '2',
      pingtimeout: '1000',
      nodetimeout: '300',
      nullhop: '2',
    });
    await finishedRun(page, 'route', 'route');
    const captions = await page.locator('#results table.hops caption').allTextContents();
    assert.equal(captions.length, 2);
    assert.deepEqual(captions, [
      `From the test server (${stack.server}) to this machine`,
      'From this machine to 127.0.0.1',
    ]);
    assert.match(await page.locator('#results table.hops').first().textContent(), /127\.0\.0\.1/);
    await page.close();
  });

  test('route test one way: the server\'s trace, or this machine\'s', async () => {
    const quick =
        {test: 'route', pingsperhop: '1', pingtimeout: '1000', nodetimeout: '300', nullhop: '1'};
    // The audit text (the engine's log) says which side traced.
    for (const [way, caption, traced] of [
             ['server', `From the test server (${stack.server}) to this machine`, /from server/],
             ['client', 'From this machine to 127.0.0.1', /Starting TraceRoute to 127\.0\.0\.1/],
    ]) {
      const page = await h.openConnected(context, stack, {...quick, way});
      await finishedRun(page, 'route', 'route', {noShot: true});
      assert.deepEqual(
          await page.locator('#results table.hops caption').allTextContents(), [caption], way);
      assert.match(await page.locator('#audit').textContent(), traced, way);
      await page.close();
    }
  });

  test(
      'DHCP test, inside a private network namespace', {
        skip: process.env.ZORVI_BROWSER_PRIVATE_NET === '1' ?
            false :
            'DISCOVERs are broadcast on the machine\'s segment: run inside a private network namespace (tests/browser/run does, as root)',
      },
      async () => {
        const page = await h.openConnected(context, stack, {test: 'dhcp', retry: '0', timeo: '1'});
        await finishedRun(page, 'dhcp', null, {timeout: 30000});
        assert.match(await page.locator('#results').textContent(), /DHCP offer/);
        await page.close();
      });

  test('two tabs at once: each sees only its own messages', async () => {
    const first =
        await h.openConnected(context, stack, {test: 'speed', testtime: '4000', doupload: 'no'});
    const second =
        await h.openConnected(context, stack, {test: 'speed', testtime: '1000', doupload: 'no'});
    const firstDone = h.runAndWait(first);
    await first.locator('#progress[aria-valuenow]:not([aria-valuenow="0"])').waitFor();
    // The agent runs one test at a time: the second request waits a second, then is refused.
    assert.equal(await h.runAndWait(second), 'error');
    await second.locator('#run-notice[data-notice="busy"]').waitFor();
    assert.equal(await firstDone, 'done');
    const a = await first.evaluate(() => window.zorviPage.messages);
    const b = await second.evaluate(() => window.zorviPage.messages);
    assert.ok(
        !a.some((m) => /busy/i.test(m)), 'the first tab never sees the second one\'s refusal');
    assert.ok(
        !b.some((m) => m.startsWith('%%010100010701020000100&dir=')),
        'the second tab never sees the first one\'s results');
    assert.ok(b.length < 10, `the second tab got only its own few messages (${b.length})`);
    await first.close();
    await second.close();
  });

  test('a reload mid-test starts clean', async () => {
    const page = await h.openConnected(context, stack, {test: 'speed', testtime: '20000'});
    await page.locator('#run:not([disabled])').click();
    await page.locator('#progress[aria-valuenow]:not([aria-valuenow="0"])').waitFor();
    await page.reload();
    await page.locator('#agent-version', {hasText: 'version'}).waitFor();
    assert.equal(await page.locator('#run-view').isHidden(), true);
    await page.locator('#f-testtime').fill('1000');
    await finishedRun(page, 'speed', 'act', {noShot: true});
    await page.close();
  });

  test('cancel stops the test; the next one runs', async () => {
    const page = await h.openConnected(context, stack, {test: 'speed', testtime: '20000'});
    await page.locator('#run:not([disabled])').click();
    await page.locator('#progress[aria-valuenow]:not([aria-valuenow="0"])').waitFor();
    await page.locator('#cancel').click();
    await page.locator('#run-view[data-outcome="cancelled"]').waitFor();
    await page.locator('#agent-version', {hasText: 'version'}).waitFor();
    await page.locator('#f-testtime').fill('1000');
    assert.equal(await h.runAndWait(page), 'done');
    await page.close();
  });
});
