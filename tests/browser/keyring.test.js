// "Unlock automatically on this computer" on the page against a real Secret Service: GNOME
// Keyring on a private session bus (dbus-daemon), as a desktop session has it. The option shows,
// is off by default, turned on with the passphrase, unlocks the next start, and turned off again
// leaves the start after that locked.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {Child, Devnode, Agent, launch, newPage, tempDir, visibleView} = require('./lib');

const PASS = 'vera passphrase';
let node, bus, keyring, agent, browser, dir;

before(async () => {
  for (const p of ['/usr/bin/dbus-daemon', '/usr/bin/gnome-keyring-daemon']) {
    assert.ok(fs.existsSync(p), p + ' is needed (scripts/install-deps --test)');
  }
  dir = tempDir('keyring');
  // A bus of its own that starts nothing on demand: only the keyring below is on it.
  fs.writeFileSync(path.join(dir, 'bus.conf'), `<busconfig><type>session</type><listen>unix:dir=${dir}</listen>` +
    '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n');
  bus = new Child(['/usr/bin/dbus-daemon', '--config-file=' + path.join(dir, 'bus.conf'), '--nofork', '--print-address=1']);
  const address = (await bus.waitFor(/^(unix:[^\n]+)\n/))[1];
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(home, 'run'), {recursive: true, mode: 0o700});
  // Its login keyring made and unlocked with a password on standard input; --foreground keeps it
  // the process started here, so it is stopped by its own id. Its output goes to a file.
  keyring = new Child(['/bin/sh', '-c', 'printf corvane-test | exec /usr/bin/gnome-keyring-daemon --unlock --components=secrets --foreground >' + path.join(home, 'log') + ' 2>&1'],
    {DBUS_SESSION_BUS_ADDRESS: address, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run')});
  node = await Devnode.start();
  agent = await Agent.start(node.base, 'keyring', {DBUS_SESSION_BUS_ADDRESS: address});
  const set = await agent.call('/api/setup', {email: 'vera@example.org', passphrase: PASS});
  assert.equal(set.error, undefined, JSON.stringify(set));
  // The keyring owns its bus name a moment after it starts.
  for (let i = 0; i < 250; i++) {
    if ((await agent.call('/api/autounlock')).available === true) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(await agent.call('/api/autounlock'), {available: true, enabled: false},
    fs.existsSync(path.join(home, 'log')) ? fs.readFileSync(path.join(home, 'log'), 'utf8') : '');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await node?.stop();
  await keyring?.stop();
  await bus?.stop();
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

// A fresh page on the program's current address, in the view it settles in.
async function open(url) {
  const page = await newPage(browser);
  await page.goto(url);
  await page.locator('#v-main:not([hidden]), #v-locked:not([hidden])').first().waitFor();
  return page;
}

async function settings(page) {
  await page.click('#tab-settings');
  await page.locator('#autounlock-box').waitFor();
}

test('auto-unlock with the desktop keyring', async () => {
  let page = await open(agent.url);
  assert.equal(await visibleView(page), 'main');
  await settings(page);
  assert.equal(await page.isChecked('#autounlock'), false);
  // A wrong passphrase is refused in a sentence and nothing is kept.
  await page.check('#autounlock');
  await page.fill('#autounlock-pass', 'not it');
  await page.click('#autounlock-go');
  await page.locator('#autounlock-err:not(:empty)').waitFor();
  assert.equal(await page.textContent('#autounlock-err'), 'That is not the passphrase of this identity.');
  assert.deepEqual(await agent.call('/api/autounlock'), {available: true, enabled: false});
  await page.fill('#autounlock-pass', PASS);
  await page.click('#autounlock-go');
  await page.locator('#autounlock-form').waitFor({state: 'hidden'});
  assert.equal(await page.textContent('#autounlock-err'), '');
  assert.equal(await page.isChecked('#autounlock'), true);
  assert.deepEqual(await agent.call('/api/autounlock'), {available: true, enabled: true});
  assert.deepEqual(page.problems, []);
  await page.context().close();

  // The next start unlocks itself from the keyring: the page opens on the main view, and the
  // passphrase is nowhere in what the program printed.
  await agent.restart();
  for (let i = 0; i < 250 && (await agent.call('/api/status')).unlocked !== true; i++) await new Promise((r) => setTimeout(r, 20));
  page = await open(agent.url);
  assert.equal(await visibleView(page), 'main', agent.child.out);
  assert.ok(!agent.child.out.includes(PASS));
  await settings(page);
  assert.equal(await page.isChecked('#autounlock'), true);
  // Unticked: forgotten at once, and the start after that is locked.
  const forgotten = page.waitForResponse('**/api/autounlock/set');
  await page.uncheck('#autounlock');
  await (await forgotten).finished();
  await page.waitForFunction(() => !document.getElementById('autounlock').disabled);
  assert.deepEqual(await agent.call('/api/autounlock'), {available: true, enabled: false});
  assert.equal(await page.textContent('#autounlock-err'), '');
  assert.deepEqual(page.problems, []);
  await page.context().close();

  await agent.restart();
  page = await open(agent.url);
  assert.equal(await visibleView(page), 'locked');
  await page.context().close();
});
