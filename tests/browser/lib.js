// Fixtures of the browser tests: a real corvane-devnode and real corvane agents on free loopback
// ports with their own temporary homes, Debian's Chromium through playwright-core, and axe-core.
'use strict';
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const {chromium} = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.CORVANE_BUILD_DIR || path.join(ROOT, 'build');
const CORVANE = process.env.CORVANE_BIN || path.join(BUILD, 'cmd/corvane/corvane');
const DEVNODE = process.env.CORVANE_DEVNODE_BIN || path.join(BUILD, 'devnode/corvane-devnode');
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.CORVANE_SCREENSHOTS || path.join(BUILD, 'browser-screenshots');

function tempDir(tag) { return fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-browser-' + tag + '-')); }

// A child process whose output is kept; stopped by its own PID only.
class Child {
  constructor(argv, env) {
    this.out = '';
    this.proc = spawn(argv[0], argv.slice(1), {env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve(code === null ? sig : code)));
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.out += d; });
  }
  // Resolves with the first match of re in the output, or rejects after ms (a hang guard).
  waitFor(re, ms = 20000) {
    return new Promise((resolve, reject) => {
      const t0 = Date.now();
      const tick = () => {
        const m = re.exec(this.out);
        if (m) return resolve(m);
        if (this.proc.exitCode !== null || Date.now() - t0 > ms) return reject(new Error('no ' + re + ' in: ' + this.out));
        setTimeout(tick, 50);
      };
      tick();
    });
  }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }
}

