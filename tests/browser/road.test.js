// A new user's whole road through the page, against the real program and development node.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, settle, visibleView} = require('./lib');

let node, alice, bob, browser;
before(async () => {
  node = await Devnode.start();
  [alice, bob] = await Promise.all([Agent.start(node.base, 'alice'), Agent.start(node.base, 'bob')]);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await Promise.all([alice?.stop(), bob?.stop()]);
  await node?.stop();
});

// Set-up through the page up to the main view; returns the twelve words shown.
async function setUp(page, agent, email, display, pass) {
  await page.goto(agent.url);
  await page.locator('#v-setup').waitFor();
  assert.equal(new URL(page.url()).hash, '', 'the code leaves the address bar');
  await page.fill('#setup-email', email);
  await page.fill('#setup-display', display);
  await page.fill('#setup-pass', pass);
  await page.fill('#setup-pass2', pass);
  await page.click('#setup-go');
  await settle(page, '#v-seed', '#setup-err');
  const words = await page.locator('#seed-words li').allTextContents();
  assert.equal(words.length, 12);
  assert.ok(await page.locator('#seed-go').isDisabled(), 'Continue waits for the tick');
  await page.check('#seed-done');
  await page.click('#seed-go');
  await page.locator('#v-main').waitFor();
  assert.equal(await page.locator('#seed-words li').count(), 0, 'the words are cleared');
  assert.equal(await page.textContent('#me-email'), email);
  return words.join(' ');
}

test('set-up, mailbox, protect for Bob, Bob checks, lock, unlock and restore', async () => {
  const a = await newPage(browser);
  const b = await newPage(browser);

  // The page runs under its content security policy: its own script and style files only.
  const res = await a.goto(alice.url);
  assert.match(res.headers()['content-security-policy'] || '', /script-src 'self'; style-src 'self';/);
  // Passphrases that differ never reach the program.
  await a.locator('#v-setup').waitFor();
  await a.fill('#setup-pass', 'correct horse 1');
  await a.fill('#setup-pass2', 'correct horse 2');
  await a.press('#setup-pass2', 'Enter');
  assert.equal(await a.textContent('#setup-err'), 'The two passphrases are not the same.');
  alice.url = await alice.openURL();  // the first code is spent; start over with a fresh one
  const phrase = await setUp(a, alice, 'alice@example.org', 'Alice Example', 'alice passphrase');
  assert.equal(await a.textContent('#me-badge'), 'mailbox not confirmed');

  await a.click('#verify-send');
  await a.locator('#verify-code-box').waitFor();
  await a.fill('#verify-code', await node.code('alice@example.org'));
  await a.press('#verify-code', 'Enter');
  await a.locator('#me-badge.good').waitFor();
  assert.equal(await a.textContent('#me-badge'), '✓ mailbox confirmed');
  assert.ok(await a.locator('#verify-box').isHidden());

  await setUp(b, bob, 'bob@example.com', 'Bob Example', 'bob passphrase');

  const text = 'Hello Bob,\n\nthe figures for March are attached below.\n\nAlice';
  await a.click('#tab-protect');
  await a.fill('#protect-to', 'bob@example.com');
  await a.fill('#protect-subject', 'March figures');
  await a.fill('#protect-body', text);
  await a.click('#protect-encrypt');
  // Bob's key is not confirmed yet: the program warns, and the page offers to go on.
  await a.locator('#protect-anyway-box').waitFor();
  assert.match(await a.textContent('#protect-err'), /bob@example\.com/);
  assert.match(await a.getAttribute('#protect-err', 'class'), /\bas-warn\b/, 'a warning, not a failure');
  await a.click('#protect-anyway');
  await settle(a, '#protect-out', '#protect-err');
  assert.doesNotMatch(await a.getAttribute('#protect-err', 'class'), /as-warn/);
  assert.equal(await a.textContent('#protect-out-title'), 'Encrypted and signed message');
  const sent = await a.textContent('#protect-result');
  assert.match(sent, /-----BEGIN CORVANE MESSAGE-----/);
  assert.ok(!sent.includes('figures for March'), 'the body is encrypted');

  await b.fill('#check-from', 'alice@example.org');
  await b.fill('#check-subject', 'March figures');
  await b.fill('#check-body', sent);
  await b.click('#check-go');
  await settle(b, '#verdict', '#check-err');
  assert.match(await b.getAttribute('#verdict', 'class'), /\bgood\b/, await b.textContent('#verdict'));
  assert.ok((await b.textContent('#verdict-headline')).length > 0);
  assert.ok((await b.locator('#verdict-signals li').count()) > 0);
  assert.equal((await b.textContent('#check-decrypted')).trim(), text);

  // Lock, a wrong passphrase, the right one.
  await a.click('#lock');
  await a.locator('#v-locked').waitFor();
  assert.equal(await a.textContent('#locked-for'), 'Corvane for alice@example.org');
  await a.fill('#unlock-pass', 'not the passphrase');
  await a.press('#unlock-pass', 'Enter');
  await a.locator('#unlock-err:not(:empty)').waitFor();
  assert.equal(await visibleView(a), 'locked');
  await a.fill('#unlock-pass', 'alice passphrase');
  await a.click('#unlock-go');
  await a.locator('#v-main').waitFor();

  // Restore from the phrase with a new passphrase, which then unlocks.
  await a.click('#lock');
  await a.locator('#v-locked').waitFor();
  await a.click('#forgot');
  await a.fill('#restore-phrase', phrase);
  await a.fill('#restore-pass', 'a new passphrase');
  await a.fill('#restore-pass2', 'a new passphrase');
  await a.click('#restore-go');
  await a.locator('#v-main').waitFor();
  assert.ok(await a.locator('#restored').isVisible());
  assert.equal(await a.textContent('#me-email'), 'alice@example.org');
  await a.click('#lock');
  await a.fill('#unlock-pass', 'a new passphrase');
  await a.click('#unlock-go');
  await a.locator('#v-main').waitFor();

  assert.deepEqual([...a.problems, ...b.problems], []);
});
