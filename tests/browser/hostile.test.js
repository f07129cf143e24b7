// Markup and script in what the page shows (verdicts, subjects, names, file names, errors) stay
// text: nothing runs and no element is made from them.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, settle} = require('./lib');

const EVIL = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1"><script>window.__pwned=99</script>';
let node, agent, browser;
before(async () => {
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'hostile');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

// Nothing ran, the only image is the mark and the only script the page's own.
async function assertInert(page, where) {
  const [pwned, imgs, scripts] = await page.evaluate(() => [window.__pwned, document.images.length, document.scripts.length]);
  assert.deepEqual({pwned, imgs, scripts}, {pwned: undefined, imgs: 1, scripts: 1}, where);
}

test('hostile texts from the program are shown as text', async () => {
  const set = await agent.call('/api/setup', {email: 'dana@example.org', display: EVIL, passphrase: 'dana passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  const page = await newPage(browser);
  await page.goto(await agent.openURL());
  await page.locator('#v-main').waitFor();

  // Through the real program: a sender and subject full of markup, then the domains it saw.
  await page.fill('#check-from', 'mallory@evil.example');
  await page.fill('#check-subject', EVIL);
  await page.fill('#check-body', EVIL + '\n\n--\ncorvane-signature:v1:' + '0'.repeat(64));
  await page.click('#check-go');
  await settle(page, '#verdict', '#check-err');
  await assertInert(page, 'a real verdict');

  // Answers of every other shape, each field holding markup.
  const answers = {
    '/api/check': {verdict: {risk: 'danger', headline: EVIL, detail: EVIL, signals: [{detail: EVIL}],
      organisation: {legal_name: EVIL, domain: EVIL, country: EVIL}}, decrypted: EVIL},
    '/api/secure/send': {notice: EVIL},
    '/api/secure/list': {sent: [{id: EVIL, to: [EVIL], created: '2026-12-20T10:00:00.123456789+01:00',
      expires: '2027-01-19T10:00:00.5+01:00', subject: EVIL, state: 'waiting', replies: 2}]},
    '/api/devices': {devices: [{name: EVIL, ed_pub: 'ab'.repeat(32), revoked: false}]},
    '/api/link/requests': {requests: [{id: 'r1', name: EVIL, answered: true, elsewhere: false}]},
    '/api/familiar': {sightings: [{domain: EVIL, count: 3, familiar: true}]},
    '/api/discover': {found: true, settings: {provider: EVIL, smtp_host: EVIL, smtp_port: 587, implicit_tls: false,
      imap_host: EVIL, source: EVIL, app_password_note: EVIL}},
    '/api/proxy/status': {running: true, listen: EVIL, sent: 1, signed: 1, encrypted: 0, secure: 0, passed_raw: 0, last_error: EVIL},
    '/api/watch/status': {stats: {running: false, checked: 0, last_error: EVIL}, settings: {host: EVIL, port: 993, username: EVIL}},
    '/api/verify/confirm': {error: EVIL},
    '/api/link/confirm': {error: EVIL, retry: true},
  };
  await page.route('**/api/**', async (route) => {
    const p = new URL(route.request().url()).pathname;
    if (answers[p]) await route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(answers[p])});
    else await route.continue();
  });

  await page.click('#check-go');
  await page.locator('#verdict.danger').waitFor();
  assert.equal(await page.textContent('#verdict-headline'), EVIL);
  assert.equal(await page.textContent('#check-decrypted'), EVIL);

  await page.click('#tab-protect');
  await page.setInputFiles('#protect-files', [{name: EVIL + '.txt', mimeType: 'text/plain', buffer: Buffer.from('hi')}]);
  assert.match(await page.textContent('#files-note'), /<img src=x/);
  await page.fill('#protect-to', 'erin@example.com');
  await page.click('#protect-secure');
  await settle(page, '#protect-out', '#protect-err');
  assert.equal(await page.textContent('#protect-result'), EVIL);

  await page.click('#tab-links');
  await page.locator('#links-list li').waitFor();
  assert.match(await page.textContent('#links-list'), /<script>window.__pwned=99<\/script>/);

  await page.click('#tab-auto');
  await page.locator('#proxy-howto').waitFor();
  await page.click('#discover-go');
  await page.locator('#discover-found:not(:empty)').waitFor();
  assert.equal(await page.inputValue('#proxy-host-in'), EVIL);
  assert.equal(await page.textContent('#discover-warn'), EVIL);

  await page.click('#tab-settings');
  await page.locator('#devices-list li').waitFor();
  await page.locator('#requests .request').waitFor();
  await page.fill('#requests input', '123 456');
  await page.click('#requests button[type=submit]');
  await page.locator('#requests .err:not(:empty)').waitFor();
  assert.equal(await page.textContent('#requests .err'), EVIL);
  assert.match(await page.textContent('#familiar-list'), /<img src=x/);

  await page.click('#tab-check');
  await page.click('#verify-send');
  await page.fill('#verify-code', '123456');
  await page.click('#verify-go');
  await page.locator('#verify-err:not(:empty)').waitFor();
  assert.equal(await page.textContent('#verify-err'), EVIL);

  // Alerts about the published key come with the status.
  await page.route('**/api/status', async (route) => {
    const real = await (await route.fetch()).json();
    await route.fulfill({status: 200, contentType: 'application/json',
      body: JSON.stringify({...real, alerts: [{kind: 'key', since: '2026-12-20T08:00:00Z', detail: EVIL}]})});
  });
  await page.route('**/api/identity/republish', (route) => route.fulfill({status: 200, contentType: 'application/json',
    body: JSON.stringify({ok: true, verify_error: EVIL})}));
  await page.click('#lock');
  await page.fill('#unlock-pass', 'dana passphrase');
  await page.click('#unlock-go');
  await page.locator('#alerts-box').waitFor();
  assert.match(await page.textContent('#alerts-list'), /<img src=x/);
  await page.click('#republish');
  await page.locator('#republish-err:not(:empty)').waitFor();
  assert.match(await page.textContent('#republish-err'), /<script>/);

  await assertInert(page, 'every routed answer');
  assert.deepEqual(page.problems, []);
});
