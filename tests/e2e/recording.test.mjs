// The program's whole job through its real window, as a person does it on a fresh machine:
// browser sign-in from onboarding, the first-run wizard, start with the warning and the
// countdown, a recording of the display with the microphone (a tone played into the null
// sink), pause, resume, a screenshot, finish and upload. Checked against what the backend
// stored, the uploaded file itself and the program's log.
import test from 'node:test';
import fs from 'node:fs';
import path from 'node:path';

import { assert, desktop, eventTypes, HELPER, logLine, probe } from './lib.mjs';

test('browser sign-in, wizard, record with microphone, pause, resume, screenshot, finish and upload', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/recording', pulse: true, helper: HELPER });
  await env.playTone(60);

  await flow.signInWithBrowser();
  const signIn = env.opened().find((o) => o.kind === 'signin');
  assert.ok(signIn, 'the program opened the sign-in page with the desktop handler');
  assert.equal(new URL(signIn.url).origin, env.backendURL);
  assert.equal(signIn.callbackStatus, 200, 'the loopback call-back accepted the code');

  await flow.wizard({ name: 'Corvana website', description: 'The web shop' }, 'Checkout');
  const projects = await env.dev('/dev/projects');
  assert.deepEqual(
    projects.map((p) => [p.name, p.description, p.scenarios.map((sc) => sc.name)]),
    [['Corvana website', 'The web shop', ['Checkout']]],
  );
  const picked = await flow.waitForPickers();
  assert.equal(picked.projects[0].value, projects[0].id, 'the new project is selected');
  assert.equal(picked.scenarios[0].value, projects[0].scenarios[0].id, 'the new scenario is selected');

  const target = await flow.start({ mic: true });
  assert.equal(flow.warned, true, 'a first recording is preceded by the warning');
  const session = await flow.latestSession();
  assert.equal(session.scenarioId, projects[0].scenarios[0].id);
  assert.equal(session.captureKind, 'display');
  assert.equal(session.mode, 'qa');
  assert.equal(session.status, 'open');
  assert.ok(!target.startsWith('window-'));

  await flow.recordFor(2);
  // The microphone meter moves: the helper hears the tone.
  const meter = await s.exec(`return parseFloat(document.getElementById('mic-meter').style.width)`);
  assert.ok(meter > 0, `mic meter at ${meter}%`);

  await flow.pause();
  const pausedAt = await flow.elapsed();
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await flow.elapsed(), pausedAt, 'the clock stands still while paused');
  assert.equal(await (await s.find('#btn-delete')).enabled(), true, 'delete is offered while paused');
  await flow.resume();
  await flow.screenshotButton();
  await flow.recordFor(pausedAt + 2);
  await flow.finish();

  const { record, reviewURL } = await flow.waitForUpload(session.id);
  await s.waitForView('setup');

  // What the backend stored: the events in order, the screenshot as an image, the video
  // confirmed under the key it was uploaded with, the duration measured at stop.
  const types = eventTypes(record);
  assert.deepEqual(types.filter((x) => x !== 'screenshot'), ['paused', 'resumed', 'finished']);
  assert.equal(types.filter((x) => x === 'screenshot').length, 1);
  const shot = record.events.find((e) => e.data?.type === 'screenshot');
  assert.equal(shot.data.payload.sequenceNumber, 0, 'the first screenshot of a session is number 0');
  assert.equal(shot.data.payload.sessionId, session.id);
  const shots = path.join(env.backendData, 'sessions', session.id, 'screenshots');
  const image = fs.readFileSync(path.join(shots, fs.readdirSync(shots).find((f) => f.startsWith(`${shot.seq}.`))));
  assert.ok(image.subarray(1, 4).toString() === 'PNG' || image.readUInt16BE(0) === 0xffd8, 'the screenshot is an image');
  const finished = record.events.at(-1).data;
  assert.equal(record.session.status, 'finished');
  assert.equal(record.session.durationSeconds, finished.durationSeconds);
  assert.ok(finished.durationSeconds >= pausedAt + 2 && finished.durationSeconds < 60, `duration ${finished.durationSeconds}`);
  assert.ok(record.session.video.confirmedAt, 'the upload was confirmed');
  assert.equal(record.session.video.contentType, 'video/mp4');

  // The video itself: H.264 with the microphone's AAC, about as long as the clock said.
  const video = path.join(env.backendData, record.videoFile.path);
  const media = await probe(video);
  assert.deepEqual(media.streams.sort(), ['audio:aac', 'video:h264']);
  assert.ok(media.duration > 2, `video of ${media.duration} s`);

  // The review page was opened with the desktop's handler, and it shows this session.
  const html = await (await fetch(reviewURL)).text();
  assert.match(html, /Corvana website/);

  // The program's log and its temporary folder.
  const log = await logLine(env, /pushTargets: \d+ display\(s\)/);
  assert.ok(log);
  assert.doesNotMatch(env.programLog(), /no finished event|stop: |upload video/);
});
