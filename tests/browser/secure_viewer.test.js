// The secure viewer of the development node, end to end with real parts only: Postfix and
// Dovecot with mailboxes for alice@, carol@ and dave@, the development node mailing through
// Postfix, Alice's agent with her outgoing proxy and her IMAP watcher, and Chromium as Carol.
// Alice sends a secure link from her mail program; Carol opens it from her mailbox, confirms
// her address with the mailed code, reads the message and its PDF, and replies with a file;
// the reply comes back to Alice's INBOX and her watcher confirms it.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {execFile} = require('node:child_process');
const {Devnode, Agent, launch, axeFindings, freePort, SHOTS} = require('./lib');
const {MailPeers} = require('./mail_peers');

const ALICE = 'alice@example.test', CAROL = 'carol@example.test', DAVE = 'dave@example.test';
const PASSWORDS = [[ALICE, 'alice-pw'], [CAROL, 'carol-pw'], [DAVE, 'dave-pw']];
const SHOT_DIR = process.env.CORVANE_VIEWER_SHOTS || path.join(SHOTS, 'viewer');
const PDF = Buffer.concat([Buffer.from('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n', 'latin1'), Buffer.alloc(3000, 7), Buffer.from('\n%%EOF\n')]);
const CODE_SUBJECT = 'Your code to read a secure message';

let peers, node, agent, browser, context;
const requests = [];  // every request any viewer page made: the fragment must be in none
const keys = [];      // the link keys seen, in the forms they could leak in

before(async () => {
  peers = await MailPeers.start(PASSWORDS);
  node = await Devnode.start(['--smtp', '127.0.0.1:' + peers.plainPort]);
  agent = await Agent.start(node.base, 'viewer', {SSL_CERT_FILE: peers.certFile});
  const set = await agent.call('/api/setup', {email: ALICE, display: 'Alice Ames', passphrase: 'alice vault pass', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  await agent.call('/api/verify/request', {});
  assert.ok((await agent.call('/api/verify/confirm', {code: await node.code(ALICE)})).verified);
  const watch = await agent.call('/api/watch/start', {host: '127.0.0.1', port: peers.imapsPort, username: ALICE, password: 'alice-pw'});
  assert.ok(!watch.error, JSON.stringify(watch));
  browser = await launch();
  context = await browser.newContext({ignoreHTTPSErrors: true, acceptDownloads: true, viewport: {width: 1280, height: 900}});
  await context.addInitScript(() => document.addEventListener('securitypolicyviolation',
    (e) => console.error('policy refused ' + e.effectiveDirective + ' ' + e.blockedURI)));
  context.on('request', async (r) => {
    const entry = {url: r.url(), headers: r.headers(), body: r.postData() || ''};
    requests.push(entry);
    try { entry.headers = await r.allHeaders(); } catch (e) { /* the page went away */ }
  });
});

after(async () => {
  await context?.close();
  await browser?.close();
  await agent?.stop();
  await node?.stop();
  await peers?.stop();
});

async function newPage() {
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push('page error: ' + e.message));
  // A refused request (a wrong code answered 4xx) is logged by the browser itself: not a fault.
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) page.problems.push('console: ' + m.text()); });
  page.on('dialog', (d) => { page.problems.push('dialog: ' + d.message()); d.dismiss(); });
  page.setDefaultTimeout(30000);
  return page;
}

// The viewer's link from a text, with its origin replaced by this test's node.
function linkIn(text) {
  const m = /https?:\/\/[^\s/]+(\/\S*\/m\/[0-9a-f]{64}#[A-Za-z0-9_-]{43})(?=\s|$)/.exec(text);
  assert.ok(m, 'no link in ' + text);
  const link = new URL(m[1], node.base).href;
  const key = Buffer.from(link.split('#')[1], 'base64url');
  keys.push(link.split('#')[1], key.toString('base64'), key.toString('base64').replace(/=+$/, ''), key.toString('hex'));
  return link;
}

function bodyOf(raw) { return raw.slice(raw.indexOf('\r\n\r\n') + 4).replace(/\r\n/g, '\n'); }
function subjectOf(raw) { return (/^Subject: (.*)$/mi.exec(raw) || [])[1] || ''; }
function codesFor(msgs) { return msgs.filter((m) => subjectOf(m.raw) === CODE_SUBJECT).map((m) => /\b(\d{6})\b/.exec(bodyOf(m.raw))[1]); }

// Waits for the next code mailed to `user` (one more than `seen`); returns [code, all codes].
async function nextCode(user, seen) {
  const msgs = await peers.waitFor(user, (ms) => codesFor(ms).length > seen);
  const codes = codesFor(msgs);
  return [codes[codes.length - 1], codes];
}

function visible(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('[data-view]')).filter((s) => !s.hidden).map((s) => s.dataset.view).join(','));
}
async function view(page, name) {
  await page.locator(`[data-view="${name}"]:not([hidden])`).waitFor();
  assert.equal(await visible(page), name);
}

