// A device's plot: temperature and humidity over a window, from the history
// buckets (mean as the line, min..max as the band), live points appended
// from the event stream, alarm thresholds as dashed lines, and a break in
// the lines wherever the sensor did not answer.

import { axisTime, el, measured } from './format.js';

const SERIES = [
  { key: 'temperature', label: 'Temperature', unit: '°C', axis: 'yT', color: '#cf222e', dash: [] },
  { key: 'humidity', label: 'Humidity', unit: '%', axis: 'yH', color: '#0969da', dash: [7, 4] },
];
const BAND_ALPHA = '30'; // hex alpha of the min..max band
const THRESHOLD_DASH = [2, 3];
// Consecutive points further apart than this many times the larger of the
// bucket width and the poll interval mean the sensor did not answer.
const GAP_FACTOR = 1.5;

// The datasets of one series: max, min (filled to max), mean.
function seriesSets(s) {
  const line = { parsing: false, normalized: true, pointRadius: 0, borderWidth: 1, spanGaps: false, yAxisID: s.axis };
  return [
    { ...line, label: `${s.label} max`, data: [], borderColor: 'transparent', role: 'band' },
    { ...line, label: `${s.label} min`, data: [], borderColor: 'transparent', backgroundColor: s.color + BAND_ALPHA, fill: '-1', role: 'band' },
    { ...line, label: `${s.label} (${s.unit}), mean`, data: [], borderColor: s.color, borderWidth: 2, borderDash: s.dash, role: 'mean', pointRadius: 1.5, pointBackgroundColor: s.color },
  ];
}

export class DevicePlot {
  constructor(parent, device) {
    this.device = device;
    this.canvas = el('canvas', { 'aria-label': `Temperature and humidity of device ${device.data_id}`, role: 'img' });
    this.note = el('p', { class: 'empty' });
    this.lines = el('p', { class: 'note' });
    this.box = el('figure', { class: 'plot', 'data-id': device.data_id },
      el('h3', { text: `Device ${device.data_id}: temperature (°C) and humidity (%)` }),
      el('div', { class: 'canvas' }, this.canvas), this.note, this.lines);
    this.box.style.margin = '0';
    parent.append(this.box);
    this.live = false;
    this.last = null; // the newest point: {x, count, values per series}
    this.chart = new window.Chart(this.canvas, this.config());
    this.setThresholds(device.thresholds || []);
  }

  config() {
    return {
      type: 'line',
      data: { datasets: SERIES.flatMap(seriesSets) },
      options: {
        animation: false,
        maintainAspectRatio: false,
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        plugins: {
          legend: { labels: { filter: (item, data) => data.datasets[item.datasetIndex].role === 'mean' } },
          tooltip: {
            filter: (item) => item.dataset.role === 'mean',
            callbacks: {
              title: (items) => (items.length ? new Date(items[0].parsed.x).toLocaleString() : ''),
              label: (item) => `${item.dataset.label}: ${measured(item.parsed.y, SERIES[Math.floor(item.datasetIndex / 3)].unit)}`,
            },
          },
        },
        scales: {
          x: { type: 'linear', ticks: { maxTicksLimit: 7, callback: (v) => axisTime(v, this.span || 3600000) } },
          yT: { type: 'linear', position: 'left', title: { display: true, text: '°C' } },
          yH: { type: 'linear', position: 'right', title: { display: true, text: '%' }, grid: { drawOnChartArea: false } },
        },
      },
    };
  }

  // Threshold lines: datasets after the series, redrawn across the window.
  setThresholds(list) {
    const sets = this.chart.data.datasets.slice(0, SERIES.length * 3);
    const words = [];
    for (const t of list) {
      const s = SERIES.find((x) => x.key === t.signal);
      if (!s) continue;
      sets.push({
        label: `${s.label} ${t.group} ${t.value}`, role: 'threshold', data: [], parsing: false, pointRadius: 0,
        borderWidth: 1, borderDash: THRESHOLD_DASH, borderColor: s.color, yAxisID: s.axis, threshold: t.value,
      });
      words.push(`${s.label.toLowerCase()} ${t.group} ${measured(t.value, s.unit)} (clears at ${measured(t.recover, s.unit)}, level ${t.level}, alarm ${t.alarm_id})`);
    }
    this.chart.data.datasets = sets;
    this.lines.textContent = words.length ? `Thresholds: ${words.join('; ')}.` : 'No alarm thresholds.';
  }

