// Pre-signed uploads (one-time paths, streamed to disk, length checked), their confirmation,
// byte ranges of the stored video, and injected failures.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { parseFaults } from '../lib/app.mjs';
import { startBackend, makeSession, inspect, until } from './helpers.mjs';

async function put(url, body, headers = { 'Content-Type': 'video/mp4' }) {
  const res = await fetch(url, { method: 'PUT', headers, body, duplex: 'half' });
  return { status: res.status, body: await res.text() };
}

// Sends a PUT by hand: declared Content-Length, then only `send` bytes, then closes.
function brokenPut(uploadURL, declared, send) {
  const u = new URL(uploadURL);
  return new Promise((resolve) => {
    const sock = net.connect(Number(u.port), u.hostname, () => {
      sock.write(`PUT ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\nContent-Type: video/mp4\r\nContent-Length: ${declared}\r\n\r\n`);
      sock.end(Buffer.alloc(send, 7));
    });
    sock.on('error', () => {});
    sock.on('close', resolve);
    sock.resume();
  });
}

describe('upload', () => {
  test('a streamed PUT lands on disk byte for byte, once, and is confirmed with its key', async (t) => {
    const { url, api, dataDir } = await startBackend(t);
    const { session } = await makeSession(api);
    const id = session.sessionId;
    const up = await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' });
    assert.equal(up.status, 200);
    assert.match(up.body.url, new RegExp(`^${url}/uploads/[A-Za-z0-9_-]{32}$`));
    assert.match(up.body.key, new RegExp(`^sessions/${id}/videos/`));
    assert.equal((await api('POST', `/api/app/sessions/${id}/video-uploaded`, { key: up.body.key })).status, 409, 'nothing uploaded yet');

    const video = crypto.randomBytes(3 << 20);
    // Streamed in chunks, so the server sees many reads.
    const stream = new ReadableStream({
      start(c) {
        for (let i = 0; i < video.length; i += 65536) c.enqueue(video.subarray(i, i + 65536));
        c.close();
      },
    });
    const res = await put(up.body.url, stream, { 'Content-Type': 'video/mp4', 'Content-Length': String(video.length) });
    assert.equal(res.status, 200);
    const file = path.join(dataDir, 'sessions', id, 'video.mp4');
    assert.deepEqual(fs.readFileSync(file), video);
    assert.equal((await put(up.body.url, Buffer.from('again'))).status, 404, 'the path works once');

    assert.equal((await api('POST', `/api/app/sessions/${id}/video-uploaded`, { key: 'sessions/other' })).status, 409);
    assert.equal((await api('POST', `/api/app/sessions/${id}/video-uploaded`, {})).status, 400);
    const ok = await api('POST', `/api/app/sessions/${id}/video-uploaded`, { key: up.body.key });
    assert.equal(ok.status, 200);

    const stored = (await inspect(url, id)).body;
    assert.equal(stored.session.video.key, up.body.key);
    assert.equal(stored.session.video.size, video.length);
    assert.equal(stored.session.video.sha256, crypto.createHash('sha256').update(video).digest('hex'));
    assert.ok(stored.session.video.confirmedAt);
    assert.deepEqual(stored.videoFile, { size: video.length, sha256: stored.session.video.sha256, path: `sessions/${id}/video.mp4` });
    assert.deepEqual(fs.readdirSync(path.join(dataDir, 'sessions', id)).sort(), ['session.json', 'video.mp4'], 'no part file is left');
  });

  test('refused PUTs leave no file and keep the path usable', async (t) => {
    const lines = [];
    const { url, api, dataDir } = await startBackend(t, { log: (l) => lines.push(l) });
    const { session } = await makeSession(api);
    const id = session.sessionId;
    const up = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    const chunked = new ReadableStream({
      start(c) {
        c.enqueue(Buffer.from('abc'));
        c.close();
      },
    });
    const cases = [
      ['other content type', () => put(up.url, Buffer.from('abc'), { 'Content-Type': 'video/webm' }), 403],
      ['no content type', () => put(up.url, Buffer.from('abc'), {}), 403],
      ['no length (chunked)', () => put(up.url, chunked), 411],
      ['unknown path', () => put(`${url}/uploads/${'x'.repeat(32)}`, Buffer.from('abc')), 404],
    ];
    for (const [name, send, status] of cases) assert.equal((await send()).status, status, name);
    await brokenPut(up.url, 1000, 10);
    await brokenPut(up.url, 10, 0);
    // The server notices a broken-off body on its own schedule: wait until it has.
    await until(() => lines.filter((l) => l.includes('broke off')).length === 2, 'both broken uploads handled');
    assert.match(lines.find((l) => l.includes('broke off')), /after 10 of 1000 bytes/);
    const dir = path.join(dataDir, 'sessions', id);
    assert.deepEqual(fs.readdirSync(dir), ['session.json']);
    assert.equal((await inspect(url, id)).body.session.video, null);

    assert.equal((await put(up.url, Buffer.alloc(0))).status, 200, 'an empty video is a video');
    assert.equal(fs.statSync(path.join(dir, 'video.mp4')).size, 0);
  });

  test('a second upload replaces the first; confirmation names the one stored', async (t) => {
    const { url, api } = await startBackend(t);
    const { session } = await makeSession(api);
    const id = session.sessionId;
    const a = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    const b = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    assert.notEqual(a.url, b.url);
    assert.notEqual(a.key, b.key);
    assert.equal((await put(a.url, Buffer.from('first'))).status, 200);
    assert.equal((await put(b.url, Buffer.from('second'))).status, 200);
    assert.equal((await api('POST', `/api/app/sessions/${id}/video-uploaded`, { key: a.key })).status, 409);
    assert.equal((await api('POST', `/api/app/sessions/${id}/video-uploaded`, { key: b.key })).status, 200);
    assert.equal(await (await fetch(`${url}/sessions/${id}/video`)).text(), 'second');
  });

  test('the stored video is served with byte ranges', async (t) => {
    const { url, api } = await startBackend(t);
    const { session } = await makeSession(api);
    const id = session.sessionId;
    const up = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    await put(up.url, Buffer.from('0123456789'));
    const cases = [
      [undefined, 200, '0123456789', null],
      ['bytes=0-3', 206, '0123', 'bytes 0-3/10'],
      ['bytes=4-', 206, '456789', 'bytes 4-9/10'],
      ['bytes=-2', 206, '89', 'bytes 8-9/10'],
      ['bytes=8-100', 206, '89', 'bytes 8-9/10'],
      ['bytes=10-', 416, '', 'bytes */10'],
      ['bytes=5-2', 416, '', 'bytes */10'],
      ['items=1-2', 200, '0123456789', null],
    ];
    for (const [range, status, body, contentRange] of cases) {
      const res = await fetch(`${url}/sessions/${id}/video`, { headers: range ? { Range: range } : {} });
      assert.equal(res.status, status, range);
      assert.equal(await res.text(), body, range);
      assert.equal(res.headers.get('content-range'), contentRange, range);
      if (status !== 416) assert.equal(res.headers.get('content-type'), 'video/mp4');
    }
  });
});

