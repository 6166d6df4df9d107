// The program and its capture helper are killed mid-recording: at the next start the take
// is closed off after its last whole fragment, its length read from the file, and it is
// uploaded to its session; it plays, and the backend stores exactly the file.
import test from 'node:test';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, endProgram, eventTypes, HELPER, launch, localVideos, noticeMatching, probe, recordingsDir, stored } from './lib.mjs';

const run = promisify(execFile);

test('a take killed with the program is recovered and uploaded at the next start', async (t) => {
  const opts = { name: 'e2e/crash-recovery', signedIn: true, pulse: true, helper: HELPER };
  const ctx = await desktop(t, opts);
  const { env } = ctx;
  // Keep the file after the upload, to compare it with what the backend stored.
  const prefsFile = env.p('config', 'Tavro', 'prefs.json');
  fs.writeFileSync(prefsFile, JSON.stringify({ skipRecordWarning: true, onboardingComplete: true, keepRecordings: true }));

  await ctx.flow.start({ mic: true });
  const session = await ctx.flow.latestSession();
  await ctx.flow.recordFor(4);
  await endProgram(ctx, 'SIGKILL');

  const [file] = localVideos(env);
  assert.ok(file, 'the take is on disk');
  const video = path.join(recordingsDir(env), file);
  const before = fs.statSync(video).size;
  const rec = JSON.parse(fs.readFileSync(video.replace(/\.mp4$/, '.json'), 'utf8'));
  assert.equal(rec.state, 'recording', 'the record says the take never finished');
  assert.equal(rec.sessionId, session.id);

  await launch(ctx, opts);
  const notice = await noticeMatching(ctx.s, /^A recording from \d{4}-\d{2}-\d{2} \d{2}:\d{2} was recovered and is being uploaded$/);
  assert.ok(notice);
  await ctx.flow.shot('recovered');
  const record = await stored(env, session.id, (r) => r.session.status === 'finished' && r.videoFile, 'the recovered upload', 30000);
  assert.deepEqual(eventTypes(record).slice(-1), ['finished']);

  const local = fs.readFileSync(video);
  assert.ok(local.length <= before);
  assert.equal(record.videoFile.size, local.length);
  assert.equal(record.videoFile.sha256, crypto.createHash('sha256').update(local).digest('hex'), 'the backend stores the file as recovered');
  // It plays to its end without a decoding error, and its length is what "finished" said.
  const stored_ = path.join(env.backendData, record.videoFile.path);
  await run('ffmpeg', ['-hide_banner', '-v', 'error', '-xerror', '-i', stored_, '-f', 'null', '-']);
  const media = await probe(stored_);
  assert.ok(media.streams.includes('video:h264'), media.streams.join());
  assert.ok(record.session.durationSeconds >= 2 && record.session.durationSeconds <= 5, `duration ${record.session.durationSeconds}`);
  assert.ok(Math.abs(media.duration - record.session.durationSeconds) < 1.1, `file ${media.duration} s, finished ${record.session.durationSeconds} s`);
  assert.equal(fs.existsSync(video.replace(/\.mp4$/, '.json')), false, 'its record is done');
});
