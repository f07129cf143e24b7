// Checking incoming mail from the page: the watcher is started against a real Dovecot, counts what
// arrives, keeps its settings, and stops.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Dovecot, Agent, launch, newPage, settle} = require('./lib');

const USER = 'ivy@example.org', PASS = 'mailbox secret';
let node, imap, agent, browser;
before(async () => {
  node = await Devnode.start();
  imap = await Dovecot.start(USER, PASS);
  agent = await Agent.start(node.base, 'watch', {SSL_CERT_FILE: imap.certFile});
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await imap?.stop();
  await node?.stop();
});

const mail = (from, subject, body) =>
  `From: ${from}\nTo: ${USER}\nSubject: ${subject}\nDate: Sun, 20 Dec 2026 08:00:00 +0000\nMessage-ID: <${Date.now()}.${Math.random()}@example.org>\n` +
  `Content-Type: text/plain; charset=utf-8\n\n${body}\n`;

test('start checking, the counters move, the settings are kept, stop', async () => {
  const set = await agent.call('/api/setup', {email: USER, display: 'Ivy', passphrase: 'ivy passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  await agent.call('/api/verify/request', {});
  assert.ok((await agent.call('/api/verify/confirm', {code: await node.code(USER)})).verified);
  const sealed = await agent.call('/api/protect', {to: USER, subject: 'To myself', body: 'A note to myself.', encrypt: true, confirmed: true});
  assert.ok(sealed.body, JSON.stringify(sealed));

  const page = await newPage(browser);
  await page.goto(agent.url);
  await page.locator('#v-main').waitFor();
  await page.click('#tab-auto');
  await page.fill('#watch-host', '127.0.0.1');
  await page.fill('#watch-port', String(imap.port));
  await page.fill('#watch-user', USER);
  await page.fill('#watch-pass', PASS);
  await page.press('#watch-pass', 'Enter');
  await settle(page, '#watch-state.on', '#watch-err');
  assert.equal(await page.textContent('#watch-state'), 'Checking incoming mail');
  assert.equal(await page.inputValue('#watch-pass'), '', 'the password is not kept in the form');

  imap.deliver('1.eml', mail('someone@other.example', 'Hello', 'Just plain mail.'));
  imap.deliver('2.eml', mail(USER, 'To myself', sealed.body));
  await page.waitForFunction(() => document.getElementById('ws-checked').textContent === '2', null, {timeout: 60000});
  assert.equal(await page.textContent('#ws-verified'), '1');

  // A new page fills the form from the saved settings and says the password is kept.
  const again = await newPage(browser);
  await again.goto(await agent.openURL());
  await again.locator('#v-main').waitFor();
  await again.click('#tab-auto');
  await again.locator('#watch-saved:not(:empty)').waitFor();
  assert.deepEqual([await again.inputValue('#watch-host'), await again.inputValue('#watch-port'), await again.inputValue('#watch-user')],
    ['127.0.0.1', String(imap.port), USER]);

  await again.click('#watch-stop');
  await again.waitForFunction(() => !document.getElementById('watch-state').classList.contains('on'));
  assert.equal(await again.textContent('#watch-state'), 'Not checking incoming mail');
  assert.deepEqual([...page.problems, ...again.problems], []);
});
