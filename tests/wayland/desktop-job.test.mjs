// The program's whole job on a GNOME or KDE Plasma desktop (mutter or KWin on Wayland with
// XWayland, the desktop's portal, no tray), run inside tests/wayland/desktop_env.sh: browser
// sign-in from onboarding, the wizard, a recording through the screen-cast portal with the
// microphone while a native Wayland client draws, the capsule at the bottom centre, finish,
// upload and review page; then, with no tray on this desktop, the window minimised and a second
// start showing it. The share is the one the desktop's dialog stores when asked to remember it,
// made beforehand: GNOME's of the entire screen (desktop_env.sh); KDE's of the client's window
// (here: KWin 5.27's virtual output sends its screen casts no frame, a window's cast does).
// Screenshots of each step: <build>/test-artifacts/wayland/<desktop>-job/.
import test from 'node:test';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { promisify } from 'node:util';

import { alive } from '../../scripts/lib/desktop-env.mjs';
import { assert, BUILD, desktop, HELPER, launch, logLine, probe, PROGRAM, waitFor } from '../e2e/lib.mjs';

const run = promisify(execFile);
const SCREEN = { w: 1280, h: 720 }; // the compositor's virtual monitor (desktop_env.sh)
const DESKTOP = process.env.TAVRO_WL_DESKTOP; // gnome or kde
const NAME = { gnome: 'GNOME', kde: 'KDE' }[DESKTOP];
const HERE = import.meta.dirname;
const MAGENTA = [255, 0, 255];

// The visible X11 window of the program titled Tavro: { id, x, y, w, h }, or null.
async function tavroWindow(env) {
  const [id] = await env.visibleWindows('--name', '^Tavro$');
  if (!id) return null;
  const { stdout } = await run('xwininfo', ['-id', id], { env: env.env });
  const num = (re) => Number(re.exec(stdout)?.[1]);
  return { id, x: num(/Absolute upper-left X:\s+(-?\d+)/), y: num(/Absolute upper-left Y:\s+(-?\d+)/), w: num(/Width:\s+(\d+)/), h: num(/Height:\s+(\d+)/) };
}

// The ICCCM state of the Tavro window: 'Normal', 'Iconic' (minimised) or 'Withdrawn'.
async function windowState(env) {
  const { stdout: ids } = await run('xdotool', ['search', '--name', '^Tavro$'], { env: env.env }).catch(() => ({ stdout: '' }));
  const states = [];
  for (const id of ids.trim().split('\n').filter(Boolean)) {
    const { stdout } = await run('xprop', ['-id', id, 'WM_STATE'], { env: env.env }).catch(() => ({ stdout: '' }));
    const m = /window state: (\w+)/.exec(stdout);
    if (m) states.push(m[1]);
  }
  return ['Normal', 'Iconic'].find((st) => states.includes(st)) ?? 'Withdrawn';
}

// The window manager's view of the Tavro window(s) that have a WM_STATE: xprop's text.
async function windowProps(env) {
  const { stdout: ids } = await run('xdotool', ['search', '--name', '^Tavro$'], { env: env.env }).catch(() => ({ stdout: '' }));
  let text = '';
  for (const id of ids.trim().split('\n').filter(Boolean)) {
    const { stdout } = await run('xprop', ['-id', id, 'WM_STATE', '_NET_WM_WINDOW_TYPE', '_NET_WM_STATE'], { env: env.env }).catch(() => ({ stdout: '' }));
    if (/window state:/.test(stdout)) text += stdout;
  }
  return text;
}

// What the window manager knows of the Tavro windows (for a failure's message).
async function windowFacts(env) {
  const { stdout: ids } = await run('xdotool', ['search', '--name', '^Tavro$'], { env: env.env }).catch(() => ({ stdout: '' }));
  const facts = [];
  for (const id of ids.trim().split('\n').filter(Boolean)) {
    const { stdout } = await run('xprop', ['-id', id, 'WM_STATE', '_NET_WM_WINDOW_TYPE', '_NET_WM_STATE', '_NET_WM_ALLOWED_ACTIONS'], { env: env.env }).catch(() => ({ stdout: '' }));
    facts.push(`${id}: ${stdout.replace(/\s+/g, ' ')} ${JSON.stringify(await tavroWindow(env))}`);
  }
  return facts.join('; ');
}

