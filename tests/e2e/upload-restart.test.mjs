// The program quits with an upload waiting; started again, it uploads it at once (the
// retry waits are an hour long, so only the start-up retry can do it), with "finished" after
// the confirmation, as a normal stop sends it.
import test from 'node:test';
import fs from 'node:fs';

import { assert, endProgram, eventTypes, handOverCalls, keptTake, launch, localVideos, noticeMatching, stored } from './lib.mjs';

test('quit with an upload waiting, start again: it is uploaded', async (t) => {
  const opts = { name: 'e2e/upload-restart', signedIn: true, backend: { fail: ['upload-url=503'] }, env: { TAVRO_RETRY_WAITS: '3600' } };
  const ctx = await keptTake(t, opts);
  const { env, session } = ctx;
  const [file] = localVideos(env);
  assert.ok(file);

  await endProgram(ctx, 'SIGTERM');
  assert.equal((await env.api('PUT', '/dev/faults', {}, null)).status, 200);
  assert.equal((await env.dev(`/dev/sessions/${session.id}`)).session.status, 'open');

  await launch(ctx, opts);
  const record = await stored(env, session.id, (r) => r.session.status === 'finished' && r.videoFile, 'the upload after the restart', 30000);
  assert.deepEqual(eventTypes(record), ['finished']);
  assert.ok(record.session.durationSeconds >= 2 && record.session.durationSeconds < 4);
  assert.deepEqual(handOverCalls(env, session.id), ['upload URL issued', 'video received', 'video confirmed', 'finished after']);
  await noticeMatching(ctx.s, /^The recording from .* was uploaded\.$/);
  await ctx.flow.shot('uploaded-after-restart');
  assert.deepEqual(localVideos(env), []);
  assert.equal(fs.existsSync(env.p('data', 'Tavro', 'Recordings', file.replace(/\.mp4$/, '.json'))), false);
});
