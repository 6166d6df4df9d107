// A second start of the program during a recording, after a Restart (the helper then deletes
// and re-creates the video): it hands over to the running copy, whose bar comes back to the
// front, ends with status 0 and touches neither the log, the recordings folder nor the take;
// the first copy's take, finished, uploads whole.
import test from 'node:test';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { promisify } from 'node:util';

import { alive } from '../../scripts/lib/desktop-env.mjs';
import { assert, desktop, handOverCalls, HELPER, launch, localVideos, logLine, PROGRAM, probe, recordingsDir, waitFor } from './lib.mjs';

const run = promisify(execFile);

// The Tavro window on the screen (not minimised), or ''.
async function visibleWindow(env) {
  return (await env.visibleWindows('--name', '^Tavro$'))[0] ?? '';
}

// What the recordings folder holds: each file's name with its content for the records.
function folderState(env) {
  const dir = recordingsDir(env);
  return fs.readdirSync(dir).sort().map((f) => (f.endsWith('.json') ? `${f}: ${fs.readFileSync(path.join(dir, f), 'utf8')}` : f));
}

test('a second start during a recording after a Restart hands over and the take uploads whole', async (t) => {
  const ctx = await desktop(t, { name: 'e2e/second-copy', signedIn: true, helper: HELPER, launch: false });
  // Keep the file after the upload, to compare it with what the backend stored.
  fs.writeFileSync(ctx.env.p('config', 'Tavro', 'prefs.json'),
    JSON.stringify({ skipRecordWarning: true, onboardingComplete: true, keepRecordings: true }));
  await launch(ctx, { helper: HELPER });
  const { env, flow, s } = ctx;
  await flow.start({ mic: false });
  const session = await flow.latestSession();
  await flow.recordFor(2);
  const [file] = localVideos(env);
  const video = path.join(recordingsDir(env), file);
  const before = fs.statSync(video).ino;

  await s.exec('return window.tavroRestart()');
  const restarted = Date.now();
  await waitFor(async () => (await flow.elapsed()) < 2, { what: 'the clock to start again' });
  await waitFor(() => fs.existsSync(video) && fs.statSync(video).ino !== before, { what: 'the helper to write the video anew' });
  await flow.recordFor(2);

  // The bar is out of sight (minimised); the user starts the program again from the menu.
  const bar = await visibleWindow(env);
  assert.ok(bar, 'the bar is on the screen');
  await run('xdotool', ['windowminimize', '--sync', bar], { env: env.env });
  await waitFor(async () => !(await visibleWindow(env)), { what: 'the bar to be minimised' });
  const folder = folderState(env);
  const starts = env.programLog().match(/launched: /g).length;

  const vars = { TAVRO_DEV_MODE: '1', TAVRO_BACKEND_URL: env.backendURL, TAVRO_HELPER_PATH: HELPER };
  const second = spawn(PROGRAM, [], { env: { ...env.env, ...vars }, stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => alive(second.pid) && second.kill('SIGKILL'));
  let stderr = '';
  second.stderr.on('data', (d) => (stderr += d));
  second.stdout.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => second.kill('SIGKILL'), 20000);
  const [code, signal] = await once(second, 'exit');
  clearTimeout(timer);
  assert.equal(signal, null, `the second copy did not end by itself: ${stderr}`);
  assert.equal(code, 0, stderr);
  assert.match(stderr, new RegExp(`^tavro-desktop: already running \\(pid ${env.programPid}\\); its window was brought to the front\\n$`));

  await logLine(env, new RegExp(`single instance: another start \\(pid ${second.pid}\\) hands over to this copy`));
  assert.ok(await waitFor(() => visibleWindow(env), { what: 'the bar to come back to the front' }));
  await flow.shot('handed-over');
  assert.equal(env.programLog().match(/launched: /g).length, starts, 'the second copy wrote nothing to the log');
  assert.deepEqual(folderState(env), folder, 'the second copy left the recordings folder alone');
  assert.equal(await s.view(), 'recording');

  await flow.recordFor(3);
  await flow.finish();
  const { record } = await flow.waitForUpload(session.id);
  const since = (Date.now() - restarted) / 1000;
  assert.deepEqual(handOverCalls(env, session.id), ['upload URL issued', 'video received', 'video confirmed', 'finished after']);
  const stored = path.join(env.backendData, record.videoFile.path);
  await run('ffmpeg', ['-hide_banner', '-v', 'error', '-xerror', '-i', stored, '-f', 'null', '-']);
  const media = await probe(stored);
  assert.ok(media.streams.includes('video:h264'), media.streams.join());
  // The whole take since the Restart: the 3 s on the clock at least, and the file as recorded.
  assert.ok(media.duration >= 2.5 && media.duration <= since, `file ${media.duration} s, ${since} s since the Restart`);
  const local = fs.readFileSync(video);
  assert.equal(record.videoFile.size, local.length);
  assert.equal(record.videoFile.sha256, crypto.createHash('sha256').update(local).digest('hex'), 'the backend stores the take as recorded');
});

// The relaunch starts the new copy while this one ends: the new copy takes the lock and runs,
// it does not hand over to the ending copy and end with it.
test('the copy the relaunch starts runs on', async (t) => {
  const { env, s } = await desktop(t, { name: 'e2e/second-copy-relaunch', signedIn: true });
  await s.waitForView('setup');
  const first = env.programPid;
  await waitFor(() => s.exec('return typeof window.tavroQuitRelaunch === "function"'), { what: 'the page bindings' });
  // Called once the script has answered: the process ends under the call.
  await s.exec('setTimeout(() => window.tavroQuitRelaunch(), 100); return true');
  const holders = () => [...env.programLog().matchAll(/single instance: this copy \(pid (\d+)\) holds/g)].map((m) => Number(m[1]));
  const next = await waitFor(() => holders().find((pid) => pid !== first), { timeout: 20000, what: 'the new copy to take the lock' });
  const stop = () => alive(next) && process.kill(next, 'SIGKILL');
  t.after(stop);
  await waitFor(() => (env.programLog().match(/starting pavu desktop app/g) ?? []).length >= 2, { what: 'the new copy to start its window' });
  await new Promise((r) => setTimeout(r, 2000));
  assert.ok(alive(next), 'the new copy runs');
  assert.doesNotMatch(fs.readFileSync(env.p('logs', 'program.log'), 'utf8'), /already running/);
  stop();
});
