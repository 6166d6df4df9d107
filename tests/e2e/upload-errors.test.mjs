// Errors read right: the storage refusing the PUT (404, an upload URL it no longer knows) is
// not the session gone, so the next try asks for a new URL and the upload lands; a refused
// token (401) waits for the next sign-in, which uploads at once rather than after the
// (hour-long) wait.
import test from 'node:test';

import { assert, eventTypes, handOverCalls, keptTake, logLine, noticeMatching, stored } from './lib.mjs';

test('a storage 404 on the PUT gets a new upload URL on the next try', async (t) => {
  const { env, s, session } = await keptTake(t, {
    name: 'e2e/upload-storage-404',
    backend: { fail: ['upload=404x1'] },
    env: { TAVRO_RETRY_WAITS: '1' },
  });
  assert.match(await (await s.find('#done-msg')).text(), /upload video: upload: HTTP 404\)\. The recording is kept on this computer/);

  const record = await stored(env, session.id, (r) => r.session.status === 'finished' && r.videoFile, 'the finished session with its video', 20000);
  assert.deepEqual(eventTypes(record), ['finished']);
  assert.deepEqual(handOverCalls(env, session.id), [
    'upload URL issued', 'upload URL issued', 'video received', 'video confirmed', 'finished after',
  ]);
  await logLine(env, new RegExp(`upload of session ${session.id} landed after 1 failed attempts`));
  assert.ok(await noticeMatching(s, /^The recording from .* was uploaded\.$/));
  assert.doesNotMatch(env.programLog(), /no longer has it/);
});

test('a refused token waits for the sign-in, which uploads at once', async (t) => {
  const { env, flow, s, session } = await keptTake(t, {
    name: 'e2e/upload-signin',
    backend: { fail: ['upload-url=401x1'] },
    env: { TAVRO_RETRY_WAITS: '3600' },
  });
  await logLine(env, new RegExp(`upload of session ${session.id} queued; it is tried again at the next sign-in`));
  assert.equal((await env.dev(`/dev/sessions/${session.id}`)).session.status, 'open');

  // The user signs in again (the token pasted): the upload goes at once (the next scheduled
  // try is an hour away).
  await s.execAsync('const done = arguments[arguments.length - 1]; window.tavroSignIn(arguments[0]).then(() => done("ok"), (e) => done(String(e)));', env.token);
  const record = await stored(env, session.id, (r) => r.session.status === 'finished' && r.videoFile, 'the finished session with its video', 15000);
  assert.deepEqual(eventTypes(record), ['finished']);
  await flow.shot('landed');
});
