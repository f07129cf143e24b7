// Automatic protection from the page: the outgoing proxy is turned on, a real mail client (swaks)
// sends through it to an upstream server, the page's counters move, and it is turned off.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {execFile} = require('node:child_process');
const {Devnode, Agent, launch, newPage, settle, checkView, tempDir, freePort, Child} = require('./lib');

const USER = 'lou@example.org', PASS = 'mail password';
let node, upstream, upstreamPort, inbox, agent, browser;
before(async () => {
  node = await Devnode.start();
  inbox = tempDir('upstream');
  upstreamPort = await freePort();
  upstream = new Child(['/usr/bin/python3', path.join(__dirname, 'upstream_smtp.py'), String(upstreamPort), USER, PASS, inbox]);
  await upstream.waitFor(/listening/);
  agent = await Agent.start(node.base, 'proxy');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await upstream?.stop();
  fs.rmSync(inbox, {recursive: true, force: true});
  await node?.stop();
});

function swaks(port) {
  return new Promise((resolve) => execFile('/usr/bin/swaks', ['--server', '127.0.0.1:' + port, '--auth', 'PLAIN',
    '--auth-user', USER, '--auth-password', PASS, '--from', USER, '--to', 'max@example.com',
    '--header', 'Subject: Friday', '--body', 'See you on Friday.'], {timeout: 60000}, (err, out, errOut) => resolve({err, out: out + errOut})));
}

test('turn on automatic protection, send through it, see the counters, turn it off', async () => {
  const set = await agent.call('/api/setup', {email: USER, display: 'Lou', passphrase: 'lou passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  const page = await newPage(browser);
  await page.goto(agent.url);
  await page.locator('#v-main').waitFor();
  await page.click('#tab-auto');

  // The page always asks for port 1025; other tests on this machine may hold it, so the request
  // is sent on with a free port in its place.
  const listen = await freePort();
  let asked;
  await page.route('**/api/proxy/start', async (route) => {
    asked = route.request().postDataJSON();
    await route.continue({postData: JSON.stringify({...asked, listenport: listen})});
  });
  await page.fill('#proxy-host-in', '127.0.0.1');
  await page.fill('#proxy-port-in', String(upstreamPort));
  await page.press('#proxy-port-in', 'Enter');
  await settle(page, '#proxy-state.on', '#proxy-err');
  assert.deepEqual(asked, {host: '127.0.0.1', port: upstreamPort, implicittls: false, listenport: 1025});
  assert.deepEqual([await page.textContent('#proxy-host'), await page.textContent('#proxy-port')], ['127.0.0.1', String(listen)]);

  const sent = await swaks(listen);
  assert.equal(sent.err, null, sent.out);
  await page.waitForFunction(() => document.getElementById('ps-sent').textContent === '1', null, {timeout: 30000});
  assert.equal(await page.textContent('#ps-signed'), '1');
  const delivered = fs.readFileSync(path.join(inbox, '1.eml'), 'utf8');
  assert.match(delivered, /corvane-signature:v1:/);
  // Recent messages say how it went out and why, in plain words.
  const recent = page.locator('#activity-out li', {hasText: 'Friday'});
  await recent.waitFor({timeout: 10000});
  assert.match(await recent.textContent(), /Signed only To max@example\.com · max@example\.com has no published Corvane key\.\d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d$/);
  const found = await checkView(page, 'main-auto-on');

  // Another page shows the server in use.
  const again = await newPage(browser);
  await again.goto(await agent.openURL());
  await again.locator('#v-main').waitFor();
  await again.click('#tab-auto');
  await again.locator('#proxy-state.on').waitFor();
  assert.deepEqual([await again.inputValue('#proxy-host-in'), await again.inputValue('#proxy-port-in')], ['127.0.0.1', String(upstreamPort)]);
  await again.context().close();

  await page.click('#proxy-stop');
  await page.waitForFunction(() => !document.getElementById('proxy-state').classList.contains('on'));
  assert.ok(await page.locator('#proxy-howto').isHidden());
  assert.deepEqual(found, []);
  assert.deepEqual(page.problems, []);
});
