// The secure viewer fed what a hostile network or a damaged link can give it: random and mutated
// link fragments and answers of its API, in Chromium. One real secure link is sent by an agent
// and opened once through the real node, recording its answers; then every round loads the link
// with a fragment (the real one or a mutation) and answers each call with the recorded answer or
// a mutation of it, and drives the page through the address and code forms.
// What must hold in every round: no uncaught error, no refusal by the page's policy, no script
// of an answer run, and the message view shows only the message that was sent, and only with the
// real link key. The rounds follow a fixed seed, so a test run is repeatable; CORVANE_VIEWER_FUZZ_SEED
// explores others ("time" takes the clock), CORVANE_VIEWER_FUZZ_ROUNDS sets the length.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch} = require('./lib');

const ALICE = 'alice@example.org', CAROL = 'carol@example.net';
const SUBJECT = 'Quarterly figures', BODY = 'The figures are attached.\n\nAlice';
const ROUNDS = Number(process.env.CORVANE_VIEWER_FUZZ_ROUNDS) || 120;
const SEED = process.env.CORVANE_VIEWER_FUZZ_SEED === 'time' ? Date.now() % 1e9
  : Number(process.env.CORVANE_VIEWER_FUZZ_SEED) || 20261229;
const ROUTES = ['start', 'code', 'verify'];
const SETTLED = ['damaged', 'broken', 'unknown', 'expired', 'withdrawn', 'email', 'code', 'pass', 'message', 'error'];

let node, agent, browser, context, link, id, fragment;
const genuine = {};  // route -> {status, body} as the real node answered

// A small PRNG (mulberry32), so a failing round can be repeated from its seed.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = prng(SEED);
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const HOSTILE = ['<img src=x onerror="window.__pwned=1">', '<script>window.__pwned=1</script>',
  'javascript:window.__pwned=1', '\u202e\u0000\ud800', 'x'.repeat(70000), '', '0', 'ok', 'open'];

