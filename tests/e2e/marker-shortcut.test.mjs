// The marker shortcut: Ctrl+Alt+M, pressed in whatever window has the focus, sets a marker
// while a recording runs (the backend gets it with the latest elapsed time) and is let go
// when the recording ends; a combination another program holds is logged, not fatal.
import test from 'node:test';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';

import path from 'node:path';

import { assert, desktop, stored, logLine, BUILD } from './lib.mjs';

const run = promisify(execFile);

test('Ctrl+Alt+M sets a marker while recording and nothing afterwards', async (t) => {
  const { env, flow } = await desktop(t, { name: 'e2e/marker-shortcut', signedIn: true });
  const key = () => run('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+m'], { env: env.env });
  await flow.start({ mic: false });
  const session = await flow.latestSession();
  await flow.recordFor(2);
  await key();
  const r = await stored(env, session.id, (rec) => rec.events.some((e) => e.data?.type === 'marker'), 'a marker from the shortcut');
  const marker = r.events.find((e) => e.data?.type === 'marker').data.payload;
  assert.ok(marker.timestamp >= 2, `marker at ${marker.timestamp} s`);
  // The latest elapsed time the helper reported (the bar shows it in whole seconds).
  assert.ok(marker.timestamp < (await flow.elapsed()) + 1, `marker at ${marker.timestamp} s is after the clock`);
  await key();
  await stored(env, session.id, (rec) => rec.events.filter((e) => e.data?.type === 'marker').length === 2, 'a second marker');

  await flow.finish();
  await flow.waitForUpload(session.id);
  // Let go: another client can grab the combination now, and pressing it sets nothing.
  await key();
  await new Promise((r) => setTimeout(r, 1000));
  const after = await env.dev(`/dev/sessions/${session.id}`);
  assert.equal(after.events.filter((e) => e.data?.type === 'marker').length, 2);
});

test('a shortcut held by another program is logged and the recording goes on', async (t) => {
  const { env, flow } = await desktop(t, { name: 'e2e/marker-shortcut-taken', signedIn: true });
  // Another X client holds Ctrl+Alt+M on the root window first.
  const holder = spawn(path.join(BUILD, 'bin/key-grabber'), ['Ctrl+Alt+M'], { env: env.env, stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => holder.kill());
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (d) => String(d).includes('grabbed') && resolve());
    holder.on('exit', (code) => reject(new Error(`key-grabber ended with ${code}`)));
  });
  await flow.start({ mic: false });
  await logLine(env, /marker shortcut Ctrl\+Alt\+M: held by another program/);
  await flow.recordFor(1);
  await flow.finish();
});
