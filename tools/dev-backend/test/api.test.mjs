// The REST API: answers the desktop client decodes, validation, ids in paths, persistence.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';

import { startBackend, startProcess, makeSession, inspect, tempDir, SERVER } from './helpers.mjs';
import { Store, validId } from '../lib/store.mjs';

describe('projects and scenarios', () => {
  test('are listed in creation order with the fields the client reads', async (t) => {
    const { api } = await startBackend(t);
    assert.deepEqual((await api('GET', '/api/app/projects')).body, []);
    const names = ['Zeta', 'Alpha', 'Mid'];
    const made = [];
    for (const name of names) {
      const res = await api('POST', '/api/app/projects', { name, description: `${name} app` });
      assert.equal(res.status, 201);
      assert.match(res.body.id, /^[0-9a-f-]{36}$/);
      assert.equal(res.body.name, name);
      made.push(res.body);
    }
    const list = (await api('GET', '/api/app/projects')).body;
    assert.deepEqual(list.map((p) => p.name), names);
    assert.deepEqual(list, made);

    const [a, b] = made;
    await api('POST', `/api/app/projects/${a.id}/scenarios`, { name: 'Login', description: '' });
    await api('POST', `/api/app/projects/${b.id}/scenarios`, { name: 'Other', description: '' });
    const s2 = await api('POST', `/api/app/projects/${a.id}/scenarios`, { name: 'Pay', description: '' });
    assert.equal(s2.status, 201);
    const scenarios = (await api('GET', `/api/app/projects/${a.id}/scenarios`)).body;
    assert.deepEqual(scenarios.map((s) => [s.name, s.projectId]), [['Login', a.id], ['Pay', a.id]]);
    assert.deepEqual((await api('GET', `/api/app/projects/${made[2].id}/scenarios`)).body, []);
  });

  test('bad requests are refused with a JSON error and change nothing', async (t) => {
    const { api } = await startBackend(t);
    const { project } = await makeSession(api);
    const cases = [
      ['POST', '/api/app/projects', { description: 'x' }, 400],
      ['POST', '/api/app/projects', { name: '   ', description: '' }, 400],
      ['POST', '/api/app/projects', { name: 5, description: '' }, 400],
      ['POST', '/api/app/projects', { name: 'x', description: 5 }, 400],
      ['POST', '/api/app/projects', 'not json', 400],
      ['POST', '/api/app/projects', '["name"]', 400],
      ['POST', '/api/app/projects', JSON.stringify({ name: 'x'.repeat(2 << 20) }), 413],
      ['GET', '/api/app/projects/no-such-project/scenarios', undefined, 404],
      ['POST', '/api/app/projects/no-such-project/scenarios', { name: 'x', description: '' }, 404],
      ['POST', `/api/app/projects/${project.id}/scenarios`, { description: '' }, 400],
      ['DELETE', '/api/app/projects', undefined, 405],
      ['GET', '/api/app/nothing-here', undefined, 404],
    ];
    for (const [method, p, body, status] of cases) {
      const res = await api(method, p, body);
      assert.equal(res.status, status, `${method} ${p}`);
      assert.equal(typeof res.body.error, 'string', `${method} ${p}`);
    }
    assert.equal((await api('GET', '/api/app/projects')).body.length, 1);
    assert.equal((await api('GET', `/api/app/projects/${project.id}/scenarios`)).body.length, 1);
  });
});

