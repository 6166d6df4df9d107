// The backend refuses the upload URL at finish: the done view says the recording is kept on
// this computer and offers to retry; the session stays open without a video meanwhile, the
// file stays where the log says, and "retry now" uploads it at once with its progress once
// the backend takes it again.
import test from 'node:test';
import fs from 'node:fs';

import { assert, eventTypes, keptTake, logLine, waitFor } from './lib.mjs';

test('a refused upload URL keeps the recording; retry now uploads it', async (t) => {
  // Hour-long waits: only the user's retry can upload it during the test.
  const { env, flow, s, session } = await keptTake(t, { name: 'e2e/upload-refused', backend: { fail: ['upload-url=503'] }, env: { TAVRO_RETRY_WAITS: '3600' } });
  const msg = await (await s.find('#done-msg')).text();
  assert.match(msg, /^It could not be uploaded yet \(request upload url: .*503.*\)\. The recording is kept on this computer and will be uploaded automatically\.$/);
  assert.equal(await (await s.find('#done-actions')).displayed(), true, 'the buttons are offered');

  const [, path] = await logLine(env, new RegExp(`stop: the video of session ${session.id} stays at (\\S+)`));
  assert.ok(fs.statSync(path).size > 0, 'the recording is still on disk');
  assert.match(env.programLog(), /stop: request upload url: .*503/);
  const queued = JSON.parse(fs.readFileSync(path.replace(/\.mp4$/, '.json'), 'utf8'));
  assert.equal(queued.state, 'queued');
  assert.equal(queued.sessionId, session.id);
  assert.equal(queued.attempts, 1);
  assert.ok(!JSON.stringify(queued).includes(env.token), 'no token in the record');

  const record = await env.dev(`/dev/sessions/${session.id}`);
  assert.equal(record.session.status, 'open', 'the session is not finished yet');
  assert.equal(record.session.video, null);
  assert.equal(record.videoFile, null);
  assert.deepEqual(eventTypes(record), []);

  // The backend takes uploads again; the user asks for the retry.
  assert.equal((await env.api('PUT', '/dev/faults', {}, null)).status, 200);
  await s.click('#btn-done-retry');
  await s.waitForView('done');
  const done = await waitForTitle(s, 'Recording uploaded');
  assert.ok(done);
  await flow.shot('uploaded');
  assert.match(env.programLog(), /uploads: retry asked for/);
  const saved = await env.dev(`/dev/sessions/${session.id}`);
  assert.equal(saved.session.status, 'finished');
  assert.deepEqual(eventTypes(saved), ['finished']);
  assert.equal(saved.videoFile.size, saved.session.video.size);
  assert.equal(fs.existsSync(path), false, 'deleted once confirmed');
  assert.deepEqual(env.opened().filter((o) => o.url.includes('/review')), [], 'the review page is offered, not opened');
  await s.click('#btn-done-review');
  const want = `${env.backendURL}/sessions/${session.id}/review`;
  await waitOpened(env, want);
  await s.click('#btn-done-ok');
  await s.waitForView('setup');
});

async function waitForTitle(s, title) {
  return waitFor(async () => (await (await s.find('#done-title')).text()) === title, { timeout: 20000, what: `done title ${title}` });
}

async function waitOpened(env, url) {
  return waitFor(() => env.opened().some((o) => o.url === url), { timeout: 10000, what: `${url} opened` });
}
