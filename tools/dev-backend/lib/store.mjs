// Plain-file storage under one data folder. Every record is a small JSON file written whole
// (temporary file, then rename), session events are appended one line each as they arrive,
// and videos and screenshots are ordinary files, so a restart loses nothing and a person can
// read everything with cat and jq.
//
// Layout (see README.md):
//   auth.json                          issued tokens and pending sign-in codes (SHA-256 only)
//   projects/<projectId>.json
//   scenarios/<scenarioId>.json
//   sessions/<sessionId>/session.json
//   sessions/<sessionId>/events.jsonl  one {"seq","receivedAt","data"} object per line
//   sessions/<sessionId>/screenshots/<seq>.<png|jpg|bin>
//   sessions/<sessionId>/video.mp4     the confirmed-or-not latest upload
//   uploads/<secret>.json              pending one-time upload paths
//   deleted.jsonl                      one line per deleted session
//
// Every id that becomes part of a path is checked against ID_PATTERN first; the callers get
// null for an id that does not match, exactly as for one that does not exist.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const ID_PATTERN = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;
const SECRET_PATTERN = /^[A-Za-z0-9_-]{16,128}$/;

export function validId(id) {
  return typeof id === 'string' && ID_PATTERN.test(id);
}

export function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function now() {
  return new Date().toISOString();
}

function readJSON(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

function writeJSON(file, value) {
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(value, null, 2) + '\n', { mode: 0o600 });
  fs.renameSync(tmp, file);
}

function listJSON(dir) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
  const out = [];
  for (const name of names) {
    if (!name.endsWith('.json')) continue;
    const rec = readJSON(path.join(dir, name));
    if (rec) out.push(rec);
  }
  return out.sort((a, b) => (a.createdAt ?? '').localeCompare(b.createdAt ?? '') || (a.seqNo ?? 0) - (b.seqNo ?? 0));
}

// The first bytes of an image tell its kind; anything else is kept as opaque bytes.
export function imageKind(buf) {
  if (buf.length >= 8 && buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    return { ext: 'png', type: 'image/png' };
  }
  if (buf.length >= 3 && buf[0] === 0xff && buf[1] === 0xd8 && buf[2] === 0xff) {
    return { ext: 'jpg', type: 'image/jpeg' };
  }
  return { ext: 'bin', type: 'application/octet-stream' };
}

// Store is used from the single JavaScript thread only; every metadata change is a
// synchronous read-modify-write, so no two changes interleave.
// The records of a JSON-lines file. A line that does not parse (the server stopped in the
// middle of writing it) is left out rather than making the whole file unreadable.
function jsonLines(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (line === '') continue;
    try {
      out.push(JSON.parse(line));
    } catch {
      // a torn line
    }
  }
  return out;
}

