// Shared set-up of the end-to-end tests: the real program on a private desktop (see
// scripts/lib/desktop-env.mjs) against the development backend, driven through its window
// by WebKitWebDriver. A test either signs in through the page or starts already signed in
// (the token in the private keyring, onboarding done and the warning skipped in the
// preferences, a project and scenario on the backend). On failure the screen, the page and
// the logs are kept under <build>/test-artifacts/<name>/ with the screenshots of the steps.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { DesktopEnv, childrenOf } from '../../scripts/lib/desktop-env.mjs';
import { Flow } from '../../scripts/lib/flows.mjs';
import { waitFor } from '../../scripts/lib/webdriver.mjs';

export { assert, childrenOf, waitFor };

// WebKit's web processes below pid (it starts them through bubblewrap).
export function webProcesses(pid) {
  const out = [];
  for (const c of childrenOf(pid)) {
    if (c.comm.startsWith('WebKitWebProces')) out.push(c);
    out.push(...webProcesses(c.pid));
  }
  return out;
}

const run = promisify(execFile);

export const BUILD = process.env.TAVRO_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build');
export const PROGRAM = path.join(BUILD, 'bin/tavro-desktop');
export const HELPER = path.join(BUILD, 'bin/CaptureHelper');
export const FAKE_HELPER = path.join(BUILD, 'bin/fake-capture-helper');
export const TOKEN = 'e2e-token-7f3a';