// An image or a video's frames scaled to w x h (area average) as rgb24 buffers.
async function pixels(file, { w = 128, h = 72, args = [] } = {}) {
  const { stdout } = await run('ffmpeg', ['-v', 'error', '-i', file, ...args, '-vf', `scale=${w}:${h}:flags=area`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { encoding: 'buffer', maxBuffer: 1 << 28 });
  const n = w * h * 3;
  const frames = [];
  for (let o = 0; o + n <= stdout.length; o += n) frames.push(stdout.subarray(o, o + n));
  return frames;
}

const near = (px, c, tol = 48) => px.every((v, i) => Math.abs(v - c[i]) <= tol);
function count(frame, c) {
  let k = 0;
  for (let o = 0; o < frame.length; o += 3) if (near([frame[o], frame[o + 1], frame[o + 2]], c)) k++;
  return k;
}
// Mean absolute difference per channel of two frames of one size.
function difference(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

const WHAT = DESKTOP === 'kde' ? 'a window' : 'the screen';
test(`${NAME}: sign-in, wizard, portal recording of ${WHAT}, capsule, upload, minimised without a tray`, async (t) => {
  assert.ok(NAME, `TAVRO_WL_DESKTOP is gnome or kde, not ${DESKTOP}`);
  fs.rmSync(path.join(BUILD, 'test-artifacts', 'wayland', `${DESKTOP}-job`), { recursive: true, force: true }); // an earlier run's
  const ctx = await desktop(t, { name: `wayland/${DESKTOP}-job`, pulse: true, helper: HELPER, tray: false, inherit: true, launch: false });
  const { env, out } = ctx;
  // The grant GNOME's dialog stores, where the capture helper keeps its restore token.
  const state = env.p('home', '.local', 'state', 'Tavro');
  fs.mkdirSync(state, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(state, 'screencast-screen.token'), `${process.env.TAVRO_DESKTOP_TOKEN}\n`, { mode: 0o600 });
  await env.playTone(90);
  await launch(ctx, { helper: HELPER, attachTimeout: 60000 });
  const { flow, s } = ctx;

  await logLine(env, /window through XWayland/, 30000);
  await logLine(env, /permissions at startup: screen=true/, 30000);
  await flow.signInWithBrowser();
  await flow.wizard({ name: 'Corvana website', description: 'The web shop' }, 'Checkout');
  const picked = await flow.waitForPickers();
  const screen = picked.targets.find((o) => o.value === 'portal-screen');
  assert.ok(screen, `the portal's entire screen among the targets: ${JSON.stringify(picked.targets)}`);

  // A native Wayland client drawing a flat colour, which the recording must show.
  const ffplay = spawn('ffplay', ['-v', 'error', '-nostats', '-an', '-noborder', '-window_title', 'gnome-magenta', '-f', 'lavfi', '-i', 'color=c=0xff00ff:s=320x180:r=30'],
    { env: { ...env.env, SDL_VIDEODRIVER: 'wayland', SDL_AUDIODRIVER: 'dummy' }, stdio: 'ignore' });
  t.after(() => alive(ffplay.pid) && ffplay.kill('SIGKILL'));

  let targetId = 'portal-screen';
  if (DESKTOP === 'kde') {
    // KDE's dialog remembers the window by KWin's id of it.
    const { stdout } = await waitFor(() => run(path.join(HERE, 'kwin_window_id.sh'), ['gnome-magenta'], { env: process.env }).catch(() => null),
      { timeout: 20000, what: "KWin's id of the client's window" });
    const token = crypto.randomUUID();
    await run('/usr/bin/python3', [path.join(HERE, 'kde_preseed.py'), token, 'window', stdout.trim()], { env: process.env });
    fs.writeFileSync(path.join(state, 'screencast-window.token'), `${token}\n`, { mode: 0o600 });
    targetId = 'window-portal';
    assert.ok(picked.targets.some((o) => o.value === targetId), `a window among the targets: ${JSON.stringify(picked.targets)}`);
  }
  const target = await flow.prepare({ mic: true, target: targetId });
  assert.equal(target, targetId);
  // Start, the warning, then the countdown: 300x300 in the middle of the screen (checked at
  // once: it lasts three seconds).
  await s.click('#btn-start');
  await s.waitForView('record-warning', 15000);
  await flow.shot('warning');
  await s.click('#view-record-warning .actions .btn:not(.btn-ghost)');
  await s.waitForView('countdown', 10000);
  const countdown = await waitFor(async () => {
    const w = await tavroWindow(env);
    return w && w.w === 300 && w.h === 300 ? w : null;
  }, { timeout: 2500, interval: 50, what: 'the countdown (a 300x300 window)' });
  assert.deepEqual([countdown.x, countdown.y], [(SCREEN.w - 300) / 2, (SCREEN.h - 300) / 2], 'the countdown in the middle');
  await s.waitForView('recording', 20000);
  const session = await flow.latestSession();

  // The capsule: 520x52, centred 60 px above the bottom of the screen, on screen with the
  // Wayland client (it stays above); its screenshot is kept.
  const capsule = await waitFor(async () => {
    const w = await tavroWindow(env);
    return w && w.w === 520 && w.h === 52 ? w : null;
  }, { timeout: 20000, what: 'the capsule (a 520x52 window)' }).catch(async (e) => {
    throw new Error(`${e.message}; the window is ${JSON.stringify(await tavroWindow(env))}`);
  });
  assert.deepEqual([capsule.x, capsule.y], [(SCREEN.w - 520) / 2, SCREEN.h - 60 - 52], 'the capsule at the bottom centre');
  await flow.recordFor(2);
  const meter = await s.exec(`return parseFloat(document.getElementById('mic-meter').style.width)`);
  assert.ok(meter > 0, `mic meter at ${meter}%`);
  const shotFile = path.join(out, `capsule-on-${DESKTOP}.png`);
  await env.screen(shotFile);
  const [shotPx] = await pixels(shotFile);
  assert.ok(count(shotPx, MAGENTA) > 0, 'the Wayland client is on the screen during the recording');
  await flow.recordFor(4);
  await flow.finish();

  const { record, reviewURL } = await flow.waitForUpload(session.id, 90000);
  assert.equal(record.session.status, 'finished');
  assert.ok(record.session.video.confirmedAt, 'the upload was confirmed');
  const video = path.join(env.backendData, record.videoFile.path);
  const media = await probe(video);
  assert.deepEqual(media.streams.sort(), ['audio:aac', 'video:h264']);
  assert.ok(media.duration > 3 && media.duration < 30, `video of ${media.duration} s`);
  assert.match(await (await fetch(reviewURL)).text(), /Corvana website/, 'the review page shows the session');

  const at = String(media.duration / 2);
  const [mid] = await pixels(video, { args: ['-ss', at, '-frames:v', '1'] });
  await run('ffmpeg', ['-v', 'error', '-y', '-ss', at, '-i', video, '-frames:v', '1', path.join(out, 'recording-middle-frame.png')]);
  const magenta = count(mid, MAGENTA);
  if (DESKTOP === 'kde') {
    // The video is the window: the client's colour fills its picture (fitted into the video
    // with its aspect kept).
    assert.ok(magenta > mid.length / 3 / 2, `magenta pixels: ${magenta} of ${mid.length / 3}`);
  } else {
    // The video is the screen: a frame from the middle of it looks like the screenshot taken
    // then (the Wayland client's colour and the capsule where they were; only the clock moved).
    assert.ok(Math.abs(magenta - count(shotPx, MAGENTA)) <= 8 && magenta > 0, `magenta pixels: video ${magenta}, screen ${count(shotPx, MAGENTA)}`);
    const diff = difference(mid, shotPx);
    assert.ok(diff < 12, `the middle frame differs from the screen by ${diff.toFixed(1)} per channel`);
  }

  // No tray on GNOME: after the upload the window is minimised, not hidden, and a second start
  // from the menu shows it again on the setup view.
  await logLine(env, /window: no tray icon on screen; minimised instead of hidden/);
  await waitFor(async () => (await windowState(env)) === 'Iconic', { timeout: 20000, what: 'the window to be minimised' })
    .catch(async (e) => {
      throw new Error(`${e.message}; the window: ${await windowFacts(env)}`);
    });
  // Minimised as the form, a normal window the dock lists, not the capsule (a utility window).
  const props = await windowProps(env);
  assert.match(props, /_NET_WM_WINDOW_TYPE_NORMAL/, props);
  assert.doesNotMatch(props, /SKIP_TASKBAR|_NET_WM_STATE_ABOVE/, props);
  await flow.shot('after-upload-minimised');
  const vars = { TAVRO_DEV_MODE: '1', TAVRO_BACKEND_URL: env.backendURL, TAVRO_HELPER_PATH: HELPER };
  const second = spawn(PROGRAM, [], { env: { ...env.env, ...vars }, stdio: 'ignore' });
  t.after(() => alive(second.pid) && second.kill('SIGKILL'));
  const [code] = await once(second, 'exit');
  assert.equal(code, 0, 'the second start hands over and ends');
  await waitFor(async () => (await windowState(env)) === 'Normal', { timeout: 20000, what: 'the window to be shown again' });
  await s.waitForView('setup');
  const form = await waitFor(async () => {
    const w = await tavroWindow(env);
    return w && w.w === 520 && w.h === 560 ? w : null;
  }, { timeout: 20000, what: 'the form (520x560) on screen' });
  assert.ok(form);
  await flow.shot('second-start-shows-window');
  assert.doesNotMatch(env.programLog(), /no finished event|stop: |upload video/);
});
