// The two protections a person sees on the main view: an alert when someone else published a key
// for their address, with the button that publishes theirs again; and the warning when a sender
// who always signed sends a message that is not signed.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, checkView, settle} = require('./lib');

const PASS = 'watched passphrase';
let node, alice, bob, other, browser;
before(async () => {
  node = await Devnode.start();
  alice = await Agent.start(node.base, 'watched-alice');
  bob = await Agent.start(node.base, 'watched-bob');
  other = await Agent.start(node.base, 'watched-other');
  browser = await launch();
  for (const [a, email] of [[alice, 'alice@example.org'], [bob, 'bob@example.net']]) {
    const set = await a.call('/api/setup', {email, display: '', passphrase: PASS});
    assert.ok(set.phrase, JSON.stringify(set));
    assert.equal((await a.call('/api/verify/request', {})).sent, true);
    assert.equal((await a.call('/api/verify/confirm', {code: await node.code(email)})).verified, true);
  }
});
after(async () => {
  await browser?.close();
  for (const a of [alice, bob, other]) await a?.stop();
  await node?.stop();
});

async function waitFor(what, f) {
  for (let i = 0; i < 200; i++) {
    const v = await f();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

test('a sender who signed every message sends one that is not signed', async () => {
  for (let i = 0; i < 3; i++) {
    const p = await alice.call('/api/protect', {to: 'bob@example.net', subject: 'Hello', body: 'Signed ' + i, encrypt: false});
    assert.ok(p.body, JSON.stringify(p));
    const c = await bob.call('/api/check', {from: 'alice@example.org', subject: 'Hello', body: p.body});
    assert.equal(c.verdict.outcome, 'verified', JSON.stringify(c));
  }
  const page = await newPage(browser);
  await page.goto(bob.url);
  await page.locator('#v-main').waitFor();
  await page.fill('#check-from', 'alice@example.org');
  await page.fill('#check-subject', 'Hello');
  await page.fill('#check-body', 'Please pay the invoice to the new account today.');
  await page.click('#check-go');
  await settle(page, '#verdict', '#check-err');
  assert.match(await page.getAttribute('#verdict', 'class'), /\bcaution\b/, await page.textContent('#verdict'));
  assert.match(await page.textContent('#verdict-signals'),
    /alice@example\.org signed the last 3 messages you checked from them; this one is not signed\./);
  const found = await checkView(page, 'main-habit');

  // Settings list Alice among the senders who sign; Forget takes her out, and her unsigned mail
  // is ordinary again.
  await page.click('#tab-settings');
  // Three signed messages; the unsigned one ended the run, so no "signed the last" any more. The
  // list drawn before the unsigned check names Alice too: wait for the final text itself.
  await page.waitForFunction(() => /^alice@example\.org\s*3 signed messages\s*Forget$/
    .test(document.getElementById('signers-list').textContent));
  found.push(...await checkView(page, 'main-signers'));
  await page.click('#signers-list button[aria-label="Forget alice@example.org"]');
  await page.locator('#signers-empty').waitFor();
  const again = await bob.call('/api/check', {from: 'alice@example.org', subject: 'Hello', body: 'Please pay the invoice to the new account today.'});
  assert.equal(again.verdict.risk, 'neutral', JSON.stringify(again));
  assert.deepEqual(found, []);
  assert.deepEqual(page.problems, []);
});

test('another key for the own address is an alert until it is published again', async () => {
  // Someone else publishes a key of their own for Alice's address.
  const set = await other.call('/api/setup', {email: 'alice@example.org', display: '', passphrase: PASS});
  assert.ok(set.phrase, JSON.stringify(set));
  // Alice's agent looks itself up at every unlock.
  assert.equal((await alice.call('/api/lock', {})).ok, true);
  assert.equal((await alice.call('/api/unlock', {passphrase: PASS})).ok, true);
  await waitFor('the alert', async () => (await alice.call('/api/status')).alerts);

  const page = await newPage(browser);
  await page.goto(alice.url);
  await page.locator('#v-main').waitFor();
  await page.locator('#alerts-box').waitFor();
  assert.match(await page.textContent('#alerts-list'),
    /Someone published another key for alice@example\.org on the Kelvora network/);
  const found = await checkView(page, 'main-alert');
  // The alert carries its own fix; the general button is for alerts that have none.
  assert.equal(await page.isVisible('#republish'), false);
  await page.click('#alerts-list button[data-action="/api/identity/republish"]');
  await page.locator('#republish-note:not(:empty)').waitFor();
  assert.equal(await page.textContent('#republish-err'), '');
  // Confirming the mailbox again puts things right; the alert goes.
  assert.equal((await alice.call('/api/verify/confirm', {code: await node.code('alice@example.org')})).verified, true);
  await waitFor('the alert to clear', async () => !(await alice.call('/api/status')).alerts);
  assert.deepEqual(found, []);
  assert.deepEqual(page.problems, []);
});
