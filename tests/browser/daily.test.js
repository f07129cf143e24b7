// Daily use on the page: reading protected mail through the local IMAP proxy, the choice for
// locked times, recent messages, a whole message with files and HTML on Check, and the words
// (account ID, legend of tags, errors, dates). The program's routes are real: the check of a
// whole message, both proxies and the secure replies; where a state would take a mail program to
// reach (entries in the activity list, counters), the test serves it in the shape the program
// gives it.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {Devnode, Agent, launch, newPage, settle, checkView, freePort} = require('./lib');

const EMAIL = 'uma@example.org';
let node, agent, browser;
before(async () => {
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'daily');
  browser = await launch();
  assert.ok((await agent.call('/api/setup', {email: EMAIL, display: 'Uma', passphrase: 'uma passphrase', phrase: ''})).phrase);
  await agent.call('/api/verify/request', {});
  assert.ok((await agent.call('/api/verify/confirm', {code: await node.code(EMAIL)})).verified);
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

const json = (route, body) => route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(body)});
const words = (s) => s.replace(/\s+/g, ' ').trim();

test('automatic protection: reading through Corvane, the locked-time choice, recent messages', async () => {
  const page = await newPage(browser);
  const listen = await freePort(), closed = await freePort();
  const started = [], settings = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/imapproxy/start')) started.push(r.postDataJSON());
    if (r.url().endsWith('/api/proxy/settings')) settings.push(r.postDataJSON());
  });
  // The watcher's saved server fills the empty form.
  await page.route('**/api/watch/status', (r) => json(r, {stats: {running: false}, settings: {host: '127.0.0.1', port: closed, username: EMAIL}, have_password: true}));
  // The outgoing proxy runs, towards a server that is not there (no message is sent here).
  const smtp = await agent.call('/api/proxy/start', {host: '127.0.0.1', port: closed, implicittls: false, listenport: await freePort()});
  assert.equal(smtp.running, true, JSON.stringify(smtp));
  // The activity list with entries of every kind (the proxy's and watcher's tests fill the real one).
  const EVIL = '<img src=x onerror="window.__pwned=1">';
  await page.route('**/api/activity', (r) => json(r, {
    outgoing: [
      {time: '2026-12-29T18:20:00Z', to: ['bob@example.com', 'cy@example.net'], subject: 'Offer ' + EVIL, protection: 'signed', reason: 'cy@example.net has no Corvane key, so it was signed only'},
      {time: '2026-12-29T18:10:00Z', to: ['dee@example.com'], subject: '', protection: 'held', reason: 'Corvane was locked'},
      {time: '2026-12-29T18:00:00Z', to: ['eve@example.com'], subject: 'Hello', protection: 'encrypted', reason: ''}],
    incoming: [{time: '2026-12-29T17:55:00Z', from: 'alice@example.org', subject: 'Invoice', outcome: 'tampered', why: 'the attachment invoice.pdf was changed'}]}));

  await page.goto(agent.url);
  await page.locator('#v-main').waitFor();
  await page.click('#tab-auto');
  await page.locator('#activity-out li').first().waitFor();

  // The outgoing proxy is on: the button says so, and the locked-time choice is offered, off.
  assert.equal(await page.textContent('#proxy-start'), 'Apply changed settings');
  assert.equal(await page.textContent('#proxy-state'), 'Automatic protection is on');
  assert.equal(await page.isChecked('#proxy-locked'), false);
  await page.check('#proxy-locked');
  await page.waitForFunction(() => !document.getElementById('proxy-locked').disabled);
  assert.deepEqual(settings, [{sendunprotectedwhenlocked: true}]);
  assert.equal((await agent.call('/api/proxy/settings')).send_unprotected_when_locked, true);

  // Reading through Corvane: filled from the watcher's server, started for real on a free port.
  assert.equal(await page.inputValue('#imapproxy-host-in'), '127.0.0.1');
  assert.equal(await page.inputValue('#imapproxy-port-in'), String(closed));
  assert.ok(await page.isChecked('#imapproxy-tls'));
  assert.ok(await page.locator('#imapproxy-howto').isHidden());
  // A port for the mail program that is not one is refused before anything is asked.
  await page.fill('#imapproxy-listen', '70000');
  await page.click('#imapproxy-start');
  assert.match(await page.textContent('#imapproxy-err'), /up to 65535/);
  assert.equal(started.length, 0);
  await page.fill('#imapproxy-listen', String(listen));
  await page.click('#imapproxy-start');
  await page.locator('#imapproxy-howto').waitFor();
  assert.deepEqual(started, [{host: '127.0.0.1', port: closed, implicittls: true, listenport: listen}]);
  assert.equal(words(await page.textContent('#imapproxy-words')),
    `In your mail program, set: incoming server 127.0.0.1, port ${listen}, no encryption, your usual user name and password. This connection never leaves your computer.`);
  assert.equal(await page.textContent('#imapproxy-start'), 'Apply changed settings');
  assert.equal((await agent.call('/api/imapproxy/status')).running, true);
  // After some use: the counters by verdict, in the page's words.
  await page.route('**/api/imapproxy/status', async (r) => json(r, {...await (await r.fetch()).json(), connections: 2, opened: 3,
    verdicts: {verified: 2, tampered: 1}, last_error: 'the server closed the connection', last_time: '2026-12-29T18:11:00Z'}));
  await page.locator('#imapproxy-stats div', {hasText: 'ALTERED'}).waitFor({timeout: 8000});
  assert.deepEqual(await page.locator('#imapproxy-stats div').evaluateAll((ds) => ds.map((d) => d.children[0].textContent + ' ' + d.children[1].textContent)),
    ['Connections 2', 'Opened 3', 'Verified 2', 'ALTERED 1']);
  assert.equal(await page.textContent('#imapproxy-last'), 'Last issue: the server closed the connection (29 Dec 2026, ' +
    new Intl.DateTimeFormat('en-GB', {hour: '2-digit', minute: '2-digit', hourCycle: 'h23'}).format(new Date('2026-12-29T18:11:00Z')) + ')');
  await page.unroute('**/api/imapproxy/status');

  // Recent messages, newest first, in plain words; what a message says stays text.
  const out = await page.locator('#activity-out li').allTextContents();
  assert.equal(out.length, 3);
  assert.match(words(out[0]), /^Offer <img src=x onerror="window.__pwned=1">Signed only To bob@example.com, cy@example.net · cy@example.net has no Corvane key, so it was signed only\.29 Dec 2026, \d\d:\d\d$/);
  assert.match(words(out[1]), /^\(no subject\)Held: not sent yet To dee@example.com · Corvane was locked\./);
  assert.match(words(out[2]), /^HelloEncrypted and signed To eve@example.com/);
  assert.match(words(await page.textContent('#activity-in')), /^InvoiceALTERED From alice@example.org · The attachment invoice.pdf was changed\./);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#activity-section img').count(), 0);

  // The legend of tags names every tag the watcher sets.
  const legend = await page.locator('.kws .kw').allTextContents();
  for (const k of ['CVNVerified', 'CVNSigned', 'CVNTampered', 'CVNSuspicious', 'CVNUnsigned', 'CVNNotForYou']) assert.ok(legend.includes(k), k);
  const found = await checkView(page, 'auto-daily');

  // Locked: the view says what happens to outgoing mail, as chosen.
  await page.click('#imapproxy-stop');
  await page.waitForFunction(() => document.getElementById('imapproxy-howto').hidden);
  assert.equal((await agent.call('/api/imapproxy/status')).running, false);
  await page.click('#lock');
  await page.locator('#v-locked').waitFor();
  await page.locator('#locked-mail').waitFor();
  assert.match(await page.textContent('#locked-mail'), /goes out unprotected, as you chose/);
  assert.equal((await agent.call('/api/proxy/settings', {sendunprotectedwhenlocked: false})).send_unprotected_when_locked, false);
  await page.fill('#unlock-pass', 'not it');
  await page.click('#unlock-go');
  await page.locator('#unlock-err:not(:empty)').waitFor();
  assert.equal(await page.textContent('#unlock-err'), 'That passphrase is not right. Type it again; capital letters count.');
  await page.reload();  // a new look at the locked view
  await page.locator('#v-locked').waitFor();
  await page.waitForFunction(() => /waits while Corvane is locked/.test(document.getElementById('locked-mail').textContent));
  found.push(...await checkView(page, 'locked-mail'));
  await page.fill('#unlock-pass', 'uma passphrase');
  await page.click('#unlock-go');
  await page.locator('#v-main').waitFor();
  assert.deepEqual(found, []);
  assert.deepEqual(page.problems, []);
});

