// The review page: everything of a session on one timeline, captured text shown as text.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { startBackend, makeSession, openSocket, until, inspect } from './helpers.mjs';
import { timeline, pauses, fmtTime } from '../lib/review.mjs';
import { esc, html } from '../lib/html.mjs';

const PNG_1PX = '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a0f3b5d50000000049454e44ae426082';

const at = (s) => new Date(Date.UTC(2025, 0, 1, 12, 0, 0) + s * 1000).toISOString();

describe('timeline', () => {
  test('places each event where it happened in the video, whenever it arrived', () => {
    // What happened (wall seconds after 12:00:00 on the backend's clock): the session was
    // created at -2, recording started at 0, paused at 10 and resumed at 20 (the video stands
    // still from 0:10 to 0:10), then a marker at 35 (0:25; the last elapsed report said
    // 24.9), a screenshot at 40 (0:30) that took 2 s to arrive, console messages at 45 and 50
    // from a browser whose clock runs 3 s ahead, a request started at 47 (0:37) taking
    // 0.5 s, whose monotonic clock read 1000 at 0, a message without a time arriving at 52
    // (0:42), a pause at 60 (0:50) left open, and the finished event (duration 50 s) after a
    // 30 s upload.
    const session = { createdAt: at(-2), connections: [{ openedAt: at(-1.9) }] };
    const ev = (seq, s, data) => ({ seq, receivedAt: at(s), data });
    const clientWall = (s) => Date.parse(at(s + 3)) / 1000;
    const events = [
      ev(1, 10, { type: 'paused' }),
      ev(2, 20, { type: 'resumed' }),
      ev(3, 35.1, { type: 'marker', payload: { timestamp: 24.9 } }),
      ev(4, 42, { type: 'screenshot', payload: { timestamp: 30, sequenceNumber: 0 } }),
      ev(5, 45.05, { type: 'console_log', payload: { timestamp: clientWall(45), level: 'warning', text: 'w' } }),
      ev(6, 47.6, { type: 'network_request', payload: { timestamp: 1047, method: 'GET', url: 'u', durationMs: 500, failed: false } }),
      ev(7, 50.4, { type: 'console_log', payload: { timestamp: clientWall(50), level: 'log', text: 'later' } }),
      ev(8, 52, { type: 'console_log', payload: { timestamp: 0, level: 'log', text: 'no time' } }),
      { seq: 9, receivedAt: at(53), invalid: 'not JSON', text: 'garbage' },
      ev(10, 60, { type: 'paused' }),
      ev(11, 90, { type: 'finished', durationSeconds: 50 }),
    ];
    const want = { 1: 10, 2: 10, 3: 24.9, 4: 30, 5: 35, 6: 37, 7: 40, 8: 42, 9: 43, 10: 50, 11: 50 };
    const check = (items, seqs) => {
      const byseq = Object.fromEntries(items.map((i) => [i.seq, i]));
      // Within 0.25 s: the start is known from the marker to 0.2 s.
      for (const seq of seqs) assert.ok(Math.abs(byseq[seq].t - want[seq]) <= 0.25, `event ${seq} at ${byseq[seq].t}, want ${want[seq]}`);
    };
    const items = timeline(session, events);
    check(items, Object.keys(want));
    assert.deepEqual(items.map((i) => i.seq), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    const ps = pauses(items);
    assert.equal(ps.length, 2);
    assert.ok(Math.abs(ps[0][0] - 10) <= 0.25 && Math.abs(ps[0][1] - 10) < 1e-9, JSON.stringify(ps));
    assert.equal(ps[1][1], null);

    // Still recording (no finished event): placed the same way.
    check(timeline(session, events.slice(0, 8)), [1, 2, 3, 4, 5, 6, 7, 8]);
    // Nothing carries recorded seconds yet: the creation time is the start.
    const early = timeline(session, [ev(1, 3, { type: 'paused' })]);
    assert.ok(Math.abs(early[0].t - 5) < 1e-6, String(early[0].t));
    assert.equal(fmtTime(65.25), '1:05.3');
    assert.equal(fmtTime(3), '0:03.0');
  });

  test('html escapes every interpolated value, also in attributes and nested lists', () => {
    const evil = `<img src=x onerror="alert('x')">&`;
    assert.equal(esc(evil), '&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;');
    const out = html`<p title="${evil}">${[evil, html`<b>${evil}</b>`]}</p>`.toString();
    assert.equal(out.match(/</g).length, 4);
    assert.doesNotMatch(out, /<img/);
  });
});

describe('review page', () => {
  test('shows video, pauses, markers, screenshots, console by level and requests, all escaped', async (t) => {
    const { url, api } = await startBackend(t);
    const { session } = await makeSession(api, { appUrl: 'http://shop.test/"><script>alert(1)</script>' });
    const id = session.sessionId;
    const ws = await openSocket(session.wsUrl);
    const evil = '</td><script>alert("pwned")</script><img src=x onerror=alert(1)>';
    const send = (o) => ws.send(JSON.stringify(o));
    send({ type: 'paused' });
    send({ type: 'resumed' });
    send({ type: 'marker', payload: { id: 'm', sessionId: id, timestamp: 2, note: null, severity: null } });
    send({ type: 'screenshot', payload: { id: 's', sessionId: id, sequenceNumber: 0, timestamp: 3, key: null, annotation: null, severity: null, imageBase64: Buffer.from(PNG_1PX, 'hex').toString('base64') } });
    send({ type: 'console_log', payload: { id: 'c1', sessionId: id, timestamp: 0, level: 'error', text: evil, url: `http://a.test/${evil}`, lineNumber: 12, source: 'javascript' } });
    send({ type: 'console_log', payload: { id: 'c2', sessionId: id, timestamp: 0, level: 'warning', text: 'careful', source: 'console-api' } });
    send({ type: 'console_log', payload: { id: 'c3', sessionId: id, timestamp: 0, level: '" onmouseover="x', text: 'odd level', source: 'x' } });
    send({ type: 'network_request', payload: { id: 'n1', sessionId: id, timestamp: 1, method: 'POST', url: `http://api.test/login?token=[REDACTED]&q=${evil}`, resourceType: 'XHR', status: 503, durationMs: 84.4, failed: false } });
    send({ type: 'network_request', payload: { id: 'n2', sessionId: id, timestamp: 1, method: 'GET', url: 'http://api.test/x', resourceType: 'Fetch', failed: true, errorText: 'net::ERR_FAILED' } });
    send({ type: 'finished', durationSeconds: 12.5 });
    ws.send('<b>not json</b>');
    await until(async () => (await inspect(url, id)).body.events.length === 11, 'events stored');
    const up = (await api('POST', `/api/app/sessions/${id}/upload-url`, { contentType: 'video/mp4' })).body;
    await fetch(up.url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: Buffer.from('mp4') });

    const res = await fetch(`${url}/sessions/${id}/review`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    const csp = res.headers.get('content-security-policy');
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'nonce-[A-Za-z0-9+/=]+'/);
    const page = await res.text();

    // Only the page's own script, and no markup made of captured text.
    assert.equal(page.match(/<script/g).length, 1);
    assert.match(page, /<script nonce="/);
    assert.doesNotMatch(page, /<img src=x/);
    assert.doesNotMatch(page, /onmouseover="x/);
    assert.ok(page.includes(esc(evil)));
    assert.ok(page.includes(esc('http://shop.test/"><script>alert(1)</script>')));
    assert.ok(page.includes(esc('<b>not json</b>')));

    assert.match(page, new RegExp(`<video [^>]*src="/sessions/${id}/video"`));
    assert.match(page, new RegExp(`<img class="shot"[^>]*src="/sessions/${id}/screenshots/4"`));
    assert.match(page, /class="span"[^>]*title="Paused/);
    assert.match(page, /class="badge marker"/);
    assert.match(page, /class="badge lv-error">error</);
    assert.match(page, /class="badge lv-warning">warning</);
    assert.match(page, /class="badge lv-other">&quot; onmouseover=&quot;x</);
    assert.match(page, /<span class="method mono">POST<\/span>\s*<span class="status st-bad mono">503<\/span>\s*<span class="dur mono">84 ms<\/span>/);
    assert.match(page, /<span class="status st-fail mono">failed<\/span>/);
    assert.ok(page.includes('net::ERR_FAILED'));
    assert.ok(page.includes(esc(`http://a.test/${evil}`) + ':12'));
    for (const lane of ['Pauses', 'Markers', 'Screenshots', 'Console', 'Network']) assert.ok(page.includes(`>${lane}<`), lane);

    const index = await (await fetch(`${url}/`)).text();
    assert.ok(index.includes(`/sessions/${id}/review`));
  });

  test('a session without video or events still has a page; an unknown one has none', async (t) => {
    const { url, api } = await startBackend(t);
    const { session } = await makeSession(api);
    const page = await (await fetch(`${url}/sessions/${session.sessionId}/review`)).text();
    assert.match(page, /No video uploaded/);
    assert.doesNotMatch(page, /<video/);
    assert.equal((await fetch(`${url}/sessions/00000000-0000-4000-8000-000000000000/review`)).status, 404);
  });
});
