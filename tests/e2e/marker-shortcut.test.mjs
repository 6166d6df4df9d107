// Markers without the page: the Ctrl+Alt+M shortcut, pressed in whatever window has the
// focus, and the tray's "Add marker", shown only while a recording runs. The backend gets
// each marker with the latest elapsed time; the shortcut is let go when the recording ends;
// a combination another program holds is logged, not fatal.
import test from 'node:test';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';

import path from 'node:path';

import { assert, desktop, stored, logLine, waitFor, BUILD } from './lib.mjs';
import { trayMenu, click } from './tray.mjs';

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

  // The tray's item, there while recording.
  const tray = await waitFor(async () => {
    const m = await trayMenu(env, env.programPid);
    return m && m.items['Add marker'] !== undefined && !m.hidden.has('Add marker') ? m : null;
  }, { what: 'the tray\'s "Add marker"' });
  await click(env, tray, 'Add marker');
  await stored(env, session.id, (rec) => rec.events.filter((e) => e.data?.type === 'marker').length === 3, 'a marker from the tray');

  await flow.finish();
  await flow.waitForUpload(session.id);
  // Let go: pressing the combination sets nothing now, and the tray's item is hidden.
  await key();
  await new Promise((r) => setTimeout(r, 1000));
  const after = await env.dev(`/dev/sessions/${session.id}`);
  assert.equal(after.events.filter((e) => e.data?.type === 'marker').length, 3);
  const idle = await trayMenu(env, env.programPid);
  assert.ok(idle.hidden.has('Add marker'), 'the tray still offers "Add marker" after the recording');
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
