// Secure links from the page: send one with a file and an extra password, see it listed, withdraw it.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, settle} = require('./lib');

let node, agent, browser;
before(async () => {
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'secure');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

test('send a secure link, list it, withdraw it after the confirmation', async () => {
  const set = await agent.call('/api/setup', {email: 'jo@example.org', display: 'Jo', passphrase: 'jo passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  await agent.call('/api/verify/request', {});
  assert.ok((await agent.call('/api/verify/confirm', {code: await node.code('jo@example.org')})).verified);
  const page = await newPage(browser);
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/secure/send')) sent.push(r.postDataJSON()); });
  await page.goto(agent.url);
  await page.locator('#v-main').waitFor();

  await page.click('#tab-protect');
  await page.fill('#protect-to', 'kim@example.com; lee@example.net,\nmo@example.com');
  await page.fill('#protect-subject', 'Contract draft');
  await page.fill('#protect-body', 'Here is the draft we talked about.');
  await page.setInputFiles('#protect-files', [{name: 'draft.txt', mimeType: 'text/plain', buffer: Buffer.from('clause 1')}]);
  await page.fill('#secure-pass', '  Cafe\u0301 ');  // decomposed é and spaces: sent as NFC, trimmed
  await page.selectOption('#secure-days', '7');
  await page.click('#protect-secure');
  await settle(page, '#protect-out', '#protect-err');
  assert.ok((await page.textContent('#protect-result')).length > 0, 'the notice is shown');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].to, ['kim@example.com', 'lee@example.net', 'mo@example.com']);
  assert.equal(sent[0].passphrase, 'Caf\u00e9');
  assert.equal(sent[0].days, 7);
  assert.deepEqual(sent[0].attachments, [{name: 'draft.txt', type: 'text/plain', data: Buffer.from('clause 1').toString('base64')}]);
  // The files went with the link: the choice is cleared, so the next message does not carry them.
  assert.equal(await page.evaluate(() => document.getElementById('protect-files').files.length), 0);
  assert.ok(await page.locator('#files-clear').isHidden());

  await page.click('#tab-links');
  const item = page.locator('#links-list li', {hasText: 'Contract draft'});
  await item.waitFor();
  assert.match(await item.textContent(), /kim@example\.com, lee@example\.net, mo@example\.com/);
  assert.match(await item.textContent(), /until .* · 0 replies/);
  await item.getByRole('button', {name: 'Withdraw', exact: true}).click();
  await item.getByRole('button', {name: 'Keep it'}).click();
  assert.match(await item.textContent(), /until/, 'keeping it changes nothing');
  await item.getByRole('button', {name: 'Withdraw', exact: true}).click();
  await item.getByRole('button', {name: 'Withdraw it'}).click();
  await page.locator('#links-list li', {hasText: 'withdrawn'}).waitFor();
  assert.equal(await page.locator('#links-list button').count(), 0, 'a withdrawn link has no button');
  assert.deepEqual(page.problems, []);
});
