// The window for keyboard and screen-reader users. Through AT-SPI, as a screen reader reads
// the real window (WebKit plugs the page into it): every push button, switch, list and field
// of the setup view and of the recording bar has a name. Through WebDriver key actions alone:
// the first-run wizard and the setup view to Start, Tab in order, Enter and Space acting,
// Escape cancelling the recording warning, and a visible focus ring.
import test from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, artifacts, desktop, launch, waitFor } from './lib.mjs';

const run = promisify(execFile);
const TREE = path.join(import.meta.dirname, 'a11y_tree.py');

// The roles a user acts on, as AT-SPI names them; each must carry a name.
const CONTROLS = new Set(['push button', 'toggle button', 'check box', 'switch', 'combo box', 'entry',
  'password text', 'list box', 'list', 'progress bar', 'level bar', 'slider', 'radio button']);

// The program's accessibility tree ([{role, name, depth, states}]), once it has a node of role.
async function tree(env, role, want = () => true) {
  return waitFor(async () => {
    const { stdout } = await run('/usr/bin/python3', [TREE, String(env.programPid), '--wait', '5', '--role', role],
      { env: env.env, timeout: 30000 }).catch((e) => ({ stdout: e.stdout ?? '' }));
    const nodes = stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    return nodes.length && want(nodes) ? nodes : null;
  }, { timeout: 40000, interval: 500, what: `the accessibility tree with a ${role}` });
}

// The nodes under the page (the document), as "role: name" lines indented by depth.
function printed(nodes) {
  const doc = nodes.findIndex((n) => n.role === 'document web');
  return nodes.slice(doc).map((n) => `${'  '.repeat(n.depth - nodes[doc].depth)}${n.role}: ${JSON.stringify(n.name)}` +
    (n.value !== undefined ? ` = ${n.value}` : '') + (n.states.includes('enabled') ? '' : ' (disabled)')).join('\n');
}

function unnamedControls(nodes) {
  return nodes.filter((n) => CONTROLS.has(n.role) && n.name.trim() === '').map((n) => `${n.role} at depth ${n.depth}`);
}

test('a screen reader finds every control of the setup view and the bar named', async (t) => {
  const ctx = await desktop(t, { name: 'e2e/accessibility', signedIn: true, launch: false });
  delete ctx.env.env.NO_AT_BRIDGE; // the window joins the accessibility bus
  await launch(ctx, {});
  const { env, flow } = ctx;
  const out = artifacts('e2e/accessibility');
  await flow.waitForPickers();

  const setup = await tree(env, 'push button', (ns) => ns.some((n) => n.name === 'Start'));
  fs.writeFileSync(path.join(out, 'setup-view-tree.txt'), printed(setup) + '\n');
  assert.deepEqual(unnamedControls(setup), [], 'unnamed controls in the setup view');
  const named = (role) => setup.filter((n) => n.role === role).map((n) => n.name);
  assert.deepEqual(named('combo box'), ['Project', 'Scenario', 'Capture', 'Mode']);
  for (const sw of ['Narrate with microphone', 'Capture browser diagnostics (console + network)']) {
    assert.ok(setup.some((n) => n.name === sw && ['switch', 'toggle button', 'check box'].includes(n.role)), `the switch "${sw}"`);
  }
  for (const b of ['Add scenario', 'Cancel', 'Start']) assert.ok(named('push button').includes(b), `the button "${b}"`);

  await flow.start({ mic: false });
  const bar = await tree(env, 'push button', (ns) => ns.some((n) => n.name.startsWith('Pause')));
  fs.writeFileSync(path.join(out, 'recording-view-tree.txt'), printed(bar) + '\n');
  assert.deepEqual(unnamedControls(bar), [], 'unnamed controls in the recording view');
  const buttons = bar.filter((n) => n.role === 'push button' || n.role === 'toggle button').map((n) => n.name);
  assert.deepEqual(buttons, ['Pause', 'Finish and upload', 'Restart recording', 'Delete recording', 'Screenshot']);
  assert.ok(bar.some((n) => n.name === 'Elapsed time'), 'the clock is named');
  assert.ok(bar.some((n) => n.name === 'Microphone level'), 'the microphone meter is named');
  await flow.finish();
  await flow.waitForUpload((await flow.latestSession()).id);
});

