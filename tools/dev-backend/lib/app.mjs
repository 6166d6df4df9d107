// The development backend: sign-in, the REST API under /api/app, the per-session event
// sockets, pre-signed video uploads, review pages and a loopback-only inspection API under
// /dev for tests.
//
// Everything runs on Node's single thread; storage calls are synchronous, so one request's
// read-modify-write of a record never interleaves with another's. Only the video upload is
// streamed (asynchronously) to a file of its own and committed with a rename at its end.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { WebSocketServer } from 'ws';

import { Store, validId, sha256 } from './store.mjs';
import { signInPage, badCallbackPage, checkCallback, callbackLocation } from './signin.mjs';
import { reviewPage, indexPage } from './review.mjs';
import { shopPage, shopApi } from './demo.mjs';

// A Host header naming this machine: localhost (or a name under it), 127.x.x.x or [::1], with
// or without a port.
export function loopbackHost(host) {
  return /^(localhost|[a-z0-9-]+(\.[a-z0-9-]+)*\.localhost|127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|\[::1\])(:[0-9]{1,5})?$/i.test(host ?? '');
}

const JSON_LIMIT = 1 << 20; // request bodies of the REST API
const WS_MESSAGE_LIMIT = 512 << 20; // a screenshot travels whole, as Base64, in one message
const CODE_TTL_MS = 10 * 60 * 1000;
const MODES = new Set(['qa', 'design']);

// Operations whose answer can be replaced by an injected failure status (see README.md).
export const FAULT_OPS = [
  'token',
  'me',
  'list-projects',
  'list-scenarios',
  'create-project',
  'create-scenario',
  'create-session',
  'session-socket',
  'upload-url',
  'upload',
  'video-uploaded',
  'delete-session',
];

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function isLoopback(addr) {
  return addr === '127.0.0.1' || addr === '::1' || addr?.startsWith('127.') || addr?.startsWith('::ffff:127.');
}

function sendJSON(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(body);
}

function sendHTML(res, status, body, csp) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Content-Security-Policy': csp,
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

async function readBody(req, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new HttpError(413, 'request body too large');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}

async function readJSONBody(req) {
  const text = await readBody(req, JSON_LIMIT);
  try {
    const v = JSON.parse(text);
    if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error();
    return v;
  } catch {
    throw new HttpError(400, 'body must be a JSON object');
  }
}

function stringField(body, key, { required = false, nullable = false } = {}) {
  const v = body[key];
  if (v === undefined || (v === null && !required)) {
    if (required) throw new HttpError(400, `"${key}" is required`);
    return nullable ? null : '';
  }
  if (typeof v !== 'string') throw new HttpError(400, `"${key}" must be a string`);
  if (required && v.trim() === '') throw new HttpError(400, `"${key}" must not be empty`);
  return v;
}

function publicProject(p) {
  return { id: p.id, name: p.name, description: p.description, createdAt: p.createdAt };
}

function publicScenario(s) {
  return { id: s.id, projectId: s.projectId, name: s.name, description: s.description, createdAt: s.createdAt };
}

function publicSession(s) {
  const { seqNo, ...rest } = s;
  return rest;
}