test('check: a whole message pasted alone, its files as downloads, its HTML as text; the account ID', async () => {
  const context = await browser.newContext({acceptDownloads: true, viewport: {width: 1280, height: 900}});
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: agent.base});
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  const asked = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/check')) asked.push(r.postDataJSON()); if (/:9\//.test(r.url())) asked.push('remote ' + r.url()); });
  await page.goto(await agent.openURL());
  await page.locator('#v-main').waitFor();

  // The account ID: short, whole in the copy.
  const status = await agent.call('/api/status');
  const id = status.address;
  assert.equal(await page.textContent('#me-addr-short'), id.slice(0, 8) + '…' + id.slice(-8));
  await page.click('#me-addr-copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), id);

  // A signed message as the mail program has it, pasted whole with From and Subject left empty.
  const signed = await agent.call('/api/protect', {to: EMAIL, subject: 'Minutes', body: 'The minutes are below.', encrypt: false, confirmed: true});
  assert.ok(signed.body, JSON.stringify(signed));
  const whole = `From: Uma <${EMAIL}>\nTo: ${EMAIL}\nSubject: Minutes\nDate: Tue, 29 Dec 2026 18:00:00 +0000\n\n${signed.body}`;
  assert.match(words(await page.textContent('#check-whole')), /leave From and Subject empty/);
  await page.fill('#check-body', whole);
  await page.click('#check-go');
  await settle(page, '#verdict', '#check-err');
  assert.equal(await page.getAttribute('#verdict', 'class'), 'verdict good', await page.textContent('#verdict'));
  assert.equal(asked[0].raw, whole);
  assert.equal(asked[0].with_files, true);
  assert.equal(await page.locator('#verdict-subject').count(), 0, 'the subject was read from the message');

  // The same text with its subject left empty is said to be unchecked there.
  await page.fill('#check-from', EMAIL);
  await page.fill('#check-body', signed.body);
  await page.click('#check-go');
  await settle(page, '#verdict', '#check-err');
  assert.equal(asked[1].raw, undefined);
  assert.equal(await page.textContent('#verdict-subject'), 'The subject was left empty, so it was not checked.');

  // A whole message with a file and an HTML rendering: the file is a download under a cleaned
  // name, the HTML is text and loads nothing.
  const pdf = Buffer.from('%PDF-1.4 amount 1,250');
  const html = '<p>Pay <b>now</b></p><img src="http://127.0.0.1:9/track.png"><script>window.__pwned=1</script><form action="http://127.0.0.1:9/"><input name=p></form>';
  const raw = ['From: Al <al@example.net>', `To: ${EMAIL}`, 'Subject: Invoice', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="b1"', '',
    '--b1', 'Content-Type: multipart/alternative; boundary="b2"', '', '--b2', 'Content-Type: text/plain; charset=utf-8', '', 'Pay the invoice attached.',
    '--b2', 'Content-Type: text/html; charset=utf-8', '', html, '--b2--',
    '--b1', 'Content-Type: application/pdf; name="invoice.pdf"', 'Content-Disposition: attachment; filename="../../invoice.pdf"',
    'Content-Transfer-Encoding: base64', '', pdf.toString('base64'), '--b1--', ''].join('\r\n');
  await page.fill('#check-from', '');
  await page.fill('#check-body', raw);
  await page.click('#check-go');
  await page.locator('#check-files li').first().waitFor();
  assert.equal(asked.at(-1).raw.replace(/\r\n/g, '\n'), raw.replace(/\r\n/g, '\n'));
  assert.deepEqual(await page.locator('#check-files .fname').evaluateAll((ns) => ns.map((n) => n.firstChild.textContent)), ['invoice.pdf']);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#check-files button')]);
  assert.equal(dl.suggestedFilename(), 'invoice.pdf');
  assert.deepEqual(fs.readFileSync(await dl.path()), pdf);
  await page.click('#check-html summary');
  assert.equal((await page.textContent('#check-html-source')).trim(), html);
  assert.equal(await page.locator('#check-out img, #check-out script, #check-out form, #check-out iframe').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.emulateMedia({colorScheme: 'dark'});
  assert.deepEqual(await checkView(page, 'check-files'), []);
  assert.ok(!asked.some((a) => typeof a === 'string'), 'nothing was loaded from elsewhere: ' + asked.filter((a) => typeof a === 'string'));
  assert.deepEqual(page.problems, []);
  await context.close();
});