function randomValue() {
  return pick([null, true, false, 0, -1, 1e308, 2 ** 53 + 1, [], {}, pick(HOSTILE),
    [pick(HOSTILE)], {state: 'open'}, {data: 'AAAA', name: '../x'}, 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=']);
}
function mutateString(s) {
  if (s.length === 0) return pick(HOSTILE);
  const i = Math.floor(rand() * s.length);
  switch (Math.floor(rand() * 4)) {
    case 0: return s.slice(0, i) + String.fromCharCode((s.charCodeAt(i) ^ (1 << Math.floor(rand() * 6))) || 65) + s.slice(i + 1);
    case 1: return s.slice(0, i);
    case 2: return s + s.slice(i);
    default: return s.slice(0, i) + pick(HOSTILE) + s.slice(i);
  }
}
// Every place of a JSON value: [parent, key] pairs.
function places(v, out = []) {
  if (v && typeof v === 'object') {
    for (const k of Object.keys(v)) {
      out.push([v, k]);
      places(v[k], out);
    }
  }
  return out;
}
// A mutated copy of an answer: one to three changes of its body, now and then its status.
function mutateAnswer(a) {
  if (rand() < 0.08) return {status: pick([200, 400, 404, 429, 500]), raw: pick(['', 'not json', '[]', 'null', '"open"', '{"state":'])};
  const body = JSON.parse(JSON.stringify(a.body));
  for (let n = 1 + Math.floor(rand() * 3); n > 0; n--) {
    const all = places(body);
    if (all.length === 0 || rand() < 0.1) { body[pick(['state', 'ok', 'error', 'message', 'pass', 'server_key', 'session'])] = randomValue(); continue; }
    const [parent, key] = pick(all);
    const r = rand();
    if (r < 0.2) delete parent[key];
    else if (r < 0.6 && typeof parent[key] === 'string') parent[key] = mutateString(parent[key]);
    else if (r < 0.7 && typeof parent[key] === 'number') parent[key] = pick([parent[key] + 1, -parent[key], 0, 1e12]);
    else parent[key] = randomValue();
  }
  return {status: rand() < 0.1 ? pick([200, 400, 403, 404, 410, 429, 500, 502]) : a.status, body};
}
// encodeURIComponent throws on a lone surrogate; the fragment gets its replacement character.
const wellFormed = (s) => s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
function mutateFragment(f) {
  switch (Math.floor(rand() * 6)) {
    case 0: return mutateString(f);
    case 1: return f.slice(0, Math.floor(rand() * f.length));
    case 2: return f + pick(['A', '=', '%41', '#x', '\u00e9']);
    case 3: return Buffer.from(Array.from({length: 32}, () => Math.floor(rand() * 256))).toString('base64url');
    case 4: return encodeURIComponent(wellFormed(pick(HOSTILE))).slice(0, 200);
    default: return f.split('').reverse().join('');
  }
}

before(async () => {
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'viewer-fuzz');
  const set = await agent.call('/api/setup', {email: ALICE, display: 'Alice Ames', passphrase: 'alice vault pass', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  await agent.call('/api/verify/request', {});
  assert.ok((await agent.call('/api/verify/confirm', {code: await node.code(ALICE)})).verified);
  const sent = await agent.call('/api/secure/send', {to: [CAROL], subject: SUBJECT, body: BODY});
  assert.ok(!sent.error, JSON.stringify(sent));
  const m = /https?:\/\/\S+\/view\/m\/([0-9a-f]{64})#([A-Za-z0-9_-]{43})/.exec(sent.notice);
  assert.ok(m, sent.notice);
  [link, id, fragment] = [m[0], m[1], m[2]];
  browser = await launch();
  context = await browser.newContext({ignoreHTTPSErrors: true});
  await context.addInitScript(() => document.addEventListener('securitypolicyviolation',
    (e) => console.error('policy refused ' + e.effectiveDirective + ' ' + e.blockedURI)));
});

after(async () => {
  await context?.close();
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

async function newPage() {
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push('uncaught: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) page.problems.push('console: ' + m.text()); });
  page.on('dialog', (d) => { page.problems.push('dialog: ' + d.message()); d.dismiss(); });
  page.setDefaultTimeout(20000);
  return page;
}
const visible = (page) => page.evaluate(() => Array.from(document.querySelectorAll('[data-view]')).filter((s) => !s.hidden).map((s) => s.dataset.view).join(','));
// Waits until the page shows a settled view, or (on a form) until its error line or view changed.
function settled(page, form) {
  return page.waitForFunction(([views, form]) => {
    const shown = Array.from(document.querySelectorAll('[data-view]')).filter((s) => !s.hidden).map((s) => s.dataset.view);
    if (shown.length !== 1 || !views.includes(shown[0])) return false;
    if (!form) return true;
    return shown[0] !== form || document.getElementById(form + '-err').textContent !== '';
  }, [SETTLED, form]);
}
async function drive(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
  await settled(page);
  if (await visible(page) === 'email') {
    await page.fill('#email-in', CAROL);
    await page.click('#email-go');
    await settled(page, 'email');
  }
  if (await visible(page) === 'code') {
    await page.fill('#code-in', genuine.code_value || '123456');
    await page.click('#code-go');
    await settled(page, 'code');
  }
  if (await visible(page) === 'pass') {
    await page.fill('#pass-in', 'not the password');
    await page.click('#pass-go');
    await settled(page, 'pass');
  }
  return visible(page);
}

test('the viewer shows only the real message, whatever the fragment and the answers', async () => {
  // The real answers, through the real node.
  const page = await newPage();
  await page.route('**/view/api/*', async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    const res = await route.fetch();
    const text = await res.text();
    if (ROUTES.includes(name)) genuine[name] = {status: res.status(), body: JSON.parse(text)};
    await route.fulfill({response: res, body: text});
  });
  await page.goto(link);
  await settled(page);
  await page.fill('#email-in', CAROL);
  await page.click('#email-go');
  await settled(page, 'email');
  genuine.code_value = await node.viewerCode(id, CAROL);
  await page.fill('#code-in', genuine.code_value);
  await page.click('#code-go');
  await settled(page, 'code');
  assert.equal(await visible(page), 'message', page.problems.join('\n'));
  assert.equal(await page.textContent('#msg-subject'), SUBJECT);
  assert.deepEqual(page.problems, []);
  for (const r of ROUTES) assert.ok(genuine[r], 'no real answer to ' + r);
  await page.unroute('**/view/api/*');

  // The rounds, against answers of this test.
  const scripts = await page.evaluate(() => document.scripts.length);
  let answers = {};
  await page.route('**/view/api/*', async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    const a = answers[name] || {status: 404, body: {error: 'unknown'}};
    await route.fulfill({status: a.status, contentType: 'application/json', body: a.raw !== undefined ? a.raw : JSON.stringify(a.body)});
  });
  const seen = {};
  for (let round = 0; round < ROUNDS; round++) {
    const realKey = rand() < 0.7;
    const f = realKey ? fragment : mutateFragment(fragment);
    const changed = [];
    answers = {};
    for (const r of ROUTES) {
      if (rand() < 0.4) { answers[r] = mutateAnswer(genuine[r]); changed.push(r); } else answers[r] = genuine[r];
    }
    const where = `round ${round} (seed ${SEED}, fragment ${JSON.stringify(f.slice(0, 60))}, changed ${changed.join(',') || 'nothing'})`;
    const shown = await drive(page, link.split('#')[0] + '#' + f);
    seen[shown] = (seen[shown] || 0) + 1;
    assert.deepEqual(page.problems, [], where);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'an answer ran script: ' + where);
    assert.equal(await page.evaluate(() => document.scripts.length), scripts, where);
    assert.equal(await page.evaluate(() => document.querySelectorAll('[onerror],[onload],iframe,object,embed').length), 0, where);
    if (shown === 'message') {
      assert.ok(f === fragment, 'a message opened without its link key: ' + where);
      assert.equal(await page.textContent('#msg-subject'), SUBJECT, where);
      assert.equal((await page.textContent('#msg-body')).trim(), BODY, where);
      assert.equal(await page.textContent('#msg-from'), `<${ALICE}>`, where);
    }
  }
  // The rounds reached the views that matter, not only the first.
  for (const v of ['message', 'broken', 'email']) assert.ok(seen[v] > 0, `no round ended in ${v}: ${JSON.stringify(seen)} (seed ${SEED})`);
  console.log('viewer rounds by final view:', JSON.stringify(seen), 'seed', SEED);
});
