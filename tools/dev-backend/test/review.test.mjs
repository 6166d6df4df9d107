// The review page: everything of a session on one timeline, captured text shown as text.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { startBackend, makeSession, openSocket, until, inspect } from './helpers.mjs';
import { timeline, pauses, fmtTime } from '../lib/review.mjs';
import { esc, html } from '../lib/html.mjs';

const PNG_1PX = '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a0f3b5d50000000049454e44ae426082';

const at = (s) => new Date(Date.UTC(2025, 0, 1, 12, 0, 0) + s * 1000).toISOString();

describe('timeline', () => {
  test('places each kind of event on the recording clock', () => {
    // The recording started at 12:00:00 (finished arrives at 0:70 with 70 s of duration).
    const session = { createdAt: at(-5), connections: [{ openedAt: at(-1) }] };
    const ev = (seq, s, data) => ({ seq, receivedAt: at(s), data });
    const events = [
      ev(1, 10, { type: 'paused' }),
      ev(2, 20, { type: 'resumed' }),
      ev(3, 31, { type: 'marker', payload: { timestamp: 30 } }),
      ev(4, 45, { type: 'screenshot', payload: { timestamp: 40.5, sequenceNumber: 0 } }),
      ev(5, 55, { type: 'console_log', payload: { timestamp: Date.parse(at(50)) / 1000, level: 'warning', text: 'w' } }),
      ev(6, 61, { type: 'console_log', payload: { timestamp: 0, level: 'log', text: 'no time' } }),
      ev(7, 66, { type: 'network_request', payload: { timestamp: 123456.7, method: 'GET', url: 'u', durationMs: 2000, failed: false } }),
      { seq: 8, receivedAt: at(67), invalid: 'not JSON', text: 'garbage' },
      ev(9, 68, { type: 'paused' }),
      ev(10, 70, { type: 'finished', durationSeconds: 70 }),
    ];
    const items = timeline(session, events);
    const byseq = Object.fromEntries(items.map((i) => [i.seq, i]));
    const want = { 1: 10, 2: 20, 3: 30, 4: 40.5, 5: 50, 6: 61, 7: 64, 8: 67, 9: 68, 10: 70 };
    for (const [seq, t] of Object.entries(want)) assert.ok(Math.abs(byseq[seq].t - t) < 1e-6, `event ${seq} at ${byseq[seq].t}, want ${t}`);
    assert.deepEqual(items.map((i) => i.seq), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    assert.deepEqual(pauses(items, 70), [[10, 20], [68, 70]]);

    // Before the finished event, the first socket connection is the start.
    const open = timeline(session, events.slice(0, 2));
    assert.ok(Math.abs(open[0].t - 11) < 1e-6);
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
