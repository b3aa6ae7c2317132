// Numbers, units and local times as the page shows them.

const pad = (n, w = 2) => String(n).padStart(w, '0');

// "+01:00": the browser's offset from UTC at that time.
export function offsetText(date) {
  const minutes = -date.getTimezoneOffset();
  const sign = minutes < 0 ? '-' : '+';
  const a = Math.abs(minutes);
  return `${sign}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}

// "2026-12-18 13:20:01 +01:00", local time.
export function localTime(ms, { seconds = true, offset = true } = {}) {
  if (ms === null || ms === undefined) return '–';
  const d = new Date(ms);
  let s = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (seconds) s += `:${pad(d.getSeconds())}`;
  return offset ? `${s} ${offsetText(d)}` : s;
}

// An axis label: the time of day, with the date when the span is long.
export function axisTime(ms, spanMs) {
  const d = new Date(ms);
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return spanMs > 86400000 * 1.5 ? `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hm}` : hm;
}

// A value at the sensor's resolution (tenths) with its unit.
export function measured(value, unit) {
  if (value === null || value === undefined || Number.isNaN(value)) return '–';
  return `${Number(value).toFixed(1)} ${unit}`;
}

// "4 s", "3 min 5 s", "2 h 10 min", "3 d 4 h".
export function duration(seconds) {
  if (seconds === null || seconds === undefined) return '–';
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

// "<input type=datetime-local>" text of a local time, and back.
export function inputTime(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromInputTime(text) {
  const ms = new Date(text).getTime(); // a datetime-local text reads as local time
  return Number.isFinite(ms) ? ms : null;
}

// An element with its class and text, children appended.
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('data-') || k.startsWith('aria-') || k === 'role' || k === 'datetime') e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}