// WebDriver key codes.
const K = { Tab: '\uE004', Enter: '\uE007', Space: '\uE00D', Escape: '\uE00C', Shift: '\uE008' };

async function keys(s, ...seq) {
  const actions = [];
  for (const k of seq) {
    const chars = K[k] ? [K[k]] : [...k];
    for (const c of chars) actions.push({ type: 'keyDown', value: c }, { type: 'keyUp', value: c });
  }
  await s.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
}

// The focused element: its id (or its text), whether a ring shows, and the ring's colour.
function focused(s) {
  return s.exec(`const el = document.activeElement;
    const ring = el.matches('.switch input') ? el.nextElementSibling : el;
    const st = getComputedStyle(ring);
    return { id: el.id || el.textContent.trim(), ring: st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 2,
      colour: st.outlineColor, checked: el.checked };`);
}

// Tab until the element is focused (at most 20 presses).
async function tabTo(s, id) {
  for (let i = 0; i < 20; i++) {
    if ((await focused(s)).id === id) return;
    await keys(s, 'Tab');
  }
  throw new Error(`Tab never reached ${id}`);
}

async function focusIs(s, id) {
  return waitFor(async () => ((await focused(s)).id === id ? true : null), { timeout: 5000, what: `focus on ${id}` });
}

test('the wizard and the setup view to Start with the keyboard alone', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/keyboard', signedIn: true, projects: false, warning: true });
  await s.waitForView('wizard-intro');
  // Each view puts the focus on its first field or its main button.
  await focusIs(s, 'Get started');
  const ring = await focused(s);
  assert.ok(ring.ring, 'a focus ring is shown');
  assert.equal(ring.colour, 'rgb(233, 223, 201)', 'the ring has the theme\'s sand colour');
  await keys(s, 'Enter');
  await s.waitForView('wizard-project');
  await focusIs(s, 'wiz-project-name');
  await keys(s, 'Corvana website', 'Tab', 'The web shop', 'Tab');
  await focusIs(s, 'Back');
  await keys(s, 'Tab');
  await focusIs(s, 'btn-wiz-project');
  await keys(s, 'Space'); // Space presses a button
  await s.waitForView('wizard-scenario');
  await focusIs(s, 'wiz-scenario-name');
  await keys(s, 'Checkout', 'Enter'); // Enter in the field creates it
  await s.waitForView('setup');
  await flow.waitForPickers();
  const projects = await env.dev('/dev/projects');
  assert.deepEqual(projects.map((p) => [p.name, p.description, p.scenarios.map((x) => x.name)]),
    [['Corvana website', 'The web shop', ['Checkout']]]);

  // Tab walks the setup view in reading order; Space turns the microphone switch off.
  await focusIs(s, 'project');
  const order = ['project'];
  for (let i = 0; i < 20 && order.at(-1) !== 'btn-start'; i++) {
    await keys(s, 'Tab');
    const f = await focused(s);
    assert.ok(f.ring, `a focus ring on ${f.id}`);
    order.push(f.id);
    if (f.id === 'include-mic' && f.checked) {
      await keys(s, 'Space');
      assert.equal((await focused(s)).checked, false, 'Space turns the switch off');
    }
  }
  const expected = ['project', 'scenario', 'new-scenario-name', 'target', 'mode', 'app-url', 'include-mic'];
  assert.deepEqual(order.slice(0, expected.length), expected);
  assert.deepEqual(order.slice(-2), ['Cancel', 'btn-start']);
  await keys(s, 'Shift'); // a lone modifier does nothing

  // Start shows the warning; Escape cancels it back to the setup view; Enter then continues.
  await keys(s, 'Enter');
  await s.waitForView('record-warning');
  await keys(s, 'Escape');
  await s.waitForView('setup');
  assert.equal(await flow.latestSession(), null, 'nothing started after Escape');
  await tabTo(s, 'btn-start');
  await keys(s, 'Enter');
  await s.waitForView('record-warning');
  await focusIs(s, 'Continue');
  await keys(s, 'Enter');
  await s.waitForView('recording', 15000);
  const session = await waitFor(() => flow.latestSession(), { what: 'the session' });
  assert.equal(session.scenarioId, projects[0].scenarios[0].id);
  await flow.recordFor(1);
  await flow.finish();
  await flow.waitForUpload(session.id);
});
