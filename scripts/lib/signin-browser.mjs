// The desktop's web browser in an isolated run: the program opens URLs through xdg-open,
// which lands here. Every URL is appended to the file named by TAVRO_RUN_OPENED_LOG (one JSON
// line each). A development backend's sign-in page is followed like a person would: press
// its one button (or take its immediate redirect) and visit the loopback call-back it sends
// the browser to, so that the program's real sign-in flow completes (with
// TAVRO_SIGNIN_BROWSER_HOLD=1 it is only recorded, and the program goes on waiting). Loopback
// only.
import fs from 'node:fs';

const url = process.argv[2] ?? '';
const logFile = process.env.TAVRO_RUN_OPENED_LOG;

function record(entry) {
  if (!logFile) return;
  fs.appendFileSync(logFile, JSON.stringify({ at: new Date().toISOString(), url, ...entry }) + '\n');
}

function loopback(u) {
  return u.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
}

function decodeEntities(s) {
  return s.replace(/&(amp|lt|gt|quot|#39|#x27);/g, (_, e) =>
    ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", '#x27': "'" })[e],
  );
}

async function get(u, init = {}) {
  const target = new URL(u);
  if (!loopback(target)) throw new Error(`refusing to leave the machine: ${target.origin}`);
  return fetch(target, { redirect: 'manual', signal: AbortSignal.timeout(10000), ...init });
}

// Follows the sign-in page to the call-back; returns the call-back's status.
async function signIn(start) {
  let res = await get(start);
  if (res.status === 200) {
    const html = await res.text();
    const form = /<form[^>]*action="([^"]*)"[^>]*>/i.exec(html);
    const cb = /<input[^>]*name="cb"[^>]*value="([^"]*)"/i.exec(html);
    if (!form || !cb) throw new Error('sign-in page without its form');
    const action = new URL(decodeEntities(form[1]), start);
    res = await get(action, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ cb: decodeEntities(cb[1]) }).toString(),
    });
  }
  if (res.status < 300 || res.status > 399) throw new Error(`sign-in page answered ${res.status}`);
  const callback = new URL(res.headers.get('location'), start);
  const done = await get(callback);
  await done.arrayBuffer();
  return { callback: callback.origin + callback.pathname, callbackStatus: done.status };
}

try {
  const u = new URL(url);
  if (loopback(u) && u.pathname === '/auth/app' && process.env.TAVRO_SIGNIN_BROWSER_HOLD === '1') {
    record({ kind: 'signin-held' }); // a person who has not finished signing in yet
  } else if (loopback(u) && u.pathname === '/auth/app') {
    record({ kind: 'signin', ...(await signIn(url)) });
  } else {
    record({ kind: 'opened' });
  }
} catch (e) {
  record({ kind: 'error', error: e.message });
  process.exitCode = 1;
}
