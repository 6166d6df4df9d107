// The demo shop: its page and the API answers that make a recording's console and network
// lanes worth looking at.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startBackend } from './helpers.mjs';
import { PRODUCTS } from '../lib/demo.mjs';

test('the shop page lists the products under a strict policy and its API answers as a real one would', async (t) => {
  const { url } = await startBackend(t);
  const res = await fetch(`${url}/demo/shop?tour=3`);
  assert.equal(res.status, 200);
  const csp = res.headers.get('content-security-policy');
  assert.match(csp, /default-src 'self'/);
  assert.match(csp, /script-src 'nonce-[A-Za-z0-9+/=]+'/);
  const page = await res.text();
  for (const p of PRODUCTS) assert.ok(page.includes(p.name), p.name);
  assert.equal(page.match(/<script/g).length, 1);
  assert.doesNotMatch(page, /https?:\/\/(?!127\.0\.0\.1)/, 'nothing from elsewhere');

  const answers = [
    ['GET', '/demo/api/products', 200],
    ['GET', '/demo/api/recommendations', 500],
    ['POST', '/demo/api/cart?token=x&item=p1', 200],
    ['POST', '/demo/api/pay', 200],
    ['GET', '/demo/api/nothing', 404],
  ];
  for (const [method, path, status] of answers) {
    const r = await fetch(`${url}${path}`, { method, headers: { Authorization: 'Bearer demo' } });
    assert.equal(r.status, status, `${method} ${path}`);
  }
  // The receipt lacks the lines the page reads after Pay: that is the page's deliberate bug.
  const receipt = await (await fetch(`${url}/demo/api/pay`, { method: 'POST' })).json();
  assert.equal(receipt.lines, undefined);
});
