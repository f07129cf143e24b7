// The session, the fragment, a stopped program and the file limits, against the real program.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {Devnode, Agent, launch, newPage, visibleView} = require('./lib');

const NOT_OPENED = 'This page was not opened by Corvane, or its link was already used. Open Corvane again from its icon.';
const RESTARTED = 'Corvane was restarted since this page opened. Open it again from its icon; it opens a new page, and you can close this one.';
const NOT_RUNNING = 'Corvane is not running any more. Open it again from its icon; it opens a new page.';

let node, agent, browser;
before(async () => {
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'edge');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
});

// Every request the page makes, as "METHOD path".
function record(page) {
  const seen = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/')) seen.push(r.method() + ' ' + u.pathname); });
  return seen;
}

test('the printed address opened twice: the second tab is refused, the first is shut out at its next call', async () => {
  const url = await agent.openURL();
  const first = await newPage(browser);
  await first.goto(url);
  await first.locator('#v-setup').waitFor();

  const second = await first.context().newPage();
  await second.goto(url);
  await second.locator('#v-gone').waitFor();
  assert.equal(await second.textContent('#gone-text'), NOT_OPENED);

  await first.fill('#setup-email', 'late@example.org');
  await first.click('#setup-go');
  await first.locator('#v-gone').waitFor();
  assert.equal(await first.textContent('#gone-text'), RESTARTED);
  assert.deepEqual(first.problems, []);
});

test('a reload keeps the session, and the token lives in session storage only', async () => {
  const page = await newPage(browser);
  const url = await agent.openURL();
  await page.goto(url);
  await page.locator('#v-setup').waitFor();
  assert.equal(page.url(), agent.base + '/', 'the code left the address');
  await page.goBack();
  assert.equal(page.url(), 'about:blank', 'and the history holds no entry with the code');
  await page.goForward();
  assert.equal(page.url(), agent.base + '/');
  await page.locator('#v-setup').waitFor();
  const token = await page.evaluate(() => sessionStorage.getItem('cvnToken'));
  assert.equal(token, agent.token());
  assert.deepEqual(await page.evaluate(() => [localStorage.length, document.cookie]), [0, '']);

  const seen = record(page);
  await page.reload();
  await page.locator('#v-setup').waitFor();
  assert.deepEqual(seen, ['GET /api/status'], 'no code is needed after a reload');
});

test('fragments that are not exactly a lower-case 32-character code are ignored', async () => {
  const good = (await agent.openURL()).split('#c=')[1];
  const cases = [
    ['31 characters', '#c=' + good.slice(0, 31), false],
    ['33 characters', '#c=' + good + 'a', false],
    ['capital letters', '#c=' + good.toUpperCase(), false],
    ['a code after "&"', '#x=1&c=' + good, true],
  ];
  for (const [name, fragment, used] of cases) {
    const page = await newPage(browser);
    const seen = record(page);
    await page.goto(agent.base + '/' + fragment);
    await page.locator(used ? '#v-setup' : '#v-gone').waitFor();
    assert.equal(seen.includes('POST /api/session'), used, name);
    if (!used) assert.equal(await page.textContent('#gone-text'), NOT_OPENED, name);
    await page.context().close();
  }
});

test('the program stopped while the page is open', async () => {
  const own = await Agent.start(node.base, 'stopped');
  try {
    const page = await newPage(browser);
    await page.goto(own.url);
    await page.locator('#v-setup').waitFor();
    await own.child.stop();
    await page.click('#setup-go');
    await page.locator('#v-gone').waitFor();
    assert.equal(await page.textContent('#gone-text'), NOT_RUNNING);
    assert.equal(await visibleView(page), 'gone');
  } finally {
    await own.stop();
  }
});

test('21 files or 10,000,001 bytes are refused before anything is sent', async () => {
  const set = await agent.call('/api/setup', {email: 'files@example.org', display: 'Files', passphrase: 'files passphrase', phrase: ''});
  assert.ok(set.phrase, JSON.stringify(set));
  const page = await newPage(browser);
  await page.goto(await agent.openURL());
  await page.locator('#v-main').waitFor();
  await page.click('#tab-protect');
  await page.fill('#protect-to', 'someone@example.com');
  const seen = record(page);
  const file = (name, size) => ({name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 1)});
  const cases = [
    ['21 files', Array.from({length: 21}, (_, i) => file(`f${i}.bin`, 10)), /at most 20/],
    ['10,000,001 bytes', [file('a.bin', 5000000), file('b.bin', 5000001)], /at most 10 MB/],
  ];
  for (const [name, files, why] of cases) {
    await page.setInputFiles('#protect-files', files);
    assert.match(await page.textContent('#protect-err'), why, name + ', when chosen');
    await page.evaluate(() => { document.getElementById('protect-err').textContent = ''; });
    await page.click('#protect-secure');
    assert.match(await page.textContent('#protect-err'), why, name + ', when sent');
  }
  // Exactly the limits pass the check; files never go with ordinary protection.
  await page.setInputFiles('#protect-files', [file('a.bin', 5000000), file('b.bin', 5000000)]);
  assert.equal(await page.textContent('#protect-err'), '');
  await page.click('#protect-sign');
  assert.match(await page.textContent('#protect-err'), /only be sent with a secure link/);
  // The files can be taken back without choosing others.
  await page.click('#files-clear');
  assert.equal(await page.evaluate(() => document.getElementById('protect-files').files.length), 0);
  assert.deepEqual([await page.textContent('#protect-err'), await page.textContent('#files-note')], ['', '']);
  assert.ok(await page.locator('#files-clear').isHidden());
  assert.deepEqual(seen.filter((s) => /secure|protect/.test(s)), []);
  assert.deepEqual(page.problems, []);
});
