// A small shop to record: a product list, a cart, a checkout form. It logs and calls its API
// the way real web apps do, so that a recording with browser diagnostics has something to
// show: an info line and a warning at start, a recommendations request that fails with 500,
// a product request that succeeds, a cart request with a token in its query and an
// Authorization header (so that masking shows), and an uncaught exception after "Pay".
// Nothing is fetched from anywhere but this server.
//
// ?tour=SECONDS walks through the shop by itself after that many seconds: add to cart,
// checkout, fill the form, Pay — real clicks on the page's own buttons, each highlighted
// first, a second or two apart — so that an unattended run records a session with a story.

import { html, raw } from './html.mjs';

export const PRODUCTS = [
  { id: 'p1', name: 'Linen apron', price: 34 },
  { id: 'p2', name: 'Stoneware mug', price: 18 },
  { id: 'p3', name: 'Walnut board', price: 52 },
  { id: 'p4', name: 'Copper kettle', price: 89 },
];

const STYLE = `
body { margin: 0; font: 16px/1.45 system-ui, sans-serif; background: #faf7f2; color: #2b2620; }
header { display: flex; justify-content: space-between; align-items: center; padding: 18px 32px; background: #2b2620; color: #faf7f2; }
header h1 { margin: 0; font-size: 22px; letter-spacing: .5px; }
main { display: grid; grid-template-columns: 1fr 320px; gap: 28px; padding: 28px 32px; }
.products { display: grid; grid-template-columns: repeat(2, 1fr); gap: 18px; }
.card { background: #fff; border-radius: 12px; padding: 18px; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
.card h2 { margin: 0 0 6px; font-size: 18px; }
.swatch { height: 90px; border-radius: 8px; margin-bottom: 12px; }
button { font: inherit; border: 0; border-radius: 8px; padding: 8px 16px; background: #c66b47; color: #fff; cursor: pointer; }
button.hl { outline: 4px solid #e0b341; }
aside { background: #fff; border-radius: 12px; padding: 18px; box-shadow: 0 1px 3px rgba(0,0,0,.12); align-self: start; }
form { display: none; margin-top: 14px; }
form.open { display: grid; gap: 8px; }
input { font: inherit; padding: 6px 8px; border: 1px solid #cbbfae; border-radius: 6px; }
#status { margin-top: 12px; min-height: 1.4em; }
`;

const SCRIPT = `
const cart = [];
const token = 'demo-7f3a9c2e5b1d';
const $ = (s) => document.querySelector(s);
function render() {
  $('#items').textContent = cart.length ? cart.map((p) => p.name + ' — ' + p.price + ' €').join('\\n') : 'Your cart is empty.';
  $('#total').textContent = cart.reduce((s, p) => s + p.price, 0) + ' €';
}
console.info('shop loaded', { products: document.querySelectorAll('.card').length });
console.warn('deprecated: the old checkout will be removed in v3');
fetch('/demo/api/products').then((r) => r.json()).then((list) => console.log('products loaded:', list.length));
fetch('/demo/api/recommendations').then((r) => { if (!r.ok) console.error('recommendations failed with', r.status); });
for (const b of document.querySelectorAll('.add')) {
  b.addEventListener('click', () => {
    const card = b.closest('.card');
    cart.push({ id: card.dataset.id, name: card.dataset.name, price: Number(card.dataset.price) });
    render();
    fetch('/demo/api/cart?token=' + token + '&item=' + card.dataset.id, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token },
    }).then((r) => console.log('cart saved', r.status));
  });
}
$('#checkout').addEventListener('click', () => {
  $('form').classList.add('open');
  console.log('checkout opened with', cart.length, 'items');
});
$('form').addEventListener('submit', (e) => {
  e.preventDefault();
  $('#status').textContent = 'Paying…';
  fetch('/demo/api/pay', { method: 'POST', body: JSON.stringify({ total: $('#total').textContent }) })
    .then((r) => r.json())
    .then((receipt) => {
      $('#status').textContent = 'Paid, thank you!';
      // The bug the tester is after: the receipt has no "lines".
      setTimeout(() => console.log('receipt', receipt.id, 'with', receipt.lines.length, 'lines'), 0);
    });
});
render();
const tour = Number(new URLSearchParams(location.search).get('tour'));
if (tour > 0) {
  const click = (sel) => new Promise((done) => {
    const el = $(sel);
    el.classList.add('hl');
    setTimeout(() => { el.classList.remove('hl'); el.click(); done(); }, 600);
  });
  const wait = (s) => new Promise((r) => setTimeout(r, s * 1000));
  (async () => {
    await wait(tour);
    await click('.card[data-id="p2"] .add');
    await wait(1.5);
    await click('.card[data-id="p3"] .add');
    await wait(1.5);
    await click('#checkout');
    await wait(1);
    for (const [sel, text] of [['#name', 'Ada Tester'], ['#card', '4242 4242 4242 4242']]) {
      for (const ch of text) { $(sel).value += ch; await wait(0.05); }
    }
    await wait(1);
    await click('#pay');
  })();
}
`;

export function shopPage(nonce) {
  const colours = ['#d9b8a0', '#a7c4bc', '#8c6e54', '#c98d5a'];
  return html`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Corvana — shop</title>
<style>${raw(STYLE)}</style></head>
<body>
<header><h1>Corvana</h1><span>Free delivery over 50 €</span></header>
<main>
  <section class="products">
    ${PRODUCTS.map(
      (p, i) => html`<div class="card" data-id="${p.id}" data-name="${p.name}" data-price="${p.price}">
        <div class="swatch" style="background:${colours[i]}"></div>
        <h2>${p.name}</h2><p>${p.price} €</p><button class="add">Add to cart</button></div>`,
    )}
  </section>
  <aside>
    <h2>Cart</h2>
    <pre id="items"></pre>
    <p>Total: <strong id="total"></strong></p>
    <button id="checkout">Checkout</button>
    <form>
      <input id="name" placeholder="Name on card" autocomplete="off">
      <input id="card" placeholder="Card number" autocomplete="off">
      <button id="pay" type="submit">Pay</button>
    </form>
    <div id="status"></div>
  </aside>
</main>
<script nonce="${nonce}">${raw(SCRIPT)}</script>
</body></html>`;
}

// The shop's API: { status, body } for a request, or null when the path is not the shop's.
export function shopApi(method, pathname) {
  if (method === 'GET' && pathname === '/demo/api/products') return { status: 200, body: PRODUCTS };
  if (method === 'GET' && pathname === '/demo/api/recommendations') return { status: 500, body: { error: 'recommendation service unavailable' } };
  if (method === 'POST' && pathname === '/demo/api/cart') return { status: 200, body: { saved: true } };
  if (method === 'POST' && pathname === '/demo/api/pay') return { status: 200, body: { id: 'r-1001', paid: true } };
  return null;
}
