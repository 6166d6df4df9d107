// The video opens on the screen, not on our countdown: with browser diagnostics on (whose
// browser takes seconds to start), no frame of the recording shows the countdown card. Each
// frame's middle, where the card sits, must look like the desktop around it.
import test from 'node:test';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, HELPER } from './lib.mjs';

const run = promisify(execFile);
const W = 64;
const H = 40;

// Every frame of the video at 10 per second, shrunk to W x H RGB.
async function frames(file) {
  const { stdout } = await run('ffmpeg', ['-v', 'error', '-i', file, '-vf', `fps=10,scale=${W}:${H}:flags=area`, '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', '-'], { encoding: 'buffer', maxBuffer: 1 << 28 });
  const size = W * H * 3;
  const out = [];
  for (let off = 0; off + size <= stdout.length; off += size) out.push(stdout.subarray(off, off + size));
  return out;
}

const px = (f, x, y) => Array.from(f.subarray((y * W + x) * 3, (y * W + x) * 3 + 3));
const far = (a, b) => a.some((v, i) => Math.abs(v - b[i]) > 24);

test('no frame of a recording with diagnostics shows the countdown card', async (t) => {
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>Shop</title><script>console.log("ready")</script>');
  });
  site.listen(0, '127.0.0.1');
  await once(site, 'listening');
  t.after(() => site.close());

  const { env, flow } = await desktop(t, { name: 'e2e/start-order', signedIn: true, helper: HELPER });
  await flow.start({ mic: false, appUrl: `http://127.0.0.1:${site.address().port}/`, diagnostics: true });
  const session = await flow.latestSession();
  await flow.recordFor(2);
  await flow.finish();
  const { record } = await flow.waitForUpload(session.id);

  const all = await frames(path.join(env.backendData, record.videoFile.path));
  assert.ok(all.length >= 20, `${all.length} frames`);
  const bad = [];
  all.forEach((f, i) => {
    const desk = px(f, 2, 2);
    // The card is 300 px square in the middle of the 1024 x 640 screen: about 19 x 19 here.
    for (const [x, y] of [[W / 2, H / 2], [W / 2 - 6, H / 2 - 6], [W / 2 + 6, H / 2 + 6]]) {
      if (far(px(f, x, y), desk)) {
        bad.push(`frame ${i} at (${x},${y}): ${px(f, x, y)} vs desktop ${desk}`);
        break;
      }
    }
  });
  assert.deepEqual(bad, []);
});
