// The main view's notices: a newer version announced by the network, and a recovery phrase made by
// the early generator, which the page asks to replace.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, checkView} = require('./lib');

let node, agent, browser;
before(async () => {
  node = await Devnode.start(['--desktop-version', '999.1.0']);
  agent = await Agent.start(node.base, 'notices');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

test('the update and weak-phrase boxes', async () => {
  const early = 'anchor brave cedar delta ember falcon grove harbor ivory jasper kernel lumen';
  const set = await agent.call('/api/setup', {email: 'nia@example.org', display: 'Nia', passphrase: 'nia passphrase', phrase: early});
  assert.ok(set.phrase, JSON.stringify(set));
  for (let i = 0; i < 100 && !(await agent.call('/api/status')).update; i++) await new Promise((r) => setTimeout(r, 100));

  const page = await newPage(browser);
  await page.goto(agent.url);
  await page.locator('#v-main').waitFor();
  assert.equal(await page.textContent('#update-version'), '999.1.0');
  assert.ok(await page.locator('#update-box').isVisible());
  assert.ok(await page.locator('#weak-box').isVisible());
  assert.ok(await page.locator('#verify-box').isVisible());
  const found = await checkView(page, 'main-notices');
  await page.click('#weak-go');
  assert.equal(await page.getAttribute('#tab-settings', 'aria-selected'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'replace-pass');
  assert.deepEqual(found, []);
  assert.deepEqual(page.problems, []);
});