// JSON to the development node over HTTPS (its certificate is its own).
function nodePost(p, body) {
  return new Promise((resolve, reject) => {
    const req = require('node:https').request(new URL(p, node.base), {method: 'POST', rejectUnauthorized: false,
      headers: {'Content-Type': 'application/json'}}, (res) => {
      let s = '';
      res.on('data', (d) => { s += d; });
      res.on('end', () => { try { resolve(JSON.parse(s)); } catch (e) { reject(new Error(s)); } });
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

test('secure links: a reply is read on the page, with its files and its verdict', async () => {
  const sent = await agent.call('/api/secure/send', {to: ['dave@example.com'], subject: 'Quarterly figures', body: 'The figures, as promised.', attachments: []});
  assert.ok(sent.sent && sent.sent.id, JSON.stringify(sent));
  const signedPdf = Buffer.from('%PDF-1.4 signed');
  const written = await nodePost('/dev/secure/reply', {thread: sent.sent.id, from: 'dave@example.com', text: 'Thanks, the signed copy is attached.',
    files: [{name: 'signed.pdf', type: 'application/pdf', data: signedPdf.toString('base64')}]});
  assert.equal(typeof written.id, 'string', JSON.stringify(written));

  const context = await browser.newContext({acceptDownloads: true, viewport: {width: 1280, height: 900}});
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  await page.goto(await agent.openURL());
  await page.locator('#v-main').waitFor();
  await page.click('#tab-links');
  const item = page.locator('#links-list li', {hasText: 'Quarterly figures'});
  await item.waitFor();
  assert.match(await item.textContent(), /· 1 reply/);
  await item.getByRole('button', {name: 'Read the reply'}).click();
  await item.locator('.reply .verdict').waitFor();
  assert.equal(await item.locator('.reply .verdict').getAttribute('class'), 'verdict good');
  assert.equal(await item.locator('.reply .verdict h3').textContent(), 'Secure reply from dave@example.com');
  assert.match(await item.locator('.reply .verdict .detail').textContent(), /in answer to your message “Quarterly figures”/);
  assert.match(await item.locator('.reply .verdict').textContent(), /It carries 1 file, checked with the reply: “signed.pdf”\./);
  assert.equal(await item.locator('.reply-text').textContent(), 'Thanks, the signed copy is attached.');
  // The network's words are explained where the verdict uses them.
  await item.locator('.reply .terms summary').click();
  // (the anchored signal, naming the Kelvora network, shows once the network has settled the reply)
  const anchored = /Kelvora network/.test(await item.locator('.reply .verdict ul').textContent());
  assert.deepEqual(await item.locator('.reply .terms dt').allTextContents(), [...(anchored ? ['Kelvora network'] : []), 'Validators', 'Gateway']);
  assert.match(await item.locator('.reply > p').first().textContent(), /^From dave@example.com · \d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d$/);
  const [dl] = await Promise.all([page.waitForEvent('download'), item.getByRole('button', {name: 'Download signed.pdf'}).click()]);
  assert.equal(dl.suggestedFilename(), 'signed.pdf');
  assert.deepEqual(fs.readFileSync(await dl.path()), signedPdf);
  assert.deepEqual(await checkView(page, 'links-reply'), []);
  // Pressed again, the reply folds away.
  await item.getByRole('button', {name: 'Read the reply'}).click();
  assert.ok(await item.locator('.replies').isHidden());
  // A link that is not this account's is refused with a sentence.
  const other = await agent.call('/api/secure/replies', {id: 'f'.repeat(64)});
  assert.match(other.error, /no longer holds this secure link/);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test('an alert that names its fix, unlocking automatically, a verdict that could not be checked', async () => {
  const page = await newPage(browser);
  const posted = [];
  page.on('request', (r) => { if (r.method() === 'POST') posted.push(new URL(r.url()).pathname); });
  // A new key the network does not hold yet: the program names the route that publishes it.
  let statusCalls = 0;
  // (an answer that is not the status, such as a refusal before the session, passes unchanged)
  const withAlerts = (alerts) => async (r) => {
    const res = await r.fetch();
    if (!res.ok()) return r.fulfill({response: res});
    statusCalls++;
    return json(r, {...await res.json(), alerts});
  };
  await page.route('**/api/status', withAlerts([{kind: 'unpublished', since: '2026-12-29T18:00:00Z',
    detail: 'Your new key is not published yet. Mail you sign now cannot be checked by others.', action: '/api/identity/republish'}]));
  await page.goto(await agent.openURL());
  await page.locator('#alerts-box').waitFor();
  const fix = page.locator('#alerts-list button');
  assert.equal(await fix.count(), 1);
  assert.equal(await fix.textContent(), 'Publish my key now');
  assert.equal(await page.textContent('#alerts-title'), 'Your key is not published yet');
  // The alert's own button replaces the general one and its hint.
  assert.ok(await page.locator('#republish-box').isHidden());
  assert.ok(await page.locator('#alerts-hint').isHidden());
  const found = await checkView(page, 'alert-unpublished');
  const before = statusCalls;
  await fix.click();
  await page.waitForFunction(() => !document.querySelector('#alerts-list button')?.disabled);
  assert.ok(posted.includes('/api/identity/republish'), posted.join(' '));
  assert.ok(statusCalls > before, 'the status is asked again after the fix');
  assert.equal(await page.textContent('#republish-err'), '');
  // An alert with a route the page does not know gets no button of its own.
  await page.unroute('**/api/status');
  await page.route('**/api/status', withAlerts([{kind: 'key', detail: 'Your key on the network changed.', action: '/api/quit'}]));
  await page.reload();
  await page.locator('#alerts-box').waitFor();
  assert.equal(await page.locator('#alerts-list button').count(), 0);
  assert.ok(await page.locator('#republish-box').isVisible());
  await page.unroute('**/api/status');

  // There is no Secret Service here: the option is not offered at all.
  assert.deepEqual(await agent.call('/api/autounlock'), {available: false, enabled: false});
  await page.reload();
  await page.locator('#v-main').waitFor();
  const asked = page.waitForResponse('**/api/autounlock');
  await page.click('#tab-settings');
  await asked;
  assert.ok(await page.locator('#autounlock-box').isHidden());
  // With a keyring it is offered, off; ticking it asks for the passphrase before anything is kept.
  await page.route('**/api/autounlock', (r) => json(r, {available: true, enabled: false}));
  await page.click('#tab-check');
  await page.click('#tab-settings');
  await page.locator('#autounlock-box').waitFor();
  assert.equal(await page.isChecked('#autounlock'), false);
  assert.ok(await page.locator('#autounlock-form').isHidden());
  await page.check('#autounlock');
  await page.locator('#autounlock-form').waitFor();
  await page.click('#autounlock-go');
  assert.equal(await page.textContent('#autounlock-err'), 'Enter your passphrase.');
  assert.ok(!posted.includes('/api/autounlock/set'));
  // The real program refuses without a keyring, in a sentence.
  await page.fill('#autounlock-pass', 'uma passphrase');
  await page.click('#autounlock-go');
  await page.locator('#autounlock-err:not(:empty)').waitFor();
  assert.notEqual(await page.textContent('#autounlock-err'), 'Enter your passphrase.');
  found.push(...await checkView(page, 'settings-autounlock'));
  await page.unroute('**/api/autounlock');

  // A message the network could not be asked about is a caution, like the others of its risk.
  await page.route('**/api/check', (r) => json(r, {verdict: {outcome: 'could_not_check', risk: 'caution',
    headline: 'Could not check this message', detail: 'The Kelvora network could not be reached.',
    signals: [{kind: 'network', detail: 'The network did not answer.'}, {kind: 'seen', detail: 'You had mail from this sender before.'}]}}));
  await page.click('#tab-check');
  await page.fill('#check-from', 'vic@example.org');
  await page.fill('#check-body', 'Hello');
  await page.click('#check-go');
  await page.locator('#verdict').waitFor();
  assert.equal(await page.getAttribute('#verdict', 'class'), 'verdict caution');
  assert.equal(await page.textContent('#verdict .risk-word'), 'Caution');
  assert.deepEqual(await page.locator('#verdict-signals li').allTextContents(), ['The network did not answer.', 'You had mail from this sender before.']);
  await page.unroute('**/api/check');
  assert.deepEqual(found, []);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