// JSON over HTTPS to the development node (its certificate is self-signed, for 127.0.0.1).
function nodeJSON(base, p, body) {
  return new Promise((resolve, reject) => {
    const u = new URL(p, base);
    const req = https.request(u, {method: body ? 'POST' : 'GET', rejectUnauthorized: false,
      headers: body ? {'Content-Type': 'application/json'} : {}}, (res) => {
      let s = '';
      res.on('data', (d) => { s += d; });
      res.on('end', () => { try { resolve(JSON.parse(s)); } catch (e) { reject(new Error(s)); } });
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

class Devnode {
  static async start(extra = []) {
    const n = new Devnode();
    n.child = new Child([DEVNODE, '--port', '0', '--memory', '--epoch-seconds', '2', ...extra]);
    n.base = (await n.child.waitFor(/listening on (https:\/\/127\.0\.0\.1:\d+)/))[1];
    return n;
  }
  // The mailbox code the node made for an address (it would mail it with --smtp).
  async code(email) {
    const v = await nodeJSON(this.base, '/dev/codes?email=' + encodeURIComponent(email));
    if (!v.found) throw new Error('no code for ' + email);
    return v.code;
  }
  // The viewer's code for a reader of a secure message (it would mail it with --smtp).
  async viewerCode(id, email) {
    const v = await nodeJSON(this.base, `/dev/viewer/code?id=${id}&email=${encodeURIComponent(email)}`);
    if (!v.code) throw new Error('no viewer code for ' + email);
    return v.code;
  }
  stop() { return this.child.stop(); }
}

class Agent {
  static async start(api, tag = 'agent', env = {}) {
    const a = new Agent();
    a.home = tempDir(tag);
    a.api = api;
    a.env = env;
    await a.run();
    return a;
  }
  async run() {
    this.child = new Child([CORVANE, '-no-browser', '-port', '0', '-api', this.api, '-insecure-node'],
      {HOME: this.home, XDG_CONFIG_HOME: '', ...this.env});
    const m = await this.child.waitFor(/Interface: +(http:\/\/127\.0\.0\.1:\d+)\/#c=([0-9a-f]{32})/);
    this.base = m[1];
    this.url = m[1] + '/#c=' + m[2];  // the printed address, with its one-time code
    await this.child.waitFor(/to stop\./);
  }
  // Stops the program and starts it again on the same home folder (and so the same vault).
  async restart() {
    await this.child.stop();
    await this.run();
  }
  get dataDir() { return path.join(this.home, '.config', 'Corvane'); }
  token() { return fs.readFileSync(path.join(this.dataDir, 'session-token'), 'utf8').trim(); }
  // A guarded call as the program's own page makes it (for setting state up quickly).
  async call(p, fields) {
    const init = {headers: {'X-Corvane': this.token()}};
    if (fields !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(fields);
    }
    const r = await fetch(this.base + p, init);
    return r.json();
  }
  // A fresh address to open, as a second start of the program hands out.
  async openURL() { return this.base + '/#c=' + (await this.call('/api/session/code', {})).code; }
  async stop() {
    await this.child.stop();
    fs.rmSync(this.home, {recursive: true, force: true});
  }
}

// A Dovecot IMAP server on free loopback ports with one user, set up as the mail peers of every
// test are (tests/support/mail_peers): hand `certFile`, the private CA, to the agent as
// SSL_CERT_FILE. `port` takes TLS from the first byte. Mail is dropped into the Maildir.
class Dovecot {
  static async start(user, password) {
    const v = new Dovecot();
    v.dir = tempDir('dovecot');
    const d = v.dir;
    const setup = path.join(__dirname, '..', 'support', 'mail_peers', 'mail-peers');
    const {execFileSync} = require('node:child_process');
    execFileSync(setup, ['prepare', d, `${user}:${password}`], {stdio: 'pipe'});
    v.certFile = path.join(d, 'ca.pem');
    v.maildir = path.join(d, 'mail', user.split('@')[0], 'Maildir');
    for (let attempt = 0; attempt < 5; attempt++) {
      v.plainPort = await freePort();
      v.port = await freePort();
      if (v.port === v.plainPort) continue;
      execFileSync(setup, ['dovecot', d, String(v.plainPort), String(v.port)], {stdio: 'pipe'});
      v.child = new Child(['/usr/sbin/dovecot', '-F', '-c', path.join(d, 'dovecot.conf')]);
      if (await listening(v.port, v.child)) return v;
      await v.child.stop();
    }
    throw new Error('dovecot did not start: ' + v.child.out + fs.readFileSync(path.join(d, 'log/dovecot.log'), 'utf8'));
  }
  // Delivers a message as a mail server would: written to tmp, then moved into new.
  deliver(name, text) {
    const tmp = path.join(this.maildir, 'tmp', name);
    fs.writeFileSync(tmp, text.replace(/\r?\n/g, '\r\n'));
    fs.chownSync(tmp, 65534, 65534);
    fs.renameSync(tmp, path.join(this.maildir, 'new', name));
  }
  async stop() {
    await this.child.stop();
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = require('node:net').createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => { const p = srv.address().port; srv.close(() => resolve(p)); });
  });
}
// True once something accepts on the port, false when the child ended or 10 s passed.
async function listening(port, child) {
  const net = require('node:net');
  for (let i = 0; i < 200 && child.proc.exitCode === null; i++) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// Every name but 127.0.0.1 resolves to nothing, so the browser's own services (updates, autofill,
// optimisation hints) reach nothing beyond loopback whatever their flags do.
const HOST_RULES = '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1';

async function launch() {
  return chromium.launch({executablePath: CHROMIUM, headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--no-first-run',
      '--disable-dev-shm-usage', '--disable-gpu', HOST_RULES]});
}

// A page that records what would show a fault: script errors, CSP refusals and console errors.
async function newPage(browser, opts = {}) {
  const context = await browser.newContext({viewport: {width: 1280, height: 900}, ...opts});
  // What the page's content security policy refuses is a fault of the page.
  await context.addInitScript(() => document.addEventListener('securitypolicyviolation',
    (e) => console.error('policy refused ' + e.effectiveDirective + ' ' + e.blockedURI)));
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(m.text())) page.problems.push('console: ' + m.text());
  });
  page.setDefaultTimeout(20000);
  return page;
}

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
// Serious and critical axe-core findings on the page as it is now.
async function axeFindings(page) {
  // Injected through the debugging protocol, so the page's own script policy does not apply.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const res = await page.evaluate(() => window.axe.run(document, {resultTypes: ['violations']}));
  return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
}

const MODES = [['light', 1280], ['dark', 1280], ['light', 375], ['dark', 375], ['light', 360], ['dark', 360]];
// Runs axe-core in both themes at each width and keeps a full-page screenshot of each. At the
// narrow widths nothing may stick out sideways.
async function checkView(page, name) {
  fs.mkdirSync(SHOTS, {recursive: true});
  const found = [];
  for (const [scheme, width] of MODES) {
    await page.emulateMedia({colorScheme: scheme});
    await page.setViewportSize({width, height: 900});
    for (const f of await axeFindings(page)) found.push(`${name} ${scheme} ${width}: ${f}`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    if (wide > 0) found.push(`${name} ${scheme} ${width}: the page is ${wide} px wider than the window`);
    await page.screenshot({path: path.join(SHOTS, `${name}-${scheme}-${width}.png`), fullPage: true});
  }
  await page.emulateMedia({colorScheme: 'light'});
  await page.setViewportSize({width: 1280, height: 900});
  return found;
}

// The one visible view of the page.
function visibleView(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('[data-view]')).filter((s) => !s.hidden).map((s) => s.dataset.view).join(','));
}

// Waits until `ok` shows, failing at once with the text of `err` when that shows first.
async function settle(page, ok, err) {
  const which = await Promise.race([
    page.locator(ok).first().waitFor().then(() => 'ok'),
    page.locator(err + ':not(:empty)').first().waitFor().then(() => 'err')]);
  if (which === 'err') throw new Error(ok + ' did not show; ' + err + ' says: ' + await page.locator(err).first().textContent());
}

// Runs action and waits until the page has had the answers to the API requests for `paths` that
// it started, and has run what they started (the next task of the page comes after them).
async function answered(page, paths, action) {
  const want = paths.map((p) => page.waitForResponse((r) => new URL(r.url()).pathname === p));
  await action();
  for (const r of await Promise.all(want)) await r.finished();
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

module.exports = {Child, answered, freePort, settle, Dovecot, Devnode, Agent, launch, newPage, axeFindings, checkView, visibleView, tempDir, SHOTS};
