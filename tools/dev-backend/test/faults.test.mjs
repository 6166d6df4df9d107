// The development backend keeps going through trouble: a torn line in a session's event file,
// an event it cannot store, requests for names other than loopback ones.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { startBackend, makeSession, openSocket, until, inspect } from './helpers.mjs';
import { loopbackHost } from '../lib/app.mjs';

function eventsFile(dataDir, id) {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === 'events.jsonl' && p.includes(id)) found.push(p);
    }
  };
  walk(dataDir);
  return found[0];
}

test('a torn last line leaves the session readable and the next event on a line of its own', async (t) => {
  const { url, api, dataDir } = await startBackend(t);
  const { session } = await makeSession(api);
  const id = session.sessionId;
  const ws = await openSocket(session.wsUrl);
  ws.send(JSON.stringify({ type: 'paused' }));
  await until(async () => (await inspect(url, id)).body.events?.length === 1, 'first event stored');
  fs.appendFileSync(eventsFile(dataDir, id), '{"seq":2,"receivedAt":"2025-01-01T00:0');  // cut off mid-write
  ws.send(JSON.stringify({ type: 'resumed' }));
  await until(async () => (await inspect(url, id)).body.events?.length === 2, 'second event stored');
  const types = (await inspect(url, id)).body.events.map((e) => e.data?.type);
  assert.deepEqual(types, ['paused', 'resumed']);
  assert.equal((await fetch(`${url}/sessions/${id}/review`)).status, 200);
  assert.equal((await fetch(`${url}/`)).status, 200);
  ws.close();
});

test('an event that cannot be stored closes the socket with an error and the server goes on', async (t) => {
  const { url, api, dataDir } = await startBackend(t);
  const { session } = await makeSession(api);
  const id = session.sessionId;
  const ws = await openSocket(session.wsUrl);
  ws.send(JSON.stringify({ type: 'paused' }));
  await until(async () => (await inspect(url, id)).body.events?.length === 1, 'first event stored');
  // The event file becomes something no line can be appended to.
  const file = eventsFile(dataDir, id);
  fs.rmSync(file);
  fs.mkdirSync(file);
  const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.send(JSON.stringify({ type: 'resumed' }));
  assert.equal(await closed, 1011);
  // Still serving.
  assert.equal((await api('GET', '/api/app/projects')).status, 200);
  const again = await makeSession(api);
  assert.equal(again.status, 201);
});

test('only loopback host names are served, also for the event socket', async (t) => {
  const { url } = await startBackend(t);
  const { port } = new URL(url);
  const get = (host) =>
    new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path: '/', headers: { Host: host } }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject);
    });
  assert.equal(await get(`127.0.0.1:${port}`), 200);
  assert.equal(await get(`localhost:${port}`), 200);
  assert.equal(await get(`attacker.example:${port}`), 421);
  assert.equal(await get(`127.0.0.1.attacker.example:${port}`), 421);
  for (const [host, ok] of [
    ['localhost', true],
    ['app.localhost:80', true],
    ['127.0.0.1:8787', true],
    ['[::1]:8787', true],
    ['localhost.example', false],
    ['example.com', false],
    ['', false],
    [undefined, false],
  ]) {
    assert.equal(loopbackHost(host), ok, String(host));
  }
});
