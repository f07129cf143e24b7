// What a person sees while the program works and right after: a busy button, no stale verdict
// beside a new message, a result scrolled into view on a phone, and sentences that end properly.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, settle} = require('./lib');

let node, agent, other, browser, page;
before(async () => {
  node = await Devnode.start();
  [agent, other] = await Promise.all([Agent.start(node.base, 'feedback'), Agent.start(node.base, 'feedback-other')]);
  // A correspondent whose key is published but whose mailbox is not confirmed.
  const theirs = await other.call('/api/setup', {email: 'lee@example.net', display: 'Lee', passphrase: 'lee passphrase', phrase: ''});
  assert.ok(theirs.phrase, JSON.stringify(theirs));
  browser = await launch();
  const set = await agent.call('/api/setup', {email: 'ida@example.org', display: 'Ida', passphrase: 'ida passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  page = await newPage(browser, {viewport: {width: 360, height: 740}});
  await page.goto(agent.url);
  await page.locator('#v-main').waitFor();
});
after(async () => {
  await browser?.close();
  await Promise.all([agent?.stop(), other?.stop()]);
  await node?.stop();
});

test('a check in progress: the button is busy, the earlier verdict is gone, the new one is scrolled to', async () => {
  const check = async (from) => {
    await page.fill('#check-from', from);
    await page.fill('#check-subject', 'Lunch');
    await page.fill('#check-body', 'See you at noon.');
    await page.click('#check-go');
  };
  await check('jon@corp.example');
  await settle(page, '#verdict', '#check-err');
  const inView = () => page.evaluate(() => {
    const r = document.getElementById('verdict').getBoundingClientRect();
    return r.top >= 0 && r.top < window.innerHeight;
  });
  assert.ok(await inView(), 'the verdict is on screen at 360 pixels');

  // The next answer is held back while the page is looked at.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/check', async (route) => { await held; await route.continue(); });
  await page.evaluate(() => window.scrollTo(0, 0));
  await check('kay@other.example');
  await page.locator('#check-go[aria-busy=true]').waitFor();
  assert.ok(await page.locator('#check-go').isDisabled());
  const spinner = await page.evaluate(() => getComputedStyle(document.getElementById('check-go'), '::after').animationName);
  assert.equal(spinner, 'spin');
  assert.equal(await page.locator('#verdict').count(), 0, 'no verdict of the earlier message stands beside the new one');
  release();
  await settle(page, '#verdict', '#check-err');
  await page.unroute('**/api/check');
  assert.equal(await page.getAttribute('#check-go', 'aria-busy'), null);
  assert.ok(await inView());
  assert.deepEqual(page.problems, []);
});

test('no settings found: the reason ends as a sentence before the advice', async () => {
  await page.click('#tab-auto');
  // Answered here: finding real settings would ask servers outside this machine.
  await page.route('**/api/discover', (route) => route.fulfill({contentType: 'application/json',
    body: JSON.stringify({found: false, reason: 'could not work out the settings for example.org automatically'})}));
  await page.click('#discover-go');
  await page.locator('#discover-found:not(:empty)').waitFor();
  assert.equal(await page.textContent('#discover-found'),
    'No settings found: could not work out the settings for example.org automatically. Ask your mail provider for its outgoing server.');
  await page.unroute('**/api/discover');
  assert.deepEqual(page.problems, []);
});

test('the answer to a warning about one recipient does not carry over to another', async () => {
  await page.click('#tab-protect');
  await page.fill('#protect-to', 'lee@example.net');
  await page.fill('#protect-body', 'Draft attached.');
  await page.click('#protect-encrypt');
  await page.locator('#protect-anyway-box:not([hidden])').waitFor();
  assert.match(await page.getAttribute('#protect-err', 'class'), /\bas-warn\b/);
  await page.fill('#protect-to', 'someone-else@example.net');
  assert.ok(await page.locator('#protect-anyway-box').isHidden(), 'Encrypt anyway is withdrawn once the recipient changes');
  assert.equal(await page.textContent('#protect-err'), '');
  assert.deepEqual(page.problems, []);
});
