// What the page shows while a test runs, per test type: the rate over time (speed, efficiency,
// capacity), the streams of the capacity search, the hop table filling in (route), the ports
// ticking (firewall), both VoIP streams. startLive() builds the view in a container and
// returns { progress(p), started(p), done(result) }; `p` is the client library's progress
// object ({ kind, percent, direction, kbps, fields }).

import {LineChart} from './chart.js';
import {clear, el, table} from './dom.js';
import {hops, hopTable, mbps, routeCaption} from './results.js';

function field(p, key) { return p.fields?.[key]; }

function directionOf(p) {
  const d = p.direction ?? field(p, 'd') ?? field(p, 'dir');
  if (d === 'u' || d === 'up') return 'upload';
  return 'download';
}

function rateView(container, type) {
  const now =
      el('div', {class: 'now', id: 'live-rate'}, el('span', {class: 'now-value'}, '–'),
         el('span', {class: 'now-label'}, 'current rate'));
  const canvas =
      el('canvas', {class: 'chart', id: 'rate-chart', role: 'img', 'aria-label': 'Rate over time'});
  container.append(el('div', {class: 'rate-row'}, now, el('div', {class: 'chart-box'}, canvas)));
  const chart = new LineChart(canvas, {
    yUnit: 'Mbit/s',
    yFormat: (v) => String(Math.round(v * 100) / 100),
    xFormat: (v) => `${v} s`,
  });
  chart.addSeries('download', 'Download');
  if (type !== 'efficiency') chart.addSeries('upload', 'Upload');
  const t0 = performance.now();
  const cycles = [];
  let cycleBody = null;
  if (type === 'capacity') {
    const t = table(
        ['Stream', 'Direction', 'Attempted', 'Achieved', 'Loss'], [],
        {caption: 'Streams so far', plain: true});
    t.id = 'live-cycles';
    cycleBody = t.tBodies[0];
    container.append(t);
  }
  return {
    cycles,
    progress(p) {
      const kbps = p.kbps ?? (field(p, 'cbw') !== undefined ? Number(field(p, 'cbw')) : undefined);
      const dir = directionOf(p);
      if (Number.isFinite(kbps) && kbps >= 0) {
        chart.add(dir, (performance.now() - t0) / 1000, kbps / 1000);
        now.firstChild.textContent = mbps(kbps, 1);
        now.lastChild.textContent = dir === 'upload' ? 'upload now' : 'download now';
      }
      if (cycleBody && field(p, 'tc') !== undefined) {
        const c = {
          n: Number(field(p, 'tc')),
          direction: dir === 'upload' ? 'Upload' : 'Download',
          attempted: Number(field(p, 'tbw')),
          achieved: Number(field(p, 'abw')),
          loss: field(p, 'ls')
        };
        cycles.push(c);
        cycleBody.append(
            el('tr', {}, el('td', {}, String(c.n)), el('td', {}, c.direction),
               el('td', {}, mbps(c.attempted / 1000)), el('td', {}, mbps(c.achieved / 1000)),
               el('td', {}, `${c.loss} %`)));
      }
    },
    done() {
      if (now.lastChild.textContent.endsWith(' now')) {
        now.lastChild.textContent = now.lastChild.textContent.replace(/ now$/, ' at the end');
      }
      const caption = container.querySelector('#live-cycles caption');
      if (caption)
        caption.textContent = cycles.length ? 'Streams of the search' : 'No stream finished';
    },
  };
}

function routeView(container, params) {
  const phases = new Map();  // dir → { box }
  const boxFor = (f) => {
    const key = f.dir || 'from';
    if (!phases.has(key)) {
      const box = el('div', {class: 'hop-box', 'data-dir': key});
      container.append(box);
      phases.set(key, box);
    }
    return phases.get(key);
  };
  return {
    progress(p) {
      const f = p.fields || {};
      if (f.hopdata === undefined) return;
      const box = boxFor(f);
      clear(box).append(hopTable(hops(f.hopdata), routeCaption(f, params)));
    },
    done(result) {
      for (const r of result.results) phases.delete(r.fields?.dir);
      clear(container);
    },
  };
}

function firewallView(container) {
  const counter = (id, label) =>
      el('div', {class: 'counter', id}, el('span', {class: 'count'}, '0'), el('span', {}, label));
  const open = counter('fw-open', 'open'), blocked = counter('fw-blocked', 'blocked');
  const port =
      el('div', {class: 'counter wide', id: 'fw-port'}, el('span', {class: 'count'}, '–'),
         el('span', {}, 'port under test'));
  const total =
      el('div', {class: 'counter', id: 'fw-total'}, el('span', {class: 'count'}, '–'),
         el('span', {}, 'ports to test'));
  container.append(el('div', {class: 'counters'}, open, blocked, port, total));
  const set = (node, text) => {
    node.firstChild.textContent = text;
  };
  return {
    started(p) {
      if (p.fields?.ptbt !== undefined) set(total, p.fields.ptbt);
    },
    progress(p) {
      const f = p.fields || {};
      if (f.po !== undefined) set(open, f.po);
      if (f.pb !== undefined) set(blocked, f.pb);
      if (f.info !== undefined) set(port, f.info);
      if (f.blk === 'comp') set(port, 'done');
    },
    done() {},
  };
}

function voipView(container, params) {
  const secs = Number(params.simulationseconds) || 10;
  const stream = (id, title, arrow) =>
      el('div', {class: 'stream', id}, el('span', {class: 'arrow', 'aria-hidden': 'true'}, arrow),
         el('div', {}, el('strong', {}, title), el('span', {class: 'stream-state'}, 'waiting')));
  const up = stream('voip-up', 'Upstream: this machine → server', '↑');
  const down = stream('voip-down', 'Downstream: server → this machine', '↓');
  const note =
      el('p', {class: 'muted'},
         `${params.lines || 1} line(s) at ${params.packetspersecond || 50} packets/s for ${
             secs} s in each direction, at the same time.`);
  container.append(el('div', {class: 'streams'}, up, down), note);
  const state = (text) => {
    for (const s of [up, down]) s.querySelector('.stream-state').textContent = text;
  };
  return {
    progress(p) {
      if (!Number.isFinite(p.percent)) return;
      state(
          p.percent >= 100  ? 'measured' :
              p.percent > 0 ? `streaming (${p.percent} %)` :
                              'starting');
    },
    done(result) {
      state(result.results.length ? 'measured' : 'no figures');
      const f = result.results[0]?.fields;
      if (!f?.jdu && !f?.jdd) return;
      const canvas = el('canvas', {
        class: 'chart small',
        id: 'jitter-chart',
        role: 'img',
        'aria-label': 'Jitter per packet'
      });
      container.append(el('div', {class: 'chart-box'}, canvas));
      const chart = new LineChart(canvas, {yUnit: 'jitter ms', xFormat: (v) => `#${v}`});
      const series = (text) => String(text || '').split(',').map((v, i) => [i, Number(v)]);
      chart.addSeries('upload', 'Upstream');
      chart.addSeries('download', 'Downstream');
      chart.setPoints('upload', series(f.jdu));
      chart.setPoints('download', series(f.jdd));
    },
  };
}

function plainView() {
  return {progress() {}, done() {}};
}

export function startLive(container, type, params) {
  clear(container);
  let view;
  if (type === 'speed' || type === 'efficiency' || type === 'capacity')
    view = rateView(container, type);
  else if (type === 'route')
    view = routeView(container, params);
  else if (type === 'firewall')
    view = firewallView(container);
  else if (type === 'voip')
    view = voipView(container, params);
  else
    view = plainView();
  return {started: () => {}, ...view};
}
