// The backend answers the confirmation with 404 (the session is gone for good): the retries
// end, the file stays on this computer, and the page says so.
import test from 'node:test';
import fs from 'node:fs';

import { assert, keptTake, localVideos, logLine, noticeMatching, recordingsDir } from './lib.mjs';

test('404 on the confirmation ends the retries and keeps the file', async (t) => {
  const { env, flow, s, session } = await keptTake(t, {
    name: 'e2e/upload-gone',
    // The stop's own attempt meets a 503; the background retry then meets the 404.
    backend: { fail: ['upload-url=503x1', 'video-uploaded=404x5'] },
    env: { TAVRO_RETRY_WAITS: '1' },
  });

  const text = await noticeMatching(s, /will not be uploaded/);
  assert.match(text, /^The recording from .* will not be uploaded: the backend no longer has its session \(confirm upload: backend: video-uploaded HTTP 404: .*\)\. It stays on this computer at .*\.mp4\.$/);
  await flow.shot('gone');
  await logLine(env, new RegExp(`upload of session ${session.id}: the backend no longer has it`));

  // Several retry waits later: no further attempt was made.
  await new Promise((r) => setTimeout(r, 4000));
  assert.deepEqual(await env.dev('/dev/faults'), { 'video-uploaded': { status: 404, times: 4 } }, 'one confirmation only');
  assert.doesNotMatch(env.programLog(), new RegExp(`upload of session ${session.id} failed \\(attempt 2\\)`));
  const [file] = localVideos(env);
  assert.ok(file, 'the file is kept');
  const rec = JSON.parse(fs.readFileSync(`${recordingsDir(env)}/${file.replace(/\.mp4$/, '.json')}`, 'utf8'));
  assert.equal(rec.state, 'gone');
  assert.equal(rec.attempts, 2);
  assert.match(rec.lastError, /HTTP 404/);
  assert.equal((await env.dev(`/dev/sessions/${session.id}`)).session.status, 'open', 'no "finished" for a session the backend gave up');
});
