// Linking a second agent as a device, from the page on both computers, then revoking it.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, checkView, settle} = require('./lib');

let node, account, device, browser;
before(async () => {
  node = await Devnode.start();
  [account, device] = await Promise.all([Agent.start(node.base, 'account'), Agent.start(node.base, 'device')]);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await Promise.all([account?.stop(), device?.stop()]);
  await node?.stop();
});

test('a new computer links from its pairing view and the code typed on the account computer', async () => {
  const set = await account.call('/api/setup', {email: 'hana@example.org', display: 'Hana', passphrase: 'hana passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  const a = await newPage(browser);
  await a.goto(account.url);
  await a.locator('#v-main').waitFor();

  const d = await newPage(browser);
  await d.goto(device.url);
  await d.locator('#v-setup').waitFor();
  await d.click('#to-device');
  await d.fill('#device-email', 'hana@example.org');
  await d.fill('#device-name', 'Work laptop');
  await d.fill('#device-pass', 'laptop passphrase');
  await d.fill('#device-pass2', 'laptop passphrase');
  await d.click('#device-go');
  await settle(d, '#v-pairing', '#device-err');
  assert.equal(await d.textContent('#pair-state'), 'Waiting for your other device…');
  assert.ok(await d.locator('#pair-how-code').isHidden(), 'no code is asked for before there is one');
  const found = await checkView(d, 'pairing');

  // The account computer learns of the request from its poll and answers it; only then does
  // the new computer have a code to show.
  await a.locator('#link-banner').waitFor();
  await a.click('#link-banner-go');  // the banner leads to the request
  assert.equal(await a.getAttribute('#tab-settings', 'aria-selected'), 'true');
  const card = a.locator('#requests .request', {hasText: 'Work laptop'});
  await card.getByRole('button', {name: 'Link'}).click();
  await card.locator('input').waitFor();
  await d.waitForFunction(() => /^\d{3} \d{3}$/.test(document.getElementById('pair-code').textContent));
  const code = await d.textContent('#pair-code');
  assert.ok(await d.locator('#pair-how-code').isVisible());
  found.push(...await checkView(d, 'pairing-code'));
  await card.locator('input').fill('000 000');
  await card.getByRole('button', {name: 'Confirm'}).click();
  await card.locator('.err:not(:empty)').waitFor();  // a wrong code is refused and can be typed again
  assert.equal(await card.locator('.err').textContent(), 'That is not the code the new device shows. Check it and try again. You can try 2 more times.');
  await card.locator('input').fill(code);
  await card.getByRole('button', {name: 'Confirm'}).click();
  await a.locator('#devices-list li', {hasText: 'Work laptop'}).waitFor();

  // The device's poll sees the certificate; what needs the account key is not offered there.
  await d.locator('#v-main').waitFor({timeout: 30000});
  for (const id of ['#tab-links', '#protect-secure', '#secure-opts', '#devices-section', '#replace-section', '#verify-box']) {
    assert.ok(await d.locator(id).isHidden(), id + ' is hidden on a device');
  }
  assert.ok(await d.locator('#me-device').isVisible());
  // The device shows its account's ID (not its own key's) with its own label.
  assert.equal(await d.textContent('#me-addr'), await a.textContent('#me-addr'));
  assert.equal(await d.textContent('#me-device'), 'This computer: Work laptop, a device of this account.');
  // The device's Settings tab opens with its note, not with an empty band and a rule.
  await d.click('#tab-settings');
  assert.deepEqual(await d.evaluate(() => { const cs = getComputedStyle(document.getElementById('device-only')); return [cs.borderTopWidth, cs.marginTop]; }), ['0px', '0px']);
  await d.click('#lock');
  await d.locator('#v-locked').waitFor();
  assert.ok(await d.locator('#device-forgot').isVisible());
  assert.ok(await d.locator('#forgot-line').isHidden());
  found.push(...await checkView(d, 'locked-device'));

  // Revoking asks first.
  const item = a.locator('#devices-list li', {hasText: 'Work laptop'});
  await item.getByRole('button', {name: 'Revoke', exact: true}).click();
  await item.getByRole('button', {name: 'Revoke it'}).click();
  await a.locator('#devices-list li', {hasText: 'revoked'}).waitFor();
  assert.ok(await a.locator('#link-banner').isHidden());

  assert.deepEqual(found, []);
  assert.deepEqual([...a.problems, ...d.problems], []);
});
