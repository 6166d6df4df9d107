// `make run` without a display: the program's whole job, unattended, on a private desktop
// (Xvfb + openbox, a PulseAudio null sink as the microphone, a private keyring) against the
// development backend. The real window is driven through WebKitWebDriver: browser sign-in,
// the first-run wizard, the start with the warning and the countdown, a recording of the
// display with the microphone and browser diagnostics while the development backend's demo
// shop walks itself through a purchase in the diagnostics browser (add to cart, checkout,
// Pay, which fails the way a real bug would), with pause, resume, a screenshot and a marker
// (the Ctrl+Alt+M shortcut), finish and upload. Screenshots of each step and of the review
// page (its console and network lanes filled, secrets masked) go to out/; the review URL and
// the time taken are printed at the end. Nothing leaves the loopback interface.
//
//   node scripts/run-headless.mjs [--build DIR] [--out DIR] [--keep]
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { parseArgs, promisify } from 'node:util';

import { DesktopEnv, REPO } from './lib/desktop-env.mjs';
import { Flow, renderPage } from './lib/flows.mjs';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string', default: path.join(REPO, 'build') },
    out: { type: 'string', default: path.join(REPO, 'out') },
    keep: { type: 'boolean', default: false }, // keep the temporary desktop folder
  },
});

const execFileP = promisify(execFile);
const t0 = Date.now();
const secs = () => ((Date.now() - t0) / 1000).toFixed(1);
const say = (m) => console.log(`[run ${secs().padStart(5)} s] ${m}`);

const program = path.join(opt.build, 'bin/tavro-desktop');
const helper = path.join(opt.build, 'bin/CaptureHelper');
for (const f of [program, helper]) {
  if (!fs.existsSync(f)) {
    console.error(`run-headless: ${f} is missing; build first (make build)`);
    process.exit(2);
  }
}

// out/: this run's screenshots, logs and the backend's data folder (so that the review page
// can be served again afterwards).
fs.rmSync(opt.out, { recursive: true, force: true });
fs.mkdirSync(opt.out, { recursive: true });
fs.writeFileSync(path.join(opt.out, '.gitignore'), '*\n');
const backendData = path.join(opt.out, 'dev-backend');

let env;
let ok = false;
try {
  env = await DesktopEnv.start({ pulse: true, log: say });
  const backendURL = await env.startBackend({ data: backendData });
  say(`development backend at ${backendURL}`);
  await env.playTone(120);
  // The diagnostics browser shows its window, so that the video shows the shop.
  await env.launch({ program, helper, env: { TAVRO_WRAPPER_WINDOW: '1' } });
  say('program started with automation allowed');

  const flow = new Flow(env, { shots: opt.out, log: say });
  await flow.step('signed in through the browser', () => flow.signInWithBrowser());
  await flow.step('project and scenario created in the wizard', () =>
    flow.wizard({ name: 'Corvana website', description: 'The public web shop' }, 'Checkout'),
  );
  // The shop starts its walk-through 9 s after it loaded: the diagnostics browser opens
  // just before the recording starts, so the clicks come after the pause and the marker.
  const shop = `${backendURL}/demo/shop?tour=9`;
  await flow.step('recording of the demo shop started, with browser diagnostics', () =>
    flow.start({ mic: true, appUrl: shop, diagnostics: true }),
  );
  const session = await flow.latestSession();
  await flow.step('recorded 2 s', () => flow.recordFor(2));
  await flow.step('paused', () => flow.pause());
  await flow.shot('paused');
  await flow.step('resumed', () => flow.resume());
  await flow.step('screenshot taken', async () => {
    await flow.screenshotButton();
    await waitForEvent(env, session.id, 'screenshot');
  });
  await flow.step('marker set with Ctrl+Alt+M', async () => {
    await execFileP('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+m'], { env: env.env });
    await waitForEvent(env, session.id, 'marker');
  });
  await flow.step('the shop walked through to Pay', async () => {
    await waitForEvent(env, session.id, 'network_request', (p) => p.url.includes('/demo/api/pay'), 40000);
    await waitForEvent(env, session.id, 'console_log', (p) => /lines|TypeError/.test(p.text), 10000);
  });
  await flow.shot('after-pay');
  await flow.step('recorded 2 s more', async () => flow.recordFor((await flow.elapsed()) + 2));
  await flow.step('finish pressed', () => flow.finish());
  await flow.shot('finishing');
  const { record, reviewURL } = await flow.waitForUpload(session.id);
  const count = (type) => record.events.filter((e) => e.data?.type === type).length;
  say(`uploaded ${record.videoFile.size} bytes; events: ${['paused', 'resumed', 'screenshot', 'marker', 'console_log', 'network_request'].map((k) => `${k} ${count(k)}`).join(', ')}`);
  const leaked = JSON.stringify(record.events).includes('demo-7f3a9c2e5b1d');
  if (count('console_log') < 3 || count('network_request') < 3 || leaked) {
    throw new Error(`the review would miss what the shop did (console ${count('console_log')}, network ${count('network_request')}, token leaked: ${leaked})`);
  }
  await flow.shot('after-upload');
  const review = path.join(opt.out, `${String(++flow.n).padStart(2, '0')}-review-page.png`);
  await renderPage(reviewURL, review, { env: env.env });
  flow.files.push(review);

  console.log('');
  console.log('Screenshots:');
  for (const f of flow.files) console.log(`  ${path.relative(process.cwd(), f)}`);
  console.log(`Review page: ${reviewURL}`);
  console.log(`  (serve it again: node tools/dev-backend/server.mjs --port ${new URL(backendURL).port} --data ${path.relative(process.cwd(), backendData)})`);
  console.log(`Time taken: ${secs()} s`);
  ok = true;
} catch (e) {
  console.error(`run-headless: ${e.stack ?? e.message}`);
  if (env?.display) await env.screen(path.join(opt.out, 'failure.png')).catch(() => {});
} finally {
  if (env) {
    for (const [name, file] of [
      ['program.log', env.p('localappdata', 'Tavro', 'Logs', 'tavro-desktop.log')],
      ['program-output.log', env.p('logs', 'program.log')],
      ['backend.log', env.p('logs', 'backend.log')],
    ]) {
      if (fs.existsSync(file)) fs.copyFileSync(file, path.join(opt.out, name));
    }
    if (!ok) console.error(`logs in ${path.relative(process.cwd(), opt.out)}/`);
    await env.stop({ keep: opt.keep });
  }
}
process.exit(ok ? 0 : 1);

async function waitForEvent(env, id, type, pred = () => true, timeout = 10000) {
  const { waitFor } = await import('./lib/webdriver.mjs');
  await waitFor(
    async () => (await env.dev(`/dev/sessions/${id}`))?.events?.some((e) => e.data?.type === type && pred(e.data.payload ?? {})),
    { timeout, what: `a ${type} event at the backend` },
  );
}
