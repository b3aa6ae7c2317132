// The gateway's API from the page: its bearer token for this session, JSON
// requests, and the event stream read through fetch (EventSource cannot
// send the token).

const TOKEN_KEY = 'fentra-gateway.token';

export class Unauthorized extends Error {}
export class Unreachable extends Error {}

export function token() { return sessionStorage.getItem(TOKEN_KEY) || ''; }
export function setToken(t) { sessionStorage.setItem(TOKEN_KEY, t); }
export function clearToken() { sessionStorage.removeItem(TOKEN_KEY); }

function headers() {
  const t = token();
  return t ? { Authorization: `Bearer ${t}` } : {};
}

// The answer's JSON; Unauthorized on 401, Unreachable when no answer came.
export async function getJson(path, signal) {
  let res;
  try {
    res = await fetch(path, { headers: headers(), cache: 'no-store', signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new Unreachable(String(e));
  }
  if (res.status === 401) throw new Unauthorized('token required');
  if (!res.ok) {
    const body = await res.json().catch(() => ({}));
    throw new Error(body.error || `${path}: HTTP ${res.status}`);
  }
  return res.json();
}

// Reads /api/events, calling onEvent for each JSON object, until the stream
// ends or breaks (resolves) or abort. onOpen once the stream answered.
export async function readEvents({ onOpen, onEvent, signal }) {
  const res = await fetch('/api/events', { headers: headers(), cache: 'no-store', signal });
  if (res.status === 401) throw new Unauthorized('token required');
  if (!res.ok || !res.body) throw new Unreachable(`/api/events: HTTP ${res.status}`);
  onOpen();
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    pending += value;
    let end;
    while ((end = pending.indexOf('\n\n')) >= 0) {
      const block = pending.slice(0, end);
      pending = pending.slice(end + 2);
      const data = block.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trimStart());
      if (data.length === 0) continue; // a comment (keep-alive) or retry
      try {
        onEvent(JSON.parse(data.join('\n')));
      } catch (e) {
        if (!(e instanceof SyntaxError)) throw e;
      }
    }
  }
}
