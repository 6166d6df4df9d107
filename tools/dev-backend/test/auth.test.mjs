// Sign-in (page, redirect with a one-time code, code exchange) and the bearer checks.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import fs from 'node:fs';

import { startBackend, client, makeSession, openSocket, tempDir, TOKEN } from './helpers.mjs';

const CB = 'http://localhost:54321';

// Follows the sign-in of the page's one button: the form posts cb back to /auth/app.
async function clickContinue(url, cb) {
  return fetch(`${url}/auth/app`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ cb }).toString(),
    redirect: 'manual',
  });
}

function codeOf(location, cb = CB) {
  const u = new URL(location);
  assert.equal(u.origin, new URL(cb).origin);
  const code = u.searchParams.get('code');
  assert.match(code, /^[A-Za-z0-9_-]{20,}$/);
  return code;
}

describe('sign-in', () => {
  test('one click sends the browser to the call-back with a code that is exchanged once for a token', async (t) => {
    const { url } = await startBackend(t, { user: { email: 'ann@example.com', name: 'Ann <A&B>' } });
    const page = await fetch(`${url}/auth/app?cb=${encodeURIComponent(CB)}`, { redirect: 'manual' });
    assert.equal(page.status, 200);
    const body = await page.text();
    assert.match(body, /<form[^>]+method="post" action="\/auth\/app"/);
    assert.match(body, /name="cb" value="http:\/\/localhost:54321\/"/);
    assert.match(body, /Continue as Ann &lt;A&amp;B&gt;/);

    const res = await clickContinue(url, CB);
    assert.equal(res.status, 303);
    const location = res.headers.get('location');
    assert.equal(new URL(location).pathname, '/callback');
    const code = codeOf(location);

    const anon = client(url, null);
    const ex = await anon('POST', '/api/auth/token', { code });
    assert.equal(ex.status, 200);
    assert.deepEqual(ex.body.user, { id: 'dev-user', email: 'ann@example.com', name: 'Ann <A&B>' });
    assert.ok(ex.body.token.length >= 32);

    const me = await client(url, ex.body.token)('GET', '/api/app/me');
    assert.equal(me.status, 200);
    assert.equal(me.body.email, 'ann@example.com');

    assert.equal((await anon('POST', '/api/auth/token', { code })).status, 400, 'a code works once');
  });

  test('with auto-approve the page redirects at once, keeping a path the call-back gave', async (t) => {
    const { url } = await startBackend(t, { autoApprove: true });
    const cb = 'http://127.0.0.1:40000/done';
    const res = await fetch(`${url}/auth/app?cb=${encodeURIComponent(cb)}`, { redirect: 'manual' });
    assert.equal(res.status, 302);
    const location = res.headers.get('location');
    assert.equal(new URL(location).pathname, '/done');
    const ex = await client(url, null)('POST', '/api/auth/token', { code: codeOf(location, cb) });
    assert.equal(ex.status, 200);
  });

  test('a call-back that is not plain http on a loopback host gets no code', async (t) => {
    const { url } = await startBackend(t, { autoApprove: true });
    const bad = [null, '', 'not a url', 'https://localhost:1', 'http://example.com:80', 'http://localhost.example.com:1',
      'javascript:alert(1)', 'http://user:pw@localhost:1', 'file:///etc/passwd', 'http://10.0.0.1:8080'];
    for (const cb of bad) {
      const q = cb === null ? '' : `?cb=${encodeURIComponent(cb)}`;
      const get = await fetch(`${url}/auth/app${q}`, { redirect: 'manual' });
      assert.equal(get.status, 400, `GET with cb ${cb}`);
      assert.equal(get.headers.get('location'), null);
      const post = await clickContinue(url, cb ?? '');
      assert.equal(post.status, 400, `POST with cb ${cb}`);
    }
  });

  test('code exchange refuses unknown, empty and malformed codes', async (t) => {
    const { url } = await startBackend(t);
    const anon = client(url, null);
    for (const body of [{ code: 'nope-nope-nope-nope-nope' }, { code: '' }, { code: 5 }, {}, '[1]', 'not json']) {
      const res = await anon('POST', '/api/auth/token', body);
      assert.equal(res.status, 400, JSON.stringify(body));
      assert.equal(res.body.token, undefined);
    }
  });

  test('issued tokens and pending codes survive a restart', async (t) => {
    const dataDir = tempDir();
    t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
    const first = await startBackend(t, { autoApprove: true, dataDir });
    const code1 = codeOf((await fetch(`${first.url}/auth/app?cb=${encodeURIComponent(CB)}`, { redirect: 'manual' })).headers.get('location'));
    const code2 = codeOf((await fetch(`${first.url}/auth/app?cb=${encodeURIComponent(CB)}`, { redirect: 'manual' })).headers.get('location'));
    const { token } = (await client(first.url, null)('POST', '/api/auth/token', { code: code1 })).body;
    await first.backend.close();

    const second = await startBackend(t, { dataDir, tokens: [] });
    assert.equal((await client(second.url, token)('GET', '/api/app/me')).status, 200);
    assert.equal((await client(second.url, null)('POST', '/api/auth/token', { code: code2 })).status, 200);
  });
});

describe('bearer checks', () => {
  test('every /api/app call and the event socket answer 401 without a known bearer token', async (t) => {
    const { url, api } = await startBackend(t);
    const { project, scenario, session } = await makeSession(api);
    const calls = [
      ['GET', '/api/app/me'],
      ['GET', '/api/app/projects'],
      ['POST', '/api/app/projects', { name: 'x', description: '' }],
      ['GET', `/api/app/projects/${project.id}/scenarios`],
      ['POST', `/api/app/projects/${project.id}/scenarios`, { name: 'x', description: '' }],
      ['POST', '/api/app/sessions', { scenarioId: scenario.id, appUrl: null, captureKind: 'display', captureLabel: 'Display 1', mode: 'qa' }],
      ['POST', `/api/app/sessions/${session.sessionId}/upload-url`, { contentType: 'video/mp4' }],
      ['POST', `/api/app/sessions/${session.sessionId}/video-uploaded`, { key: 'k' }],
      ['DELETE', `/api/app/sessions/${session.sessionId}`],
      ['GET', '/api/app/no-such-route'],
    ];
    const auths = [null, 'Bearer wrong', `bearer ${TOKEN}`, `Basic ${TOKEN}`, `Bearer  ${TOKEN}`, `Bearer ${TOKEN} x`, 'Bearer '];
    for (const [method, path, body] of calls) {
      for (const auth of auths) {
        const res = await client(url, null)(method, path, body, { headers: auth ? { Authorization: auth } : {} });
        assert.equal(res.status, 401, `${method} ${path} with ${auth}`);
        assert.equal(res.headers.get('www-authenticate'), 'Bearer');
      }
    }
    for (const token of [null, 'wrong']) {
      await assert.rejects(openSocket(session.wsUrl, token), { status: 401 });
    }
    // Nothing was changed by the refused calls.
    assert.equal((await api('GET', '/api/app/projects')).body.length, 1);
    assert.equal((await fetch(`${url}/dev/sessions/${session.sessionId}`)).status, 200);
  });
});
