// The upload is refused (503) three times: the stop keeps the recording and says so, the
// background retries upload it without the user, with the same calls in the same order as a
// normal stop, and the review page is offered, not opened.
import test from 'node:test';
import fs from 'node:fs';

import { assert, eventTypes, keptTake, handOverCalls, localVideos, logLine, noticeMatching, recordingsDir, stored } from './lib.mjs';

test('503 three times, then the background retry lands the upload', async (t) => {
  const { env, flow, s, session } = await keptTake(t, {
    name: 'e2e/upload-retry',
    backend: { fail: ['upload=503x3'] },
    env: { TAVRO_RETRY_WAITS: '1,2,3' },
  });
  assert.match(await (await s.find('#done-msg')).text(), /upload video: upload: HTTP 503\). The recording is kept on this computer and will be uploaded automatically\.$/);
  assert.equal(await (await s.find('#btn-done-retry')).displayed(), true, 'retry now is offered');
  assert.equal((await env.dev(`/dev/sessions/${session.id}`)).session.status, 'open');

  // Nobody touches anything: the second retry (PUTs 2 and 3 refused first) lands it.
  const record = await stored(env, session.id, (r) => r.session.status === 'finished' && r.videoFile, 'the finished session with its video', 30000);
  assert.deepEqual(await env.dev('/dev/faults'), {}, 'all three refusals were used');
  assert.deepEqual(eventTypes(record), ['finished']);
  assert.ok(record.session.durationSeconds >= 2 && record.session.durationSeconds < 4, `duration ${record.session.durationSeconds}`);
  // Each attempt asks for a fresh URL; the last one is PUT, confirmed, then finished.
  assert.deepEqual(handOverCalls(env, session.id), [
    'upload URL issued', 'upload URL issued', 'upload URL issued', 'upload URL issued',
    'video received', 'video confirmed', 'finished after',
  ]);
  assert.ok(Date.parse(record.events[0].receivedAt) >= Date.parse(record.session.video.confirmedAt), '"finished" after the confirmation');

  await logLine(env, new RegExp(`upload of session ${session.id} failed \\(attempt 3\\): upload video: upload: HTTP 503; next try in 3 s`));
  await logLine(env, new RegExp(`upload of session ${session.id} landed after 3 failed attempts`));
  const text = await noticeMatching(s, /^The recording from .* was uploaded\.$/);
  assert.ok(text);
  assert.equal(await (await s.find('#notices .notice-review')).displayed(), true, 'the review page is offered');
  assert.deepEqual(env.opened().filter((o) => o.url.includes('/review')), [], '…and not opened unasked');
  await flow.shot('landed');

  await s.click('#notices .notice-review');
  const want = `${env.backendURL}/sessions/${session.id}/review`;
  await stored(env, session.id, () => env.opened().some((o) => o.url === want), 'the review page opened on request');

  assert.deepEqual(localVideos(env), [], 'the uploaded file is deleted');
  assert.deepEqual(fs.readdirSync(recordingsDir(env)).filter((f) => f.endsWith('.json')), [], 'its record is done');
});