describe('injected failures', () => {
  test('set from the start or through /dev/faults, per operation, until cleared', async (t) => {
    const { url, api } = await startBackend(t, { faults: { 'upload-url': 503 } });
    const { session } = await makeSession(api);
    const id = session.sessionId;
    const refused = await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' });
    assert.equal(refused.status, 503);
    assert.match(refused.body.error, /upload-url/);

    const setFaults = (body) => fetch(`${url}/dev/faults`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    assert.equal((await setFaults({ upload: 500, me: 401 })).status, 200);
    assert.deepEqual(await (await fetch(`${url}/dev/faults`)).json(), { upload: 500, me: 401 });
    assert.equal((await api('GET', '/api/app/me')).status, 401);
    const up = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    assert.equal((await put(up.url, Buffer.alloc(100000))).status, 500);

    for (const bad of [{ nope: 500 }, { me: 200 }, { me: '500' }]) assert.equal((await setFaults(bad)).status, 400, JSON.stringify(bad));
    assert.equal((await setFaults({})).status, 200);
    assert.equal((await api('GET', '/api/app/me')).status, 200);
    assert.equal((await put(up.url, Buffer.from('ok'))).status, 200, 'a refused PUT does not use up the path');
  });

  test('a counted failure answers its number of requests, then the operation works again', async (t) => {
    const { url, api } = await startBackend(t, { faults: parseFaults(['upload-url=503x2']) });
    const { session } = await makeSession(api);
    const ask = () => api('POST', `/api/app/sessions/${session.sessionId}/upload-url`, { contentType: 'video/mp4' });
    assert.deepEqual(await (await fetch(`${url}/dev/faults`)).json(), { 'upload-url': { status: 503, times: 2 } });
    assert.equal((await ask()).status, 503);
    assert.deepEqual(await (await fetch(`${url}/dev/faults`)).json(), { 'upload-url': { status: 503, times: 1 } });
    assert.equal((await ask()).status, 503);
    assert.deepEqual(await (await fetch(`${url}/dev/faults`)).json(), {});
    assert.equal((await ask()).status, 200);

    const setFaults = (body) => fetch(`${url}/dev/faults`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    assert.equal((await setFaults({ 'video-uploaded': { status: 404, times: 1 } })).status, 200);
    for (const bad of [{ me: { status: 500, times: 0 } }, { me: { status: 500, times: 1.5 } }, { me: { times: 2 } }]) {
      assert.equal((await setFaults(bad)).status, 400, JSON.stringify(bad));
    }
    assert.throws(() => parseFaults(['me=500x']), /400|status/);
  });
});