  gapLimit() { return GAP_FACTOR * Math.max(this.bucketMs || 0, this.device.poll_ms || 0, 1000); }

  // history: the API's answer; live: append stream points past its end.
  load(history, live) {
    this.live = live;
    this.from = history.from_ms;
    this.to = history.to_ms;
    this.span = this.to - this.from;
    this.bucketMs = history.bucket_ms;
    Object.assign(this.box.dataset, { from: history.from_ms, to: history.to_ms, points: history.points, rows: history.rows });
    const sets = this.chart.data.datasets;
    for (let i = 0; i < SERIES.length * 3; i++) sets[i].data = [];
    this.last = null;
    for (const b of history.buckets) {
      this.push(b.t_ms, SERIES.map((s) => b[s.key]));
      this.last.count = b.count;
    }
    this.last = this.last && { ...this.last, fromHistory: true };
    this.note.textContent = history.buckets.length ? '' : 'No readings stored in this window.';
    this.frame(this.from, this.to);
  }

  // One point per series: [{min, max, mean}], a break first when the
  // previous point is too far back.
  push(x, stats) {
    const sets = this.chart.data.datasets;
    if (this.last && x - this.last.x > this.gapLimit()) this.gap(this.last.x + 1);
    SERIES.forEach((s, i) => {
      sets[i * 3].data.push({ x, y: stats[i].max });
      sets[i * 3 + 1].data.push({ x, y: stats[i].min });
      sets[i * 3 + 2].data.push({ x, y: stats[i].mean });
    });
    this.last = { x, count: 1, stats: stats.map((v) => ({ ...v, sum: v.mean })) };
  }

  // A break in every series line at x.
  gap(x) {
    for (let i = 0; i < SERIES.length * 3; i++) this.chart.data.datasets[i].data.push({ x, y: null });
  }

  // A reading from the stream: a new point once a bucket's width has passed
  // since the newest live one, else folded into it.
  addReading(ts, values) {
    if (!this.live) return;
    const stats = values.map((v) => ({ min: v, max: v, mean: v }));
    const l = this.last;
    if (!l || l.fromHistory || ts - l.x >= this.bucketMs || l.broken) {
      this.push(ts, stats);
    } else {
      l.count += 1;
      const sets = this.chart.data.datasets;
      SERIES.forEach((s, i) => {
        const st = l.stats[i];
        st.min = Math.min(st.min, values[i]);
        st.max = Math.max(st.max, values[i]);
        st.sum += values[i];
        const n = sets[i * 3].data.length - 1;
        sets[i * 3].data[n].y = st.max;
        sets[i * 3 + 1].data[n].y = st.min;
        sets[i * 3 + 2].data[n].y = Math.round((st.sum / l.count) * 100) / 100;
      });
    }
    this.roll(ts);
  }

  // The sensor stopped answering: break the lines now.
  offline(ts) {
    if (!this.live || !this.last) return;
    this.gap(ts);
    this.last.broken = true;
    this.chart.update('none');
  }

  // A relative window moves with the clock; older points go.
  roll(now) {
    if (!this.live) return;
    const from = now - this.span;
    const sets = this.chart.data.datasets;
    for (let i = 0; i < SERIES.length * 3; i++) {
      const d = sets[i].data;
      let k = 0;
      while (k < d.length && d[k].x < from) k++;
      if (k) d.splice(0, k);
    }
    this.frame(from, now);
  }

  frame(from, to) {
    const x = this.chart.options.scales.x;
    x.min = from;
    x.max = to;
    for (const d of this.chart.data.datasets)
      if (d.role === 'threshold') d.data = [{ x: from, y: d.threshold }, { x: to, y: d.threshold }];
    this.chart.update('none');
  }

  destroy() {
    this.chart.destroy();
    this.box.remove();
  }
}
