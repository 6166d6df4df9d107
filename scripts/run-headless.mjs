// `make run` without a display: the program's whole job, unattended, on a private desktop
// (Xvfb + openbox, a PulseAudio null sink as the microphone, a private keyring) against the
// development backend. The real window is driven through WebKitWebDriver: browser sign-in,
// the first-run wizard, the start with the warning and the countdown, a recording of the
// display with the microphone, pause, resume, a screenshot, finish and upload. Screenshots
// of each step and of the review page go to out/; the review URL and the time taken are
// printed at the end. Nothing leaves the loopback interface.
//
//   node scripts/run-headless.mjs [--build DIR] [--out DIR] [--keep]
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { DesktopEnv, REPO } from './lib/desktop-env.mjs';
import { Flow, renderPage } from './lib/flows.mjs';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string', default: path.join(REPO, 'build') },
    out: { type: 'string', default: path.join(REPO, 'out') },
    keep: { type: 'boolean', default: false }, // keep the temporary desktop folder
  },
});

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
  await env.launch({ program, helper });
  say('program started with automation allowed');

  const flow = new Flow(env, { shots: opt.out, log: say });
  await flow.step('signed in through the browser', () => flow.signInWithBrowser());
  await flow.step('project and scenario created in the wizard', () =>
    flow.wizard({ name: 'Corvana website', description: 'The public web shop' }, 'Checkout'),
  );
  await flow.step('recording started after the warning and the countdown', () => flow.start({ mic: true }));
  const session = await flow.latestSession();
  await flow.step('recorded 3 s', () => flow.recordFor(3));
  await flow.step('paused', () => flow.pause());
  await flow.shot('paused');
  await flow.step('resumed', () => flow.resume());
  await flow.step('screenshot taken', async () => {
    await flow.screenshotButton();
    await waitForEvent(env, session.id, 'screenshot');
  });
  await flow.step('recorded 6 s', () => flow.recordFor(6));
  await flow.step('finish pressed', () => flow.finish());
  await flow.shot('finishing');
  const { record, reviewURL } = await flow.waitForUpload(session.id);
  say(`uploaded ${record.videoFile.size} bytes; events: ${record.events.map((e) => e.data?.type).join(', ')}`);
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

async function waitForEvent(env, id, type) {
  const { waitFor } = await import('./lib/webdriver.mjs');
  await waitFor(async () => (await env.dev(`/dev/sessions/${id}`))?.events?.some((e) => e.data?.type === type), {
    timeout: 10000,
    what: `a ${type} event at the backend`,
  });
}
