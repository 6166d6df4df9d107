#!/usr/bin/env node
// Starts the development backend on the loopback interface. See README.md for the flags.
// Once it listens it prints one line "listening on http://127.0.0.1:<port>" to standard
// output (tests start it with --port 0 and read the port from that line).

import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { createDevBackend, parseFaults } from './lib/app.mjs';

const USAGE = `usage: server.mjs [options]
  --port N            port on 127.0.0.1 (default 8787; 0 picks a free one)   env TAVRO_DEV_BACKEND_PORT
  --data DIR          data folder (default $XDG_DATA_HOME/tavro-dev-backend)  env TAVRO_DEV_BACKEND_DATA
  --auto-approve      the sign-in page sends the browser back at once          env TAVRO_DEV_BACKEND_AUTO_APPROVE=1
  --token TOKEN       also accept this bearer token (repeatable)              env TAVRO_DEV_BACKEND_TOKEN
  --user-email TEXT   the signed-in user's e-mail (default dev@tavro.localhost)
  --user-name TEXT    the signed-in user's name (default Dev Tester)
  --fail OP[=STATUS[xN]]  answer OP with STATUS (default 500), N times or until changed through /dev/faults (repeatable)
  --quiet             no request log on standard error
  --help`;

function fail(message) {
  process.stderr.write(`dev-backend: ${message}\n${USAGE}\n`);
  process.exit(2);
}

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string' },
      data: { type: 'string' },
      'auto-approve': { type: 'boolean' },
      token: { type: 'string', multiple: true },
      'user-email': { type: 'string' },
      'user-name': { type: 'string' },
      fail: { type: 'string', multiple: true },
      quiet: { type: 'boolean' },
      help: { type: 'boolean' },
    },
  }).values;
} catch (err) {
  fail(err.message);
}
if (args.help) {
  process.stdout.write(USAGE + '\n');
  process.exit(0);
}

const env = process.env;
const portText = args.port ?? env.TAVRO_DEV_BACKEND_PORT ?? '8787';
if (!/^[0-9]{1,5}$/.test(portText) || Number(portText) > 65535) fail(`bad port "${portText}"`);
const dataHome = env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share');
const dataDir = args.data ?? (env.TAVRO_DEV_BACKEND_DATA || path.join(dataHome, 'tavro-dev-backend'));
const autoApprove = args['auto-approve'] ?? ['1', 'true', 'yes'].includes(env.TAVRO_DEV_BACKEND_AUTO_APPROVE ?? '');
const tokens = [...(args.token ?? []), ...(env.TAVRO_DEV_BACKEND_TOKEN ? [env.TAVRO_DEV_BACKEND_TOKEN] : [])];
let faults;
try {
  faults = parseFaults(args.fail ?? []);
} catch (err) {
  fail(err.message);
}

const quiet = args.quiet ?? false;
const backend = createDevBackend({
  dataDir,
  port: Number(portText),
  autoApprove,
  tokens,
  faults,
  user: { email: args['user-email'], name: args['user-name'] },
  log: quiet ? () => {} : (line) => process.stderr.write(`dev-backend: ${line}\n`),
});

let url;
try {
  url = await backend.listen();
} catch (err) {
  process.stderr.write(`dev-backend: cannot listen on 127.0.0.1:${portText}: ${err.message}\n`);
  process.exit(1);
}
process.stdout.write(`listening on ${url}\n`);
if (!quiet) process.stderr.write(`dev-backend: data in ${backend.store.dir}${autoApprove ? ', sign-in approved at once' : ''}\n`);

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    backend.close().then(() => process.exit(0));
  });
}