// axe-core in both themes at a phone's and a desk's width, with a screenshot of each.
const found = [];
async function shoot(page, name) {
  fs.mkdirSync(SHOT_DIR, {recursive: true});
  for (const [scheme, width] of [['light', 1280], ['dark', 1280], ['light', 360], ['dark', 360]]) {
    await page.emulateMedia({colorScheme: scheme});
    await page.setViewportSize({width, height: 860});
    for (const f of await axeFindings(page)) found.push(`${name} ${scheme} ${width}: ${f}`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.ok(!wide, `${name} scrolls sideways at ${width}px`);
    await page.screenshot({path: path.join(SHOT_DIR, `${name}-${scheme}-${width}.png`), fullPage: true});
  }
  await page.emulateMedia({colorScheme: 'light'});
  await page.setViewportSize({width: 1280, height: 900});
}

// Sends a message through Alice's proxy as her mail program would, with a PDF attached.
async function sendThroughProxy(listen, subject, text) {
  const raw = [
    `From: Alice Ames <${ALICE}>`, `To: Carol <${CAROL}>`, `Subject: ${subject}`,
    'Message-ID: <q3@example.test>', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="b1"', '',
    '--b1', 'Content-Type: text/plain; charset=utf-8', '', text, '',
    '--b1', 'Content-Type: application/pdf; name="q3.pdf"', 'Content-Disposition: attachment; filename="q3.pdf"',
    'Content-Transfer-Encoding: base64', '', PDF.toString('base64').replace(/.{76}/g, '$&\r\n'), '--b1--', ''].join('\r\n');
  const script = `
import smtplib, sys
c = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=60)
c.login(sys.argv[2], sys.argv[3])
c.sendmail(sys.argv[2], [sys.argv[4]], sys.stdin.buffer.read())
c.quit()
`;
  await new Promise((resolve, reject) => {
    const p = execFile('/usr/bin/python3', ['-c', script, String(listen), ALICE, 'alice-pw', CAROL], {timeout: 90000},
      (err, out, errOut) => (err ? reject(new Error(errOut + out)) : resolve()));
    p.stdin.end(raw);
  });
}

async function startProxy() {
  for (let attempt = 0; attempt < 5; attempt++) {
    const listen = await freePort();
    const r = await agent.call('/api/proxy/start', {host: '127.0.0.1', port: peers.submissionPort, implicittls: false, listenport: listen});
    if (!r.error) return listen;
    if (!/could not start/.test(r.error)) throw new Error(r.error);
  }
  throw new Error('the proxy did not start');
}

test('Carol opens a secure link from her mailbox, reads it with its PDF, replies with a file', async () => {
  const listen = await startProxy();
  await sendThroughProxy(listen, '[secure] Quarterly figures', 'Hello Carol,\n\nthe figures are attached.\n\nAlice');
  const notice = (await peers.waitFor(CAROL, (ms) => ms.some((m) => /\/m\/[0-9a-f]{64}#/.test(m.raw))))
    .find((m) => /\/m\/[0-9a-f]{64}#/.test(m.raw));
  assert.equal(subjectOf(notice.raw), 'Quarterly figures');
  assert.ok(!notice.raw.includes('figures are attached'), 'the text itself is not in the mail');
  const link = linkIn(bodyOf(notice.raw));

  const page = await newPage();
  const answers = [];
  page.on('response', async (r) => { if (r.url().endsWith('/api/code')) answers.push({status: r.status(), body: await r.text()}); });
  const res = await page.goto(link);
  const headers = res.headers();
  assert.match(headers['content-security-policy'], /script-src 'self'; style-src 'self'/);
  assert.equal(headers['referrer-policy'], 'no-referrer');
  assert.equal(headers['x-content-type-options'], 'nosniff');
  await view(page, 'email');
  assert.match(await page.textContent('#v-email h1'), /^alice@example\.test sent you a message that only you can read$/);
  await shoot(page, 'email');

  // Dave is not a recipient: the page and the node answer him just as they answer Carol.
  await page.fill('#email-in', DAVE);
  await page.click('#email-go');
  await view(page, 'code');
  assert.match(await page.textContent('#v-code .lead'), /dave@example\.test/);
  await page.click('#code-other');
  await view(page, 'email');
  await page.fill('#email-in', ' Carol@Example.test ');
  await page.press('#email-in', 'Enter');
  await view(page, 'code');
  await shoot(page, 'code');
  const [code] = await nextCode(CAROL, 0);
  assert.equal(answers.length, 2);
  assert.deepEqual(answers[0], answers[1], 'a recipient and a stranger get the same answer');
  assert.deepEqual(await peers.messages(DAVE), [], 'no mail for an address the message was not sent to');
  assert.ok(!peers.postfixLog.includes(DAVE), 'no mail to Dave was even attempted');

  await page.fill('#code-in', code);
  await page.click('#code-go');
  await view(page, 'message');
  assert.equal(await page.textContent('#msg-subject'), 'Quarterly figures');
  assert.equal(await page.textContent('#msg-from-name'), 'Alice Ames');
  assert.equal(await page.textContent('#msg-from'), '<alice@example.test>');
  assert.equal(await page.textContent('#msg-to'), CAROL);
  assert.match(await page.textContent('#msg-body'), /^Hello Carol,\n\nthe figures are attached\.\n\nAlice\s*$/);
  assert.match(await page.textContent('#msg-sent'), /\d{4}/);
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', {name: 'Download q3.pdf'}).click()]);
  assert.equal(download.suggestedFilename(), 'q3.pdf');
  assert.ok(fs.readFileSync(await download.path()).equals(PDF), 'the PDF is byte for byte the one sent');
  await shoot(page, 'message');

  // What the reply records cannot carry is refused before anything is sent.
  const replies = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/reply')) replies.push(r); });
  await page.click('#reply-go');
  assert.match(await page.textContent('#reply-err'), /Write a reply or add a file/);
  await page.setInputFiles('#reply-files', Array.from({length: 21}, (_, i) => ({name: `f${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from('x')})));
  await page.click('#reply-go');
  assert.match(await page.textContent('#reply-err'), /at most 20 files/);
  assert.equal(replies.length, 0);

  // Carol replies with a file.
  await page.fill('#reply-text', 'Thanks Alice, signed copy attached.');
  await page.setInputFiles('#reply-files', [{name: 'signed.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 signed by Carol')},
    {name: ' ..\u0007notes\u202e.txt', mimeType: 'text/plain', buffer: Buffer.from('notes')}]);
  assert.match(await page.textContent('#reply-chosen'), /signed\.pdf/);
  assert.equal(await page.textContent('#reply-err'), '', 'a new choice clears the complaint');
  await shoot(page, 'reply');
  await page.click('#reply-go');
  await page.locator('#reply-done:not([hidden])').waitFor();
  assert.equal(replies.length, 1);
  assert.match(await page.textContent('#reply-done'), /Your reply was sent/);
  await shoot(page, 'reply-sent');

  // The notice lands in Alice's INBOX; her watcher confirms it; her own check says the same.
  const inbox = await peers.waitFor(ALICE, (ms) => ms.some((m) => m.raw.includes('corvane-reply:v1:') && m.flags.includes('CVNChecked')), 90000);
  const reply = inbox.find((m) => m.raw.includes('corvane-reply:v1:'));
  assert.ok(reply.flags.includes('CVNVerified'), 'flags: ' + reply.flags.join(' ') + '\n' + agent.child.out.slice(-2000));
  const from = /^From: .*?<?([^\s<>]+@[^\s<>]+)>?\s*$/mi.exec(reply.raw)[1];
  const checked = await agent.call('/api/check', {from, subject: subjectOf(reply.raw), body: bodyOf(reply.raw)});
  assert.equal(checked.verdict?.outcome, 'secure_reply', JSON.stringify(checked));
  // A name the reply records refuse went out as its plain base name.
  const files = checked.verdict.signals.find((s) => s.name === 'files');
  assert.match(files?.detail || '', /2 file\(s\).*\u201csigned\.pdf\u201d.*\u201cnotes\.txt\u201d/, JSON.stringify(checked.verdict.signals));
  assert.equal(checked.decrypted, 'Thanks Alice, signed copy attached.');
  const sent = (await agent.call('/api/secure/list')).sent.find((s) => s.subject === 'Quarterly figures');
  assert.equal(sent.replies, 1, JSON.stringify(sent));
  assert.deepEqual(page.problems, []);
  await page.close();

  // And on Alice's own page (her own browser), in her list of secure links.
  const hers = await browser.newContext();
  const own = await hers.newPage();
  await own.goto(agent.url);
  await own.locator('#v-main').waitFor();
  await own.click('#tab-links');
  await own.locator('#links-list li', {hasText: 'Quarterly figures'}).filter({hasText: '1 reply'}).waitFor({timeout: 20000});
  await hers.close();
});

test('codes that run out, a password, hostile content shown as text, a withdrawn message', async () => {
  const hostile = {
    to: [CAROL], cc: [DAVE],
    subject: '<img src=x onerror="window.pwned=1">Contract & <b>terms</b>',
    body: '<script>window.pwned=2</script>\n<a href="javascript:alert(1)">click</a> & <i>more</i>',
    attachments: [{name: 'C:\\temp\\..\\<img src=x onerror=alert(3)>\u202Egpj.txt', type: 'text/html',
      data: Buffer.from('<script>alert(4)</script>').toString('base64')},
    {name: '...\u0007', data: Buffer.from('x').toString('base64')},
    {name: '\u00e9'.repeat(300) + '.pdf', data: Buffer.from('y').toString('base64')}],
    passphrase: '  Caf\u00e9  ', days: 7};
  const sent = await agent.call('/api/secure/send', hostile);
  assert.ok(!sent.error, JSON.stringify(sent));
  const link = linkIn(sent.notice);

  const page = await newPage();
  await page.goto(link);
  await view(page, 'email');
  await page.fill('#email-in', 'not an address');
  await page.click('#email-go');
  assert.match(await page.textContent('#email-err'), /Enter your e-mail address/);
  await shoot(page, 'email-error');
  const seen = codesFor(await peers.messages(CAROL)).length;
  await page.fill('#email-in', CAROL);
  await page.click('#email-go');
  await view(page, 'code');
  const [first] = await nextCode(CAROL, seen);

  // Five wrong codes end the code; even the right one no longer opens it.
  const wrong = first === '000000' ? '111111' : '000000';
  for (let i = 1; i <= 5; i++) {
    await page.fill('#code-in', wrong);
    await page.click('#code-go');
    const err = page.locator('#code-err');
    if (i < 5) await err.filter({hasText: `You can try ${5 - i} more`}).waitFor();
    else await err.filter({hasText: 'no longer works'}).waitFor();
    if (i === 4) await shoot(page, 'code-wrong');
  }
  assert.ok(await page.locator('#code-go').isDisabled());
  await shoot(page, 'code-used-up');
  await page.click('#code-new');
  await page.locator('#code-note', {hasText: 'A new code is on its way'}).waitFor();
  const [second] = await nextCode(CAROL, seen + 1);

  // A record changed on the way (its key commitment) opens to the damaged page, not to content.
  await page.route('**/api/verify', async (route) => {
    const real = await route.fetch();
    const v = await real.json();
    if (v.message) v.message.key_commit = v.message.key_commit.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    await route.fulfill({response: real, body: JSON.stringify(v)});
  });
  await page.fill('#code-in', second);
  await page.click('#code-go');
  await view(page, 'pass');
  await page.fill('#pass-in', 'Caf\u00e9');
  await page.click('#pass-go');
  await view(page, 'broken');
  await shoot(page, 'broken');
  await page.unroute('**/api/verify');

  // Again from the link: the password, a wrong one says so, the right one (typed decomposed,
  // with spaces) opens it.
  await page.reload();
  await view(page, 'email');
  await page.fill('#email-in', CAROL);
  await page.click('#email-go');
  await view(page, 'code');
  const [third] = await nextCode(CAROL, seen + 2);
  await page.fill('#code-in', third);
  await page.click('#code-go');
  await view(page, 'pass');
  await shoot(page, 'pass');
  await page.fill('#pass-in', 'cafe');
  await page.click('#pass-go');
  await page.locator('#pass-err', {hasText: 'That password is not right'}).waitFor();
  await shoot(page, 'pass-wrong');
  await page.fill('#pass-in', ' Cafe\u0301 ');
  await page.click('#pass-go');
  await view(page, 'message');

  // Markup in the subject, body and file names is shown as the text it is.
  assert.equal(await page.textContent('#msg-subject'), hostile.subject);
  assert.equal(await page.textContent('#msg-body'), hostile.body);
  assert.equal(await page.textContent('#msg-cc'), DAVE);
  assert.equal(await page.locator('#v-message img, #v-message script, #v-message b, #v-message i, #msg-body a').count(), 0);
  const names = await page.locator('#msg-files .fname').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
  assert.deepEqual(names, ['<img src=x onerror=alert(3)>gpj.txt', 'file', '\u00e9'.repeat(116) + '.pdf']);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#msg-files button').first().click()]);
  assert.ok(!/[\\/\u0000-\u001f\u202e]/.test(download.suggestedFilename()), download.suggestedFilename());
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), '<script>alert(4)</script>');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await shoot(page, 'message-hostile');

  // Withdrawn by Alice: the same link now says so.
  assert.equal((await agent.call('/api/secure/revoke', {id: sent.sent.id})).withdrawn, true);
  await page.reload();
  await view(page, 'withdrawn');
  await shoot(page, 'withdrawn');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('damaged and unknown links, and the screens of a node that is gone or says expired', async () => {
  const page = await newPage();
  const good = requests.map((r) => r.url).find((u) => /\/m\/[0-9a-f]{64}$/.test(u));
  const base = good.replace(/\/m\/[0-9a-f]{64}$/, '');
  const before = requests.length;
  const key = Buffer.alloc(32, 9).toString('base64url');
  // Too short, too long, padded, a foreign character, spare bits set, none at all.
  const bad = [key.slice(0, 42), key + 'A', key.slice(0, 42) + '=', key.slice(0, 42) + '!', key.slice(0, 42) + 'B', ''];
  for (const [i, fragment] of bad.entries()) {
    await page.goto(base + '/m/' + String(i + 1).repeat(64) + '#' + fragment);
    await view(page, 'damaged');
  }
  assert.deepEqual(requests.slice(before).filter((r) => r.url.includes('/api/')), [], 'a damaged link asks nothing');
  await shoot(page, 'damaged');

  await page.goto(base + '/m/' + '0'.repeat(64) + '#' + key);
  await view(page, 'unknown');
  await shoot(page, 'unknown');

  // What the development node cannot be made to say on demand, played by the test.
  await page.route('**/api/start', (route) => route.fulfill({contentType: 'application/json', body: '{"state":"expired"}'}));
  await page.reload();
  await view(page, 'expired');
  await shoot(page, 'expired');
  await page.unroute('**/api/start');
  await page.route('**/api/start', (route) => route.abort('connectionrefused'));
  await page.reload();
  await view(page, 'error');
  await shoot(page, 'error');
  await page.unroute('**/api/start');
  await page.click('#error-retry');
  await view(page, 'unknown');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('no request of any viewer page carried a link key; axe-core found nothing serious', () => {
  assert.ok(keys.length >= 8 && requests.length > 10, `${keys.length} keys, ${requests.length} requests`);
  for (const r of requests) {
    const all = r.url + '\n' + JSON.stringify(r.headers) + '\n' + r.body;
    for (const k of keys) assert.ok(!all.includes(k), `a link key went out in ${r.url}`);
    assert.ok(!r.url.includes('#'), r.url);
    assert.ok(!('referer' in r.headers) || !r.headers.referer.includes('#'), r.headers.referer);
  }
  assert.deepEqual(found, []);
});