describe('sessions', () => {
  test('creation stores the request and hands out a socket URL on the host the client used', async (t) => {
    const { url, api } = await startBackend(t);
    const { scenario, session, status } = await makeSession(api, { mode: 'design', appUrl: 'http://shop.test/cart' });
    assert.equal(status, 201);
    const port = new URL(url).port;
    assert.equal(session.wsUrl, `ws://127.0.0.1:${port}/api/app/sessions/${session.sessionId}/events`);

    const viaLocalhost = await fetch(`http://localhost:${port}/api/app/sessions`, {
      method: 'POST',
      headers: { Authorization: 'Bearer test-token-1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ scenarioId: scenario.id, appUrl: null, captureKind: 'display', captureLabel: 'Display 1', mode: 'qa' }),
    });
    const other = await viaLocalhost.json();
    assert.match(other.wsUrl, new RegExp(`^ws://localhost:${port}/`));

    const stored = (await inspect(url, session.sessionId)).body.session;
    assert.equal(stored.scenarioId, scenario.id);
    assert.equal(stored.projectId, scenario.projectId);
    assert.equal(stored.appUrl, 'http://shop.test/cart');
    assert.equal(stored.captureKind, 'display');
    assert.equal(stored.captureLabel, 'Display 1');
    assert.equal(stored.mode, 'design');
    assert.equal(stored.status, 'open');
    assert.equal((await inspect(url, other.sessionId)).body.session.appUrl, null);
  });

  test('creation refuses an unknown scenario, a bad mode and a non-text app URL', async (t) => {
    const { api } = await startBackend(t);
    const { scenario } = await makeSession(api);
    const ok = { scenarioId: scenario.id, appUrl: null, captureKind: 'display', captureLabel: 'Display 1', mode: 'qa' };
    const cases = [
      [{ ...ok, scenarioId: 'missing' }, 404],
      [{ ...ok, scenarioId: '../../etc' }, 404],
      [{ ...ok, scenarioId: undefined }, 400],
      [{ ...ok, mode: 'video' }, 400],
      [{ ...ok, mode: undefined }, 400],
      [{ ...ok, appUrl: 42 }, 400],
    ];
    for (const [body, status] of cases) {
      assert.equal((await api('POST', '/api/app/sessions', body)).status, status, JSON.stringify(body));
    }
  });

  test('ids that are not plain ids never reach the file system', async (t) => {
    const { url, api, dataDir } = await startBackend(t);
    // A file a path traversal would hit, next to the data folder's records.
    fs.writeFileSync(path.join(dataDir, 'sessions', 'x.json'), '{"secret":true}');
    fs.writeFileSync(path.join(dataDir, 'secret.json'), '{"secret":true}');
    const ids = ['..', '.', '..%2F..%2Fsecret', '%2e%2e', 'x.json', '..%2Fsecret', 'a%00b', '-leading', 'a'.repeat(65)];
    for (const id of ids) {
      for (const [method, p] of [
        ['GET', `/api/app/projects/${id}/scenarios`],
        ['POST', `/api/app/sessions/${id}/upload-url`],
        ['GET', `/api/app/sessions/${id}`],
        ['DELETE', `/api/app/sessions/${id}`],
        ['GET', `/sessions/${id}/review`],
        ['GET', `/sessions/${id}/video`],
        ['GET', `/sessions/${id}/screenshots/1`],
        ['PUT', `/uploads/${id}`],
        ['GET', `/dev/sessions/${id}`],
      ]) {
        const res = await api(method, p, method === 'POST' ? { contentType: 'video/mp4' } : undefined);
        assert.ok([404, 405].includes(res.status), `${method} ${p}: ${res.status}`);
        assert.doesNotMatch(res.text, /secret/);
      }
    }
    for (const id of ['..', '../x', 'a/b', '', 'a\\b', 'x.json', '.hidden', null, 7]) assert.equal(validId(id), false, String(id));
    const store = new Store(dataDir);
    assert.equal(store.session('..'), null);
    assert.equal(store.screenshot('ok', '../1'), null);
    assert.equal(store.upload('../../secret'), null);
  });

  test('everything stored survives a restart of the server process', async (t) => {
    const dataDir = tempDir();
    t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
    const first = await startProcess(t, ['--data', dataDir, '--token', 'test-token-1']);
    const { project, session } = await makeSession(first.api);
    await first.stop();

    const second = await startProcess(t, ['--data', dataDir, '--token', 'test-token-1']);
    assert.deepEqual((await second.api('GET', '/api/app/projects')).body, [project]);
    assert.equal((await second.api('GET', `/api/app/sessions/${session.sessionId}`)).status, 200);
  });
});

describe('command line', () => {
  test('port 0 prints the chosen port; flags are checked', async (t) => {
    const dataDir = tempDir();
    t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
    const a = await startProcess(t, ['--data', dataDir]);
    const b = await startProcess(t, ['--data', dataDir]);
    assert.notEqual(a.url, b.url);
    assert.equal((await fetch(`${a.url}/api/app/me`)).status, 401);

    for (const args of [['--port', 'abc'], ['--port', '70000'], ['--fail', 'nope=500'], ['--fail', 'upload-url=200'], ['--bogus']]) {
      const r = spawnSync(process.execPath, [SERVER, '--data', dataDir, ...args], { encoding: 'utf8', timeout: 60000 });
      assert.equal(r.status, 2, args.join(' '));
      assert.match(r.stderr, /usage:/);
    }
  });
});
