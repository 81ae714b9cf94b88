// A small line chart on a canvas: one or more series of (x, y) points drawn against their
// own scales, with rounded axis steps, a legend and the device's pixel ratio. Used for the
// rate over time of the speed, efficiency and capacity tests, and for VoIP jitter per packet.
//
// The chart holds its points; add() and setSeries() redraw on the next animation frame, so a
// burst of progress messages costs one drawing.

const kColors = {
  download: '#2563eb',
  upload: '#059669',
  a: '#7c3aed',
  b: '#ea580c'
};

export class LineChart {
  // canvas: the element; options: { xLabel, yUnit, yFormat(v) → text, xFormat(v) → text }
  constructor(canvas, options = {}) {
    this.canvas = canvas;
    this.options = options;
    this.series = new Map();  // name → { label, color, points: [[x, y]...] }
    this.pending = false;
    if (typeof ResizeObserver !== 'undefined') {
      new ResizeObserver(() => this.redraw()).observe(canvas);
    }
  }

  addSeries(name, label, color) {
    this.series.set(name, {label, color: color || kColors[name] || '#334155', points: []});
    this.redraw();
  }

  add(name, x, y) {
    if (!this.series.has(name)) this.addSeries(name, name);
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    this.series.get(name).points.push([x, y]);
    this.count();
    this.redraw();
  }

  setPoints(name, points) {
    if (!this.series.has(name)) this.addSeries(name, name);
    this.series.get(name).points =
        points.filter(([x, y]) => Number.isFinite(x) && Number.isFinite(y));
    this.count();
    this.redraw();
  }

  // The points of each series, on the canvas as data-points="download:12 upload:9" (for
  // whoever inspects the page, such as the browser tests).
  count() {
    const parts = [...this.series].map(([name, s]) => `${name}:${s.points.length}`);
    this.canvas.dataset.points = parts.join(' ');
  }

  pointCount() {
    let n = 0;
    for (const s of this.series.values()) n += s.points.length;
    return n;
  }

  redraw() {
    if (this.pending) return;
    this.pending = true;
    const draw = () => {
      this.pending = false;
      this.draw();
    };
    if (typeof requestAnimationFrame !== 'undefined')
      requestAnimationFrame(draw);
    else
      draw();
  }

  draw() {
    const c = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const w = c.clientWidth || 600, h = c.clientHeight || 240;
    if (c.width !== Math.round(w * ratio) || c.height !== Math.round(h * ratio)) {
      c.width = Math.round(w * ratio);
      c.height = Math.round(h * ratio);
    }
    const g = c.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    const pad = {left: 58, right: 14, top: 28, bottom: 30};
    const pw = Math.max(10, w - pad.left - pad.right), ph = Math.max(10, h - pad.top - pad.bottom);

    let xMax = 0, yMax = 0;
    for (const s of this.series.values()) {
      for (const [x, y] of s.points) {
        xMax = Math.max(xMax, x);
        yMax = Math.max(yMax, y);
      }
    }
    // Some headroom above the highest point, so that a steady rate is not drawn on the frame.
    const xTicks = ticks(xMax || 1), yTicks = ticks((yMax || 1) * 1.15);
    const xTop = xTicks[xTicks.length - 1], yTop = yTicks[yTicks.length - 1];
    const X = (x) => pad.left + (x / xTop) * pw, Y = (y) => pad.top + ph - (y / yTop) * ph;

    const style = getComputedStyle(c);
    const ink = style.getPropertyValue('--chart-ink').trim() || '#64748b';
    const grid = style.getPropertyValue('--chart-grid').trim() || '#e2e8f0';
    g.font = '12px system-ui, sans-serif';
    g.lineWidth = 1;
    g.strokeStyle = grid;
    g.fillStyle = ink;
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    const yFormat = this.options.yFormat || ((v) => String(v));
    for (const t of yTicks) {
      g.beginPath();
      g.moveTo(pad.left, Y(t) + 0.5);
      g.lineTo(pad.left + pw, Y(t) + 0.5);
      g.stroke();
      g.fillText(yFormat(t), pad.left - 8, Y(t));
    }
    g.textAlign = 'center';
    g.textBaseline = 'top';
    const xFormat = this.options.xFormat || ((v) => String(v));
    for (const t of xTicks) g.fillText(xFormat(t), X(t), pad.top + ph + 8);
    g.textAlign = 'left';
    g.textBaseline = 'alphabetic';
    if (this.options.yUnit) g.fillText(this.options.yUnit, 4, 16);

    let lx = pad.left;
    for (const s of this.series.values()) {
      g.strokeStyle = s.color;
      g.lineWidth = 2;
      g.lineJoin = 'round';
      g.beginPath();
      s.points.forEach(([x, y], i) => (i ? g.lineTo(X(x), Y(y)) : g.moveTo(X(x), Y(y))));
      g.stroke();
      if (s.points.length === 1) {
        g.fillStyle = s.color;
        g.beginPath();
        g.arc(X(s.points[0][0]), Y(s.points[0][1]), 3, 0, 2 * Math.PI);
        g.fill();
      }
      g.fillStyle = s.color;
      g.fillRect(lx, 10, 10, 10);
      g.fillStyle = ink;
      g.fillText(s.label, lx + 14, 19);
      lx += 24 + g.measureText(s.label).width;
    }
  }
}

// Rounded axis steps from 0 up to at least max: 0, s, 2s, ... with s one of 1, 2, 5 × 10^k.
export function ticks(max) {
  const raw = max / 5;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * mag).find((s) => s >= raw) || 10 * mag;
  const out = [];
  for (let v = 0; v < max + step * 0.999; v += step) out.push(Number(v.toPrecision(12)));
  if (out.length < 2) out.push(step);
  return out;
}