// Whether the file's last byte is not a line end (false for a missing or empty file).
function endsMidLine(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const size = fs.fstatSync(fd).size;
    if (size === 0) return false;
    const b = Buffer.alloc(1);
    fs.readSync(fd, b, 0, 1, size - 1);
    return b[0] !== 0x0a;
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

export class Store {
  constructor(dir) {
    this.dir = path.resolve(dir);
    for (const sub of ['', 'projects', 'scenarios', 'sessions', 'uploads']) {
      fs.mkdirSync(path.join(this.dir, sub), { recursive: true, mode: 0o700 });
    }
    this.authFile = path.join(this.dir, 'auth.json');
    this.deletedFile = path.join(this.dir, 'deleted.jsonl');
    // Per-session count of stored events, filled from events.jsonl on first use.
    this.eventCounts = new Map();
    // Creation counter, so that records made within one millisecond keep their order.
    this.seqNo = 0;
  }

  // ---- sign-in codes and tokens (only their SHA-256 is written down) ----

  auth() {
    const a = readJSON(this.authFile) ?? {};
    return { tokens: a.tokens ?? {}, codes: a.codes ?? {} };
  }

  addCode(code, userId, ttlMs) {
    const a = this.auth();
    const t = Date.now();
    for (const [k, v] of Object.entries(a.codes)) if (v.expiresAt <= t) delete a.codes[k];
    a.codes[sha256(code)] = { userId, expiresAt: t + ttlMs };
    writeJSON(this.authFile, a);
  }

  // Takes a code out whether or not it is still valid; gives its user id when it was.
  takeCode(code) {
    const a = this.auth();
    const key = sha256(code);
    const rec = a.codes[key];
    if (!rec) return null;
    delete a.codes[key];
    writeJSON(this.authFile, a);
    return rec.expiresAt > Date.now() ? rec.userId : null;
  }

  addToken(token, userId) {
    const a = this.auth();
    a.tokens[sha256(token)] = { userId, issuedAt: now() };
    writeJSON(this.authFile, a);
  }

  tokenUser(token) {
    return this.auth().tokens[sha256(token)]?.userId ?? null;
  }

  // ---- projects and scenarios ----

  createProject(name, description) {
    const rec = { id: crypto.randomUUID(), name, description, createdAt: now(), seqNo: ++this.seqNo };
    writeJSON(path.join(this.dir, 'projects', `${rec.id}.json`), rec);
    return rec;
  }

  project(id) {
    return validId(id) ? readJSON(path.join(this.dir, 'projects', `${id}.json`)) : null;
  }

  projects() {
    return listJSON(path.join(this.dir, 'projects'));
  }

  createScenario(projectId, name, description) {
    const rec = { id: crypto.randomUUID(), projectId, name, description, createdAt: now(), seqNo: ++this.seqNo };
    writeJSON(path.join(this.dir, 'scenarios', `${rec.id}.json`), rec);
    return rec;
  }

  scenario(id) {
    return validId(id) ? readJSON(path.join(this.dir, 'scenarios', `${id}.json`)) : null;
  }

  scenarios(projectId) {
    return listJSON(path.join(this.dir, 'scenarios')).filter((s) => s.projectId === projectId);
  }

  // ---- sessions ----

  sessionDir(id) {
    return path.join(this.dir, 'sessions', id);
  }

  createSession(fields) {
    const rec = {
      id: crypto.randomUUID(),
      ...fields,
      status: 'open',
      createdAt: now(),
      seqNo: ++this.seqNo,
      finishedAt: null,
      durationSeconds: null,
      video: null,
      connections: [],
    };
    fs.mkdirSync(this.sessionDir(rec.id), { mode: 0o700 });
    writeJSON(path.join(this.sessionDir(rec.id), 'session.json'), rec);
    return rec;
  }

  session(id) {
    return validId(id) ? readJSON(path.join(this.sessionDir(id), 'session.json')) : null;
  }

  sessions() {
    let names;
    try {
      names = fs.readdirSync(path.join(this.dir, 'sessions'));
    } catch {
      return [];
    }
    return names
      .filter(validId)
      .map((id) => this.session(id))
      .filter(Boolean)
      .sort((a, b) => a.createdAt.localeCompare(b.createdAt) || a.seqNo - b.seqNo);
  }

  // Applies fn to the stored session and writes it back; null when the session is gone.
  updateSession(id, fn) {
    const rec = this.session(id);
    if (!rec) return null;
    fn(rec);
    writeJSON(path.join(this.sessionDir(id), 'session.json'), rec);
    return rec;
  }

  eventCount(id) {
    if (!this.eventCounts.has(id)) this.eventCounts.set(id, this.events(id).length);
    return this.eventCounts.get(id);
  }

  // Stores one message of the session socket as it arrived. A message that is not a JSON
  // object is kept as text with the reason. Gives the stored line's record, or null when
  // the session is gone (a late event of a deleted session is dropped).
  appendEvent(id, text) {
    if (!this.session(id)) return null;
    const seq = this.eventCount(id) + 1;
    const entry = { seq, receivedAt: now() };
    try {
      const data = JSON.parse(text);
      if (data === null || typeof data !== 'object' || Array.isArray(data)) throw new Error('not a JSON object');
      entry.data = data;
    } catch (err) {
      entry.invalid = err.message;
      entry.text = text;
    }
    try {
      const file = path.join(this.sessionDir(id), 'events.jsonl');
      // After a torn write (the server stopped mid-line) the next line starts on a line of its own.
      fs.appendFileSync(file, (endsMidLine(file) ? '\n' : '') + JSON.stringify(entry) + '\n', { mode: 0o600 });
    } catch (err) {
      if (err.code === 'ENOENT') return null;
      throw err;
    }
    this.eventCounts.set(id, seq);
    if (entry.data?.type === 'screenshot') this.saveScreenshot(id, seq, entry.data.payload?.imageBase64);
    return entry;
  }

  saveScreenshot(id, seq, base64) {
    if (typeof base64 !== 'string') return;
    const buf = Buffer.from(base64, 'base64');
    const dir = path.join(this.sessionDir(id), 'screenshots');
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dir, `${seq}.${imageKind(buf).ext}`), buf, { mode: 0o600 });
  }

  // The stored screenshot of event seq: { file, type }, or null.
  screenshot(id, seq) {
    if (!validId(id) || !/^[1-9][0-9]{0,9}$/.test(String(seq))) return null;
    for (const ext of ['png', 'jpg', 'bin']) {
      const file = path.join(this.sessionDir(id), 'screenshots', `${seq}.${ext}`);
      if (fs.existsSync(file)) {
        return { file, type: ext === 'png' ? 'image/png' : ext === 'jpg' ? 'image/jpeg' : 'application/octet-stream' };
      }
    }
    return null;
  }

  events(id) {
    if (!validId(id)) return [];
    let text;
    try {
      text = fs.readFileSync(path.join(this.sessionDir(id), 'events.jsonl'), 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return [];
      throw err;
    }
    return jsonLines(text);
  }

  videoFile(id) {
    return path.join(this.sessionDir(id), 'video.mp4');
  }

  // Removes the session's folder (events, screenshots, video) and its pending uploads, and
  // notes the deletion in deleted.jsonl. Gives the note, or null when there was no session.
  deleteSession(id) {
    const rec = this.session(id);
    if (!rec) return null;
    const note = {
      id,
      scenarioId: rec.scenarioId,
      createdAt: rec.createdAt,
      deletedAt: now(),
      eventTypes: this.events(id).map((e) => e.data?.type ?? null),
      hadVideo: rec.video !== null,
    };
    fs.rmSync(this.sessionDir(id), { recursive: true, force: true });
    this.eventCounts.delete(id);
    for (const [secret, up] of this.uploadEntries()) {
      if (up.sessionId === id) fs.rmSync(this.uploadFile(secret), { force: true });
    }
    fs.appendFileSync(this.deletedFile, JSON.stringify(note) + '\n', { mode: 0o600 });
    return note;
  }

  deleted() {
    try {
      return jsonLines(fs.readFileSync(this.deletedFile, 'utf8'));
    } catch (err) {
      if (err.code === 'ENOENT') return [];
      throw err;
    }
  }

  // ---- pending uploads: one file per pre-signed path, removed once a PUT has succeeded ----

  uploadFile(secret) {
    return path.join(this.dir, 'uploads', `${secret}.json`);
  }

  createUpload(sessionId, contentType) {
    const secret = crypto.randomBytes(24).toString('base64url');
    const rec = {
      sessionId,
      key: `sessions/${sessionId}/videos/${crypto.randomUUID()}.mp4`,
      contentType,
      createdAt: now(),
    };
    writeJSON(this.uploadFile(secret), rec);
    return { secret, ...rec };
  }

  upload(secret) {
    return SECRET_PATTERN.test(secret) ? readJSON(this.uploadFile(secret)) : null;
  }

  consumeUpload(secret) {
    fs.rmSync(this.uploadFile(secret), { force: true });
  }

  uploadEntries() {
    let names;
    try {
      names = fs.readdirSync(path.join(this.dir, 'uploads'));
    } catch {
      return [];
    }
    return names
      .filter((n) => n.endsWith('.json'))
      .map((n) => [n.slice(0, -5), readJSON(path.join(this.dir, 'uploads', n))])
      .filter(([, v]) => v);
  }
}