export function artifacts(name) {
  const dir = path.join(BUILD, 'test-artifacts', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Starts the desktop, the backend and (unless opts.launch is false) the program.
// opts: { name, pulse, helper, signedIn, projects, warning, backend: {fail}, env: {program
// variables}, tray, inherit (the desktop the test runs inside, see DesktopEnv) }.
// Returns { env, flow, s, project, scenario }.
export async function desktop(t, opts) {
  const env = await DesktopEnv.start({ pulse: !!opts.pulse, screen: '1024x640', tray: opts.tray ?? true, inherit: !!opts.inherit });
  env.token = TOKEN;
  const out = artifacts(opts.name);
  t.after(async () => {
    // t.after runs after a failure too; keep what explains it.
    const failed = !t.passed;
    if (failed && env.display) {
      await env.screen(path.join(out, 'failure-screen.png')).catch(() => {});
      for (const [n, f] of [
        ['program.log', env.p('localappdata', 'Tavro', 'Logs', 'tavro-desktop.log')],
        ['program-output.log', env.p('logs', 'program.log')],
        ['backend.log', env.p('logs', 'backend.log')],
      ]) {
        if (fs.existsSync(f)) fs.copyFileSync(f, path.join(out, n));
      }
    }
    await env.stop();
  });
  await env.startBackend({ token: TOKEN, fail: opts.backend?.fail });
  const ctx = { env, out };
  if (opts.signedIn) {
    // opts.projects false: signed in on an empty account, so the first-run wizard comes first.
    if (opts.projects !== false) {
      ctx.project = (await env.api('POST', '/api/app/projects', { name: 'Shop', description: 'web shop' })).body;
      ctx.scenario = (await env.api('POST', `/api/app/projects/${ctx.project.id}/scenarios`, { name: 'Checkout', description: '' })).body;
    }
    await storeToken(env, TOKEN);
    const prefs = env.p('config', 'Tavro');
    fs.mkdirSync(prefs, { recursive: true, mode: 0o700 });
    // opts.warning: the recording warning is shown before each start (not skipped).
    fs.writeFileSync(path.join(prefs, 'prefs.json'), JSON.stringify({ skipRecordWarning: !opts.warning, onboardingComplete: true }));
  }
  if (opts.launch !== false) await launch(ctx, opts);
  return ctx;
}

// Signed in, a take of two seconds whose stop cannot hand it over (opts.backend's faults):
// returns once the done view says that it is kept on this computer. opts as desktop's.
// Returns desktop's context and the take's session.
export async function keptTake(t, opts) {
  const ctx = await desktop(t, { signedIn: true, ...opts });
  await ctx.flow.start({ mic: false });
  const session = await ctx.flow.latestSession();
  await ctx.flow.recordFor(2);
  await ctx.flow.finish();
  await ctx.s.waitForView('done', 20000);
  await ctx.flow.shot('kept');
  assert.equal(await (await ctx.s.find('#done-title')).text(), 'Recording kept on this computer');
  return { ...ctx, session };
}

export async function launch(ctx, opts) {
  const { env } = ctx;
  ctx.s = await env.launch({ program: PROGRAM, helper: opts.helper ?? FAKE_HELPER, env: opts.env, attachTimeout: opts.attachTimeout });
  ctx.flow = new Flow(env, { shots: ctx.out });
  return ctx;
}

// The access token in the private keyring, where the program's credential store looks.
async function storeToken(env, token) {
  const child = execFile(
    'secret-tool',
    ['store', '--label=Tavro token', 'service', 'com.tolvane.tavro', 'username', 'tavro-worker-auth-token'],
    { env: env.env },
  );
  child.stdin.end(token);
  await new Promise((resolve, reject) => child.on('exit', (c) => (c === 0 ? resolve() : reject(new Error(`secret-tool exited ${c}`)))));
}

// Waits until the backend's record of a session satisfies pred; returns the record.
export async function stored(env, id, pred, what, timeout = 15000) {
  return waitFor(async () => {
    const r = await env.dev(`/dev/sessions/${id}`);
    return r && pred(r) ? r : null;
  }, { timeout, interval: 200, what });
}

export function eventTypes(record) {
  return record.events.map((e) => e.data?.type);
}

// Waits until the program's log has a line matching re; returns the match.
export async function logLine(env, re, timeout = 15000) {
  return waitFor(() => re.exec(env.programLog()), { timeout, what: `a log line matching ${re}` });
}

// ffprobe's view of a media file: { duration, streams: [codec_type:codec_name] }.
export async function probe(file) {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name', '-of', 'json', file]);
  const j = JSON.parse(stdout);
  return { duration: Number(j.format?.duration), streams: (j.streams ?? []).map((s) => `${s.codec_type}:${s.codec_name}`) };
}

// The user's recordings folder, where the program keeps its videos.
export function recordingsDir(env) {
  return env.p('data', 'Tavro', 'Recordings');
}

// The recording files in the recordings folder.
export function localVideos(env) {
  if (!fs.existsSync(recordingsDir(env))) return [];
  return fs.readdirSync(recordingsDir(env)).filter((f) => /^tavro-.*\.mp4$/.test(f));
}

// The capture helper the program runs (a direct child), or null.
export function helperProcess(env) {
  if (!env.programPid) return null;
  return childrenOf(env.programPid).find((c) => /CaptureHelper|fake-capture-h/.test(c.comm)) ?? null;
}

// Ends the running program (signal: SIGTERM, a quit; SIGKILL, a crash, together with its
// capture helper) and waits until it is gone; its WebDriver session goes with it.
export async function endProgram(ctx, signal = 'SIGTERM') {
  const { env } = ctx;
  const pid = env.programPid;
  const helper = helperProcess(env);
  if (signal === 'SIGKILL' && helper) process.kill(helper.pid, 'SIGKILL');
  process.kill(pid, signal);
  await waitFor(() => !fs.existsSync(`/proc/${pid}`) || /^State:\s+Z/m.test(readStatus(pid)), { timeout: 15000, what: 'the program to end' });
  if (helper) await waitFor(() => !fs.existsSync(`/proc/${helper.pid}`) || /^State:\s+Z/m.test(readStatus(helper.pid)), { timeout: 15000, what: 'the helper to end' });
  await env.session?.delete().catch(() => {});
  env.session = null;
  env.programPid = undefined;
}

function readStatus(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return '';
  }
}

// The text of the first notice on the page that matches re, once there is one.
export async function noticeMatching(s, re, timeout = 30000) {
  return waitFor(async () => {
    const texts = await s.exec('return [...document.querySelectorAll("#notices .notice-text")].map((e) => e.textContent);');
    return texts.find((t) => re.test(t)) ?? null;
  }, { timeout, interval: 250, what: `a notice matching ${re}` });
}

// The backend's log lines that record the hand-over calls of one session, in order.
export function handOverCalls(env, sessionId) {
  const log = fs.readFileSync(env.p('logs', 'backend.log'), 'utf8');
  const out = [];
  for (const line of log.split('\n')) {
    if (!line.includes(sessionId)) continue;
    const m = /(upload URL issued|video received|video confirmed|finished after)/.exec(line);
    if (m) out.push(m[1]);
  }
  return out;
}
