// Every view and tab in the light and dark themes at 1280, 375 and 360 pixels: axe-core finds nothing
// serious or critical, keyboard use works, and a screenshot of each is kept for a person to look at
// (build/browser-screenshots).
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, checkView, settle, answered} = require('./lib');

let node, agent, browser;
before(async () => {
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'views');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

test('every view in both themes and widths', async () => {
  const page = await newPage(browser);
  const found = [];

  // Loading: hold the first status answer back while it is looked at.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/status', async (route) => { await held; await route.continue(); });
  await page.goto(agent.url);
  await page.locator('#v-loading').waitFor();
  found.push(...await checkView(page, 'loading'));
  release();
  await page.locator('#v-setup').waitFor();
  await page.unroute('**/api/status');
  await page.check('#setup-have');
  found.push(...await checkView(page, 'setup'));
  await page.uncheck('#setup-have');
  await page.click('#to-device');
  found.push(...await checkView(page, 'device-setup'));
  await page.click('#device-back');

  // Keyboard only: Tab reaches the fields in order and Enter presses the form's button.
  await page.focus('#setup-email');
  await page.keyboard.type('carol@example.org');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Carol Example');
  await page.keyboard.press('Tab');
  await page.keyboard.type('carol passphrase');
  await page.keyboard.press('Tab');
  await page.keyboard.type('carol passphrase');
  await page.keyboard.press('Enter');
  await settle(page, '#v-seed', '#setup-err');
  found.push(...await checkView(page, 'seed'));
  await page.check('#seed-done');
  await page.click('#seed-go');
  await page.locator('#v-main').waitFor();

  // A verdict and a protected text on screen make the tabs worth looking at.
  await page.click('#verify-send');
  await page.locator('#verify-code-box').waitFor();
  assert.match(await page.getAttribute('#verify-send', 'class'), /\bsecond\b/, 'once the code is sent, Confirm is the main button');
  await page.fill('#verify-code', await node.code('carol@example.org'));
  await page.click('#verify-go');
  await page.locator('#me-badge.good').waitFor();
  // The shortened Account ID and its Copy button keep to one line inside the card on a phone.
  for (const width of [360, 375]) {
    await page.setViewportSize({width, height: 900});
    const [id, copy, card] = await Promise.all(['#me-addr-short', '#me-addr-copy', '.card.who']
      .map((s) => page.locator(s).boundingBox()));
    const middle = (b) => b.y + b.height / 2;
    assert.ok(Math.abs(middle(id) - middle(copy)) < 6, `at ${width} px Copy is not on the Account ID's line`);
    assert.ok(copy.x + copy.width <= card.x + card.width, `at ${width} px Copy sticks out of its card`);
  }
  await page.setViewportSize({width: 1280, height: 900});
  await page.click('#tab-protect');
  await page.fill('#protect-to', 'carol@example.org');
  await page.fill('#protect-subject', 'Notes for myself');
  await page.fill('#protect-body', 'Remember: the meeting moved to Thursday, 10:00.');
  await page.click('#protect-encrypt');
  await settle(page, '#protect-out', '#protect-err');
  const sealed = await page.textContent('#protect-result');
  found.push(...await checkView(page, 'main-protect'));

  // Arrow keys move between the tabs.
  await page.focus('#tab-protect');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.getAttribute('#tab-check', 'aria-selected'), 'true');
  assert.ok(await page.locator('#p-check').isVisible());
  await page.fill('#check-from', 'carol@example.org');
  await page.fill('#check-subject', 'Notes for myself');
  await page.fill('#check-body', sealed);
  await page.click('#check-go');
  await settle(page, '#verdict', '#check-err');
  found.push(...await checkView(page, 'main-check'));
  // The same text changed on the way: the danger colour.
  await page.fill('#check-body', sealed.replace('intended recipient', 'intended recipient, and anyone'));
  await page.click('#check-go');
  await page.locator('#verdict.danger').waitFor();
  found.push(...await checkView(page, 'main-check-danger'));
  // A sent secure link, with the withdrawal question open.
  await page.click('#tab-protect');
  await page.fill('#protect-to', 'dave@example.com');
  await page.setInputFiles('#protect-files', [{name: 'minutes.txt', mimeType: 'text/plain', buffer: Buffer.from('minutes')}]);
  await page.click('#protect-secure');
  await settle(page, '#protect-out', '#protect-err');
  await page.click('#tab-links');
  await page.locator('#links-list li').waitFor();
  await page.click('#links-list button:text-is("Withdraw")');
  found.push(...await checkView(page, 'main-links'));
  // Each tab's first answers, drawn, before it is looked at.
  for (const [tab, paths] of [['auto', ['/api/autostart', '/api/proxy/status', '/api/watch/status']],
    ['settings', ['/api/familiar', '/api/devices']]]) {
    await answered(page, paths, () => page.click('#tab-' + tab));
    found.push(...await checkView(page, 'main-' + tab));
  }

  await page.click('#lock');
  await page.locator('#v-locked').waitFor();
  found.push(...await checkView(page, 'locked'));
  await page.click('#forgot');
  found.push(...await checkView(page, 'locked-restore'));

  await agent.child.stop();
  await page.click('#unlock-go');
  await page.locator('#v-gone').waitFor();
  found.push(...await checkView(page, 'gone'));

  assert.deepEqual(found, []);
  assert.deepEqual(page.problems, []);
});