// Options: { dataDir, port (0 = any free one), autoApprove, tokens: [fixed bearer tokens],
// user: { email, name }, faults: { op: status | {status, times} }, log: (line) => void }.
export function createDevBackend(opts) {
  const store = new Store(opts.dataDir);
  const user = { id: 'dev-user', email: opts.user?.email ?? 'dev@tavro.localhost', name: opts.user?.name ?? 'Dev Tester' };
  const fixedTokens = new Set((opts.tokens ?? []).filter(Boolean).map(sha256));
  // op → { status, times }: times is how many more answers fail (null: until cleared).
  const faults = new Map(Object.entries(parseFaults(opts.faults ?? {})));
  const log = opts.log ?? (() => {});
  // Open event sockets per session id, closed when the session is deleted.
  const sockets = new Map();
  let port = 0;

  // The origin this server is reached under, for the URLs it hands out: the request's own
  // Host when it names a loopback host, otherwise 127.0.0.1 and the listening port.
  function origin(req, scheme) {
    const host = req.headers.host ?? '';
    const ok = /^(localhost|127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|\[::1\]):[0-9]{1,5}$/.test(host);
    return `${scheme}://${ok ? host : `127.0.0.1:${port}`}`;
  }

  function bearerUser(req) {
    const h = req.headers.authorization ?? '';
    const m = /^Bearer (\S+)$/.exec(h);
    if (!m) return null;
    if (fixedTokens.has(sha256(m[1]))) return user.id;
    return store.tokenUser(m[1]);
  }

  // The injected status for op, counting a limited fault down (gone after its last use).
  function takeFault(op) {
    const f = faults.get(op);
    if (f === undefined) return undefined;
    if (f.times !== null && --f.times <= 0) faults.delete(op);
    return f.status;
  }

  function fault(op) {
    const status = takeFault(op);
    if (status === undefined) return;
    throw new HttpError(status, `injected failure of ${op}`);
  }

  // Faults as /dev/faults shows them: a plain status, or {status, times} while counted.
  const shownFaults = () =>
    Object.fromEntries([...faults].map(([op, f]) => [op, f.times === null ? f.status : { status: f.status, times: f.times }]));

  // ---- routes ----

  const routes = [];
  const route = (method, pattern, handler) => routes.push({ method, pattern, handler });

  route('GET', /^\/$/, (req, res) => {
    const projectsById = new Map(store.projects().map((p) => [p.id, p]));
    const scenariosById = new Map(store.projects().flatMap((p) => store.scenarios(p.id)).map((s) => [s.id, s]));
    sendHTML(res, 200, indexPage(store.sessions(), projectsById, scenariosById), "default-src 'none'; style-src 'unsafe-inline'");
  });

  route('GET', /^\/auth\/app$/, (req, res, _m, url) => {
    const cb = checkCallback(url.searchParams.get('cb'));
    if (!cb) return sendHTML(res, 400, badCallbackPage(), "default-src 'none'; style-src 'unsafe-inline'");
    if (opts.autoApprove) return redirectWithCode(res, cb, 302);
    sendHTML(res, 200, signInPage(cb.href, user), "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'");
  });

  route('POST', /^\/auth\/app$/, async (req, res) => {
    const form = new URLSearchParams(await readBody(req, JSON_LIMIT));
    const cb = checkCallback(form.get('cb'));
    if (!cb) return sendHTML(res, 400, badCallbackPage(), "default-src 'none'; style-src 'unsafe-inline'");
    redirectWithCode(res, cb, 303);
  });

  function redirectWithCode(res, cb, status) {
    const code = crypto.randomBytes(24).toString('base64url');
    store.addCode(code, user.id, CODE_TTL_MS);
    log(`sign-in: code issued for ${cb.origin}`);
    res.writeHead(status, { Location: callbackLocation(cb, code), 'Cache-Control': 'no-store', 'Content-Length': 0 });
    res.end();
  }

  route('POST', /^\/api\/auth\/token$/, async (req, res) => {
    fault('token');
    const body = await readJSONBody(req);
    const code = body.code;
    const userId = typeof code === 'string' && code !== '' ? store.takeCode(code) : null;
    if (!userId) throw new HttpError(400, 'invalid or expired code');
    const token = crypto.randomBytes(32).toString('base64url');
    store.addToken(token, userId);
    log('sign-in: code exchanged for a token');
    sendJSON(res, 200, { token, user });
  });

  route('GET', /^\/api\/app\/me$/, (req, res) => {
    fault('me');
    sendJSON(res, 200, user);
  });

  route('GET', /^\/api\/app\/projects$/, (req, res) => {
    fault('list-projects');
    sendJSON(res, 200, store.projects().map(publicProject));
  });

  route('POST', /^\/api\/app\/projects$/, async (req, res) => {
    fault('create-project');
    const body = await readJSONBody(req);
    const name = stringField(body, 'name', { required: true });
    const p = store.createProject(name, stringField(body, 'description'));
    log(`project ${p.id} created`);
    sendJSON(res, 201, publicProject(p));
  });

  route('GET', /^\/api\/app\/projects\/([^/]+)\/scenarios$/, (req, res, m) => {
    fault('list-scenarios');
    const p = store.project(m[1]);
    if (!p) throw new HttpError(404, 'project not found');
    sendJSON(res, 200, store.scenarios(p.id).map(publicScenario));
  });

  route('POST', /^\/api\/app\/projects\/([^/]+)\/scenarios$/, async (req, res, m) => {
    fault('create-scenario');
    const p = store.project(m[1]);
    if (!p) throw new HttpError(404, 'project not found');
    const body = await readJSONBody(req);
    const name = stringField(body, 'name', { required: true });
    const s = store.createScenario(p.id, name, stringField(body, 'description'));
    log(`scenario ${s.id} created in project ${p.id}`);
    sendJSON(res, 201, publicScenario(s));
  });

  route('POST', /^\/api\/app\/sessions$/, async (req, res) => {
    fault('create-session');
    const body = await readJSONBody(req);
    const scenario = store.scenario(stringField(body, 'scenarioId', { required: true }));
    if (!scenario) throw new HttpError(404, 'scenario not found');
    const mode = stringField(body, 'mode', { required: true });
    if (!MODES.has(mode)) throw new HttpError(400, '"mode" must be "qa" or "design"');
    const s = store.createSession({
      scenarioId: scenario.id,
      projectId: scenario.projectId,
      appUrl: stringField(body, 'appUrl', { nullable: true }),
      captureKind: stringField(body, 'captureKind'),
      captureLabel: stringField(body, 'captureLabel'),
      mode,
    });
    log(`session ${s.id} created`);
    sendJSON(res, 201, { sessionId: s.id, wsUrl: `${origin(req, 'ws')}/api/app/sessions/${s.id}/events` });
  });

  route('GET', /^\/api\/app\/sessions\/([^/]+)$/, (req, res, m) => {
    const s = store.session(m[1]);
    if (!s) throw new HttpError(404, 'session not found');
    sendJSON(res, 200, publicSession(s));
  });

  route('DELETE', /^\/api\/app\/sessions\/([^/]+)$/, (req, res, m) => {
    fault('delete-session');
    const note = store.deleteSession(m[1]);
    if (!note) throw new HttpError(404, 'session not found');
    for (const ws of sockets.get(m[1]) ?? []) ws.close(1000, 'session deleted');
    log(`session ${m[1]} deleted`);
    res.writeHead(204).end();
  });

  route('POST', /^\/api\/app\/sessions\/([^/]+)\/upload-url$/, async (req, res, m) => {
    fault('upload-url');
    const s = store.session(m[1]);
    if (!s) throw new HttpError(404, 'session not found');
    const body = await readJSONBody(req);
    const contentType = stringField(body, 'contentType', { required: true });
    const up = store.createUpload(s.id, contentType);
    log(`session ${s.id}: upload URL issued`);
    sendJSON(res, 200, { url: `${origin(req, 'http')}/uploads/${up.secret}`, key: up.key });
  });

  route('POST', /^\/api\/app\/sessions\/([^/]+)\/video-uploaded$/, async (req, res, m) => {
    fault('video-uploaded');
    if (!store.session(m[1])) throw new HttpError(404, 'session not found');
    const body = await readJSONBody(req);
    const key = stringField(body, 'key', { required: true });
    const s = store.updateSession(m[1], (rec) => {
      if (rec.video?.key !== key) throw new HttpError(409, 'no video was uploaded under this key');
      rec.video.confirmedAt ??= new Date().toISOString();
    });
    log(`session ${s.id}: video confirmed`);
    sendJSON(res, 200, { sessionId: s.id, key, size: s.video.size });
  });

  route('PUT', /^\/uploads\/([^/]+)$/, (req, res, m) => receiveUpload(req, res, m[1]));

  // ---- the demo shop (a page to record; lib/demo.mjs) ----

  route('GET', /^\/demo\/shop$/, (req, res) => {
    const nonce = crypto.randomBytes(16).toString('base64');
    sendHTML(res, 200, shopPage(nonce).toString(), `default-src 'self'; style-src 'unsafe-inline'; script-src 'nonce-${nonce}'; base-uri 'none'; form-action 'none'`);
  });
  for (const method of ['GET', 'POST']) {
    route(method, /^\/demo\/api\/[a-z]+$/, async (req, res, _m, url) => {
      await readBody(req, JSON_LIMIT);
      const answer = shopApi(req.method, url.pathname);
      if (!answer) throw new HttpError(404, 'not found');
      sendJSON(res, answer.status, answer.body);
    });
  }

  route('GET', /^\/sessions\/([^/]+)\/review$/, (req, res, m) => {
    const s = store.session(m[1]);
    if (!s) throw new HttpError(404, 'session not found');
    const scenario = store.scenario(s.scenarioId);
    const project = scenario ? store.project(scenario.projectId) : null;
    const nonce = crypto.randomBytes(16).toString('base64');
    const page = reviewPage({ session: s, events: store.events(s.id), project, scenario, hasVideo: fs.existsSync(store.videoFile(s.id)), nonce });
    sendHTML(res, 200, page, `default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; script-src 'nonce-${nonce}'; base-uri 'none'; form-action 'none'`);
  });

  route('GET', /^\/sessions\/([^/]+)\/video$/, (req, res, m) => {
    if (!store.session(m[1])) throw new HttpError(404, 'session not found');
    sendFile(req, res, store.videoFile(m[1]), 'video/mp4');
  });

  route('GET', /^\/sessions\/([^/]+)\/screenshots\/([^/]+)$/, (req, res, m) => {
    const shot = store.screenshot(m[1], m[2]);
    if (!shot) throw new HttpError(404, 'screenshot not found');
    sendFile(req, res, shot.file, shot.type);
  });

  // ---- inspection and fault injection for tests (loopback callers only) ----

  route('GET', /^\/dev\/sessions$/, (req, res) => {
    sendJSON(res, 200, store.sessions().map((s) => ({ ...publicSession(s), eventCount: store.eventCount(s.id) })));
  });

  route('GET', /^\/dev\/sessions\/([^/]+)$/, (req, res, m) => {
    const s = store.session(m[1]);
    if (!s) {
      const note = store.deleted().findLast((d) => d.id === m[1]);
      return sendJSON(res, 404, note ? { error: 'session deleted', deleted: note } : { error: 'session not found' });
    }
    sendJSON(res, 200, inspectSession(s));
  });

  route('GET', /^\/dev\/projects$/, (req, res) => {
    sendJSON(res, 200, store.projects().map((p) => ({ ...publicProject(p), scenarios: store.scenarios(p.id).map(publicScenario) })));
  });

  route('GET', /^\/dev\/deleted$/, (req, res) => sendJSON(res, 200, store.deleted()));

  route('GET', /^\/dev\/faults$/, (req, res) => sendJSON(res, 200, shownFaults()));

  route('PUT', /^\/dev\/faults$/, async (req, res) => {
    const body = await readJSONBody(req);
    const next = parseFaults(body);
    faults.clear();
    for (const [k, v] of Object.entries(next)) faults.set(k, v);
    sendJSON(res, 200, shownFaults());
  });

  function inspectSession(s) {
    const file = store.videoFile(s.id);
    let video = null;
    if (fs.existsSync(file)) {
      // Hashed in pieces: a long recording need not fit in memory.
      const hash = crypto.createHash('sha256');
      const buf = Buffer.alloc(1 << 20);
      const fd = fs.openSync(file, 'r');
      let size = 0;
      try {
        for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0; size += n) hash.update(buf.subarray(0, n));
      } finally {
        fs.closeSync(fd);
      }
      video = { size, sha256: hash.digest('hex'), path: path.relative(store.dir, file) };
    }
    return { session: publicSession(s), events: store.events(s.id), videoFile: video };
  }

  // ---- the upload: streamed to a part file, length checked, then renamed into place ----

  async function receiveUpload(req, res, secret) {
    const up = store.upload(secret);
    if (!up) throw new HttpError(404, 'no such upload URL (unknown, already used, or its session was deleted)');
    fault('upload');
    if (!store.session(up.sessionId)) throw new HttpError(404, 'session not found');
    const declared = req.headers['content-length'];
    if (declared === undefined || !/^[0-9]{1,15}$/.test(declared)) throw new HttpError(411, 'Content-Length required');
    const expected = Number(declared);
    const type = (req.headers['content-type'] ?? '').split(';')[0].trim();
    if (type !== up.contentType) throw new HttpError(403, `Content-Type must be ${up.contentType}, as signed`);

    const part = path.join(store.sessionDir(up.sessionId), `video.${crypto.randomBytes(6).toString('hex')}.part`);
    const hash = crypto.createHash('sha256');
    let received = 0;
    const counter = new Transform({
      transform(chunk, _enc, done) {
        received += chunk.length;
        hash.update(chunk);
        done(null, chunk);
      },
    });
    const file = fs.createWriteStream(part, { mode: 0o600 });
    try {
      await pipeline(req, counter, file);
    } catch (err) {
      // The file may still be being opened when the request breaks off: it is removed once
      // the stream has closed, or it would come back after the removal.
      if (!file.closed) await new Promise((resolve) => file.once('close', resolve));
      fs.rmSync(part, { force: true });
      log(`upload for session ${up.sessionId} broke off after ${received} of ${expected} bytes: ${err.message}`);
      if (!res.headersSent && !res.destroyed) throw new HttpError(400, 'upload broke off');
      return;
    }
    if (received !== expected) {
      fs.rmSync(part, { force: true });
      throw new HttpError(400, `received ${received} bytes, Content-Length said ${expected}`);
    }
    const digest = hash.digest('hex');
    try {
      fs.renameSync(part, store.videoFile(up.sessionId));
    } catch (err) {
      fs.rmSync(part, { force: true });
      if (err.code === 'ENOENT') throw new HttpError(404, 'session was deleted during the upload');
      throw err;
    }
    store.consumeUpload(secret);
    store.updateSession(up.sessionId, (rec) => {
      rec.video = { key: up.key, size: received, sha256: digest, contentType: type, receivedAt: new Date().toISOString(), confirmedAt: null };
    });
    log(`session ${up.sessionId}: video received (${received} bytes)`);
    res.writeHead(200, { ETag: `"${digest}"`, 'Content-Length': 0 });
    res.end();
  }

  // ---- files with byte ranges (the video element seeks with them) ----

  function sendFile(req, res, file, type) {
    let st;
    try {
      st = fs.statSync(file);
    } catch {
      throw new HttpError(404, 'file not found');
    }
    const headers = { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
    let start = 0;
    let end = st.size - 1;
    let status = 200;
    const range = req.headers.range;
    const m = range ? /^bytes=([0-9]*)-([0-9]*)$/.exec(range) : null;
    if (m && (m[1] !== '' || m[2] !== '')) {
      if (m[1] === '') {
        start = Math.max(0, st.size - Number(m[2]));
      } else {
        start = Number(m[1]);
        if (m[2] !== '') end = Math.min(end, Number(m[2]));
      }
      if (start > end || start >= st.size) {
        res.writeHead(416, { 'Content-Range': `bytes */${st.size}` });
        return res.end();
      }
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${end}/${st.size}`;
    }
    headers['Content-Length'] = st.size === 0 ? 0 : end - start + 1;
    res.writeHead(status, headers);
    if (req.method === 'HEAD' || st.size === 0) return res.end();
    fs.createReadStream(file, { start, end })
      .on('error', (err) => {
        log(`read ${file}: ${err.message}`);
        res.destroy(err);
      })
      .pipe(res);
  }

  // ---- dispatch ----

  async function handle(req, res) {
    // Only loopback names: a page elsewhere whose name was pointed at 127.0.0.1 (DNS
    // rebinding) gets nothing.
    if (!loopbackHost(req.headers.host)) throw new HttpError(421, 'only loopback host names are served');
    const url = new URL(req.url, 'http://backend.invalid');
    const p = url.pathname;
    if (p.startsWith('/dev/') && !isLoopback(req.socket.remoteAddress)) throw new HttpError(403, 'inspection is for loopback callers only');
    if (p.startsWith('/api/app/') && !bearerUser(req)) {
      throw Object.assign(new HttpError(401, 'unauthorized'), { headers: { 'WWW-Authenticate': 'Bearer' } });
    }
    let pathMatched = false;
    for (const r of routes) {
      const m = r.pattern.exec(p);
      if (!m) continue;
      pathMatched = true;
      if (r.method === req.method || (r.method === 'GET' && req.method === 'HEAD')) return r.handler(req, res, m, url);
    }
    if (pathMatched) throw new HttpError(405, 'method not allowed');
    throw new HttpError(404, 'not found');
  }

  const server = http.createServer((req, res) => {
    Promise.resolve()
      .then(() => handle(req, res))
      .catch((err) => {
        const status = err instanceof HttpError ? err.status : 500;
        if (status === 500) log(`error on ${req.method} ${req.url}: ${err.stack ?? err}`);
        if (res.headersSent) return res.destroy();
        // The rest of an unread body is not wanted: answer and close the connection.
        if (!req.readableEnded) res.setHeader('Connection', 'close');
        sendJSON(res, status, { error: status === 500 ? 'internal error' : err.message }, err.headers);
        req.resume();
      });
  });
  server.requestTimeout = 0; // uploads of long recordings take as long as they need

  // ---- session event sockets ----

  const wss = new WebSocketServer({ noServer: true, maxPayload: WS_MESSAGE_LIMIT, perMessageDeflate: false });

  function refuseUpgrade(socket, status, message) {
    const body = JSON.stringify({ error: message });
    socket.end(
      `HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
        `${status === 401 ? 'WWW-Authenticate: Bearer\r\n' : ''}Connection: close\r\n\r\n${body}`,
    );
  }

  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    if (!loopbackHost(req.headers.host)) return refuseUpgrade(socket, 421, 'only loopback host names are served');
    const url = new URL(req.url, 'http://backend.invalid');
    const m = /^\/api\/app\/sessions\/([^/]+)\/events$/.exec(url.pathname);
    if (!m) return refuseUpgrade(socket, 404, 'not found');
    if (!bearerUser(req)) return refuseUpgrade(socket, 401, 'unauthorized');
    const socketFault = takeFault('session-socket');
    if (socketFault !== undefined) return refuseUpgrade(socket, socketFault, 'injected failure of session-socket');
    const id = m[1];
    if (!store.session(id)) return refuseUpgrade(socket, 404, 'session not found');
    wss.handleUpgrade(req, socket, head, (ws) => onSocket(ws, id));
  });

  function onSocket(ws, id) {
    const openedAt = new Date().toISOString();
    let index = -1;
    store.updateSession(id, (rec) => {
      index = rec.connections.push({ openedAt, closedAt: null, closeCode: null }) - 1;
    });
    if (!sockets.has(id)) sockets.set(id, new Set());
    sockets.get(id).add(ws);
    log(`session ${id}: event socket open`);

    ws.on('message', (data, isBinary) => {
      const text = isBinary ? Buffer.from(data).toString('base64') : data.toString('utf8');
      let entry;
      try {
        entry = store.appendEvent(id, isBinary ? JSON.stringify({ binary: text }) : text);
      } catch (err) {
        // The event could not be kept (a full disk): the sender learns it, the server goes on.
        log(`session ${id}: event not stored: ${err.message}`);
        ws.close(1011, 'the event could not be stored');
        return;
      }
      if (!entry) return;
      const type = entry.data?.type;
      if (type === 'finished') {
        const d = entry.data.durationSeconds;
        store.updateSession(id, (rec) => {
          rec.status = 'finished';
          rec.finishedAt = entry.receivedAt;
          rec.durationSeconds = typeof d === 'number' ? d : null;
        });
        log(`session ${id}: finished after ${d} s`);
      }
    });
    ws.on('error', (err) => log(`session ${id}: socket error: ${err.message}`));
    ws.on('close', (code) => {
      sockets.get(id)?.delete(ws);
      if (sockets.get(id)?.size === 0) sockets.delete(id);
      store.updateSession(id, (rec) => {
        if (rec.connections[index]) Object.assign(rec.connections[index], { closedAt: new Date().toISOString(), closeCode: code });
      });
    });
  }

  return {
    server,
    store,
    listen() {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(opts.port ?? 8787, '127.0.0.1', () => {
          server.off('error', reject);
          port = server.address().port;
          resolve(`http://127.0.0.1:${port}`);
        });
      });
    },
    async close() {
      for (const set of sockets.values()) for (const ws of set) ws.terminate();
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}

// Reads { op: status | {status, times} } (or "op=status" / "op=statusxN" texts) into
// { op: {status, times} }, checking each; times null means until cleared.
export function parseFaults(input) {
  const out = {};
  const entries = Array.isArray(input)
    ? input.map((s) => {
        const [op, answer = '500'] = String(s).split('=');
        const m = /^([0-9]+)(?:x([0-9]+))?$/.exec(answer);
        return [op, m ? { status: Number(m[1]), times: m[2] === undefined ? null : Number(m[2]) } : { status: NaN }];
      })
    : Object.entries(input).map(([op, v]) =>
        [op, v !== null && typeof v === 'object' ? { status: v.status, times: v.times ?? null } : { status: v, times: null }]);
  for (const [op, f] of entries) {
    if (!FAULT_OPS.includes(op)) throw new HttpError(400, `unknown operation "${op}"; known: ${FAULT_OPS.join(', ')}`);
    if (!Number.isInteger(f.status) || f.status < 400 || f.status > 599) throw new HttpError(400, `status for "${op}" must be 400–599`);
    if (f.times !== null && !(Number.isInteger(f.times) && f.times > 0)) throw new HttpError(400, `times for "${op}" must be a whole number above 0`);
    out[op] = f;
  }
  return out;
}
