// The main view's tabs against the real program: correspondent domains, start at login, finding
// the mail settings, replacing the key and quitting.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {Devnode, Agent, launch, newPage, settle} = require('./lib');

let node, agent, browser, page;
before(async () => {
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'tabs');
  browser = await launch();
  // A provider of the built-in table, so that finding its settings asks no outside server.
  const set = await agent.call('/api/setup', {email: 'frank@gmail.com', display: 'Frank', passphrase: 'frank passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  page = await newPage(browser);
  await page.goto(agent.url);
  await page.locator('#v-main').waitFor();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

test('a checked sender is listed under its domain and can be forgotten', async () => {
  await page.fill('#check-from', 'grace@corp.example');
  await page.fill('#check-subject', 'Lunch');
  await page.fill('#check-body', 'See you at noon.');
  await page.click('#check-go');
  await settle(page, '#verdict', '#check-err');
  await page.click('#tab-settings');
  const item = page.locator('#familiar-list li', {hasText: 'corp.example'});
  await item.waitFor();
  assert.match(await item.textContent(), /seen · 1 message/);
  await item.getByRole('button', {name: 'Forget corp.example'}).click();
  await item.waitFor({state: 'detached'});
});

test('start at login follows the checkbox', async () => {
  await page.click('#tab-auto');
  const box = page.locator('#autostart');
  await page.waitForFunction(() => !document.getElementById('autostart').disabled);
  assert.equal(await box.isChecked(), false);
  await box.check();
  await page.waitForFunction(() => !document.getElementById('autostart').disabled);
  assert.equal((await agent.call('/api/autostart')).enabled, true);
  await box.uncheck();
  await page.waitForFunction(() => !document.getElementById('autostart').disabled);
  assert.equal((await agent.call('/api/autostart')).enabled, false);
  assert.equal(await page.textContent('#autostart-err'), '');
});

test('find my settings fills both forms from the built-in provider table', async () => {
  await page.click('#tab-auto');
  await page.click('#discover-go');
  await page.locator('#discover-found:not(:empty)').waitFor();
  assert.equal(await page.textContent('#discover-found'), 'Found: Gmail (known provider)');
  assert.equal(await page.inputValue('#proxy-host-in'), 'smtp.gmail.com');
  assert.equal(await page.inputValue('#proxy-port-in'), '587');
  assert.equal(await page.isChecked('#proxy-tls'), false);
  assert.ok((await page.textContent('#discover-warn')).length > 0, 'the app-password note is shown');
  assert.deepEqual([await page.inputValue('#watch-host'), await page.inputValue('#watch-port'), await page.inputValue('#watch-user')],
    ['imap.gmail.com', '993', 'frank@gmail.com']);
});

test('replacing the key asks for the passphrase and shows the new words', async () => {
  await page.click('#tab-settings');
  const before = await page.textContent('#me-addr');
  await page.click('#replace-go');
  assert.equal(await page.textContent('#replace-err'), 'Enter your passphrase.');
  await page.fill('#replace-pass', 'not it at all');
  await page.press('#replace-pass', 'Enter');
  await page.locator('#replace-err:not(:empty)').waitFor();
  assert.notEqual(await page.textContent('#replace-err'), 'Enter your passphrase.');
  await page.fill('#replace-pass', 'frank passphrase');
  await page.click('#replace-go');
  await settle(page, '#v-seed', '#replace-err');
  assert.ok(await page.locator('#seed-again').isVisible(), 'the page asks to confirm the mailbox again');
  assert.equal(await page.locator('#seed-words li').count(), 12);
  await page.check('#seed-done');
  await page.click('#seed-go');
  await page.locator('#v-main').waitFor();
  assert.notEqual(await page.textContent('#me-addr'), before);
});

test('quit asks first, then the program stops and the page says so', async () => {
  await page.click('#tab-settings');
  await page.click('#quit');
  await page.locator('#quit-confirm').waitFor();
  await page.click('#quit-no');
  assert.ok(await page.locator('#quit-confirm').isHidden());
  await page.click('#quit');
  await page.click('#quit-yes');
  await page.locator('#v-gone').waitFor();
  assert.equal(await page.textContent('#gone-title'), 'Corvane has stopped');
  const code = await Promise.race([agent.child.exited, new Promise((r) => setTimeout(() => r('still running'), 15000))]);
  assert.equal(code, 0);
  assert.equal(fs.existsSync(path.join(agent.dataDir, 'session-token')), false);
  assert.deepEqual(page.problems, []);
});
