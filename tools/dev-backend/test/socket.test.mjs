// The per-session event socket: each message stored as it arrives, the finished event, and
// session deletion.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { once } from 'node:events';
import { describe, test } from 'node:test';

import { startBackend, makeSession, openSocket, until, inspect } from './helpers.mjs';

const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a0f3b5d50000000049454e44ae426082', 'hex');

describe('event socket', () => {
  test('stores each message on arrival, in order, whole', async (t) => {
    const { url, api } = await startBackend(t);
    const { session } = await makeSession(api);
    const id = session.sessionId;
    const ws = await openSocket(session.wsUrl);

    ws.send('{"type":"paused"}');
    await until(async () => (await inspect(url, id)).body.events.length === 1, 'first event');

    const big = { type: 'screenshot', payload: { id: 'e1', sessionId: id, sequenceNumber: 0, timestamp: 1.5, key: null, annotation: null, severity: null, imageBase64: PNG.toString('base64') } };
    const console = { type: 'console_log', payload: { id: 'e2', sessionId: id, timestamp: 0, level: 'error', text: 'x\u2028<b>"y"</b>\u00e9', source: 'javascript' } };
    ws.send('{"type":"resumed"}');
    ws.send(JSON.stringify(big));
    ws.send('not json');
    ws.send('[1,2]');
    ws.send(JSON.stringify(console));
    const stored = await until(async () => {
      const r = await inspect(url, id);
      return r.body.events.length === 6 && r.body.events;
    }, 'six events');
    assert.deepEqual(stored.map((e) => e.seq), [1, 2, 3, 4, 5, 6]);
    assert.deepEqual(stored.map((e) => e.data?.type ?? null), ['paused', 'resumed', 'screenshot', null, null, 'console_log']);
    assert.deepEqual(stored[2].data, big);
    assert.deepEqual(stored[5].data, console);
    assert.equal(stored[3].text, 'not json');
    assert.match(stored[3].invalid, /JSON/);
    assert.equal(stored[4].text, '[1,2]');
    for (const e of stored) assert.ok(!Number.isNaN(Date.parse(e.receivedAt)));

    // The screenshot is also kept as an image file and served as one.
    const img = await fetch(`${url}/sessions/${id}/screenshots/3`);
    assert.equal(img.status, 200);
    assert.equal(img.headers.get('content-type'), 'image/png');
    assert.deepEqual(Buffer.from(await img.arrayBuffer()), PNG);
    assert.equal((await fetch(`${url}/sessions/${id}/screenshots/2`)).status, 404);
    ws.close();
  });

  test('the finished event and a normal close are recorded on the session', async (t) => {
    const { url, api } = await startBackend(t);
    const { session } = await makeSession(api);
    const ws = await openSocket(session.wsUrl);
    ws.send(JSON.stringify({ type: 'finished', durationSeconds: 65.5 }));
    ws.close(1000);
    await once(ws, 'close');
    const s = await until(async () => {
      const r = (await inspect(url, session.sessionId)).body.session;
      return r.connections[0]?.closeCode !== null && r;
    }, 'close recorded');
    assert.equal(s.status, 'finished');
    assert.equal(s.durationSeconds, 65.5);
    assert.equal(s.connections.length, 1);
    assert.equal(s.connections[0].closeCode, 1000);
  });

  test('two sockets of one session both store, and a socket for an unknown session is refused', async (t) => {
    const { url, api } = await startBackend(t);
    const { session } = await makeSession(api);
    const a = await openSocket(session.wsUrl);
    const b = await openSocket(session.wsUrl);
    a.send('{"type":"paused"}');
    b.send('{"type":"resumed"}');
    await until(async () => (await inspect(url, session.sessionId)).body.events.length === 2, 'both events');
    const unknown = session.wsUrl.replace(session.sessionId, 'no-such-session');
    await assert.rejects(openSocket(unknown), { status: 404 });
    await assert.rejects(openSocket(session.wsUrl.replace('/events', '/other')), { status: 404 });
    a.close();
    b.close();
  });

  test('delete removes the session folder, video and pending uploads, closes its sockets and leaves a note', async (t) => {
    const { url, api, dataDir } = await startBackend(t);
    const { session } = await makeSession(api);
    const id = session.sessionId;
    const ws = await openSocket(session.wsUrl);
    ws.send(JSON.stringify({ type: 'screenshot', payload: { id: 'e', sessionId: id, sequenceNumber: 0, timestamp: 1, key: null, annotation: null, severity: null, imageBase64: PNG.toString('base64') } }));
    ws.send('{"type":"paused"}');
    await until(async () => (await inspect(url, id)).body.events.length === 2, 'events');
    const first = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    const put = await fetch(first.url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: Buffer.from('video') });
    assert.equal(put.status, 200);
    const pending = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    assert.ok(fs.existsSync(path.join(dataDir, 'sessions', id, 'video.mp4')));

    const closed = once(ws, 'close');
    ws.send('{"type":"deleted"}');
    await until(async () => (await inspect(url, id)).body.events.length === 3, 'deleted event');
    const del = await api('DELETE', `/api/app/sessions/${id}`);
    assert.equal(del.status, 204);
    const [code] = await closed;
    assert.equal(code, 1000);

    assert.equal(fs.existsSync(path.join(dataDir, 'sessions', id)), false);
    assert.deepEqual(fs.readdirSync(path.join(dataDir, 'uploads')), []);
    const gone = await inspect(url, id);
    assert.equal(gone.status, 404);
    assert.deepEqual(gone.body.deleted.eventTypes, ['screenshot', 'paused', 'deleted']);
    assert.equal(gone.body.deleted.hadVideo, true);
    for (const [method, p] of [
      ['GET', `/api/app/sessions/${id}`],
      ['DELETE', `/api/app/sessions/${id}`],
      ['POST', `/api/app/sessions/${id}/upload-url`],
      ['GET', `/sessions/${id}/review`],
      ['GET', `/sessions/${id}/video`],
    ]) {
      assert.equal((await api(method, p, method === 'POST' ? { contentType: 'video/mp4' } : undefined)).status, 404, `${method} ${p}`);
    }
    const late = await fetch(pending.url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: Buffer.from('late') });
    assert.equal(late.status, 404);
    await assert.rejects(openSocket(session.wsUrl), { status: 404 });
    assert.equal(fs.existsSync(path.join(dataDir, 'sessions', id)), false, 'nothing recreated the folder');
  });
});
