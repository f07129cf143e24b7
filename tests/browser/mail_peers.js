// Real mail peers for the browser tests, the same as the end-to-end tests' (tests/e2e/mail_peers.h,
// both set up by tests/support/mail_peers): Dovecot (IMAP, IMAPS, LMTP) and Postfix in a fresh
// temporary folder on free loopback ports, with a private CA that clients trust as their only
// authority (certFile, for SSL_CERT_FILE). Postfix takes mail on five ports:
//   submissionPort   STARTTLS required, then AUTH (the users' own outgoing server)
//   submissionsPort  TLS from the first byte, AUTH
//   relayPort        STARTTLS offered; loopback may send without AUTH
//   plainPort        no TLS; loopback may send without AUTH (for the development node)
//   wrongNamePort    TLS from the first byte with a certificate for another name
// and delivers everything for example.test into the Dovecot mailboxes over LMTP.
//   const peers = await MailPeers.start([['alice@example.test', 'alice-pw'], ...]);
//   const msgs = await peers.waitFor('alice@example.test', (m) => m.length >= 1);
// Every process is stopped by its PID; the folder is removed.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync, execFile} = require('node:child_process');
const {Child, freePort, tempDir} = require('./lib');

// The folder, certificates and configuration files come from the set-up that the end-to-end
// tests' peers use too; this module starts, watches and stops the programs.
const SETUP = path.join(__dirname, '..', 'support', 'mail_peers');
const setup = (...args) => execFileSync(path.join(SETUP, 'mail-peers'), args.map(String), {stdio: 'pipe'});

async function untilListening(ports, child, ms = 20000) {
  const net = require('node:net');
  const t0 = Date.now();
  for (const port of ports) {
    for (;;) {
      if (child.proc.exitCode !== null || Date.now() - t0 > ms) return false;
      const ok = await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
        s.on('error', () => resolve(false));
      });
      if (ok) break;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return true;
}

class MailPeers {
  static async start(users, {messageSizeLimit = 100 * 2 ** 20, foldLongLines = true} = {}) {
    const p = new MailPeers();
    p.users = new Map(users);
    p.dir = tempDir('mailpeers');
    p.limits = [messageSizeLimit, foldLongLines ? 998 : 0];
    setup('prepare', p.dir, ...[...p.users].map(([email, password]) => `${email}:${password}`));
    p.certFile = path.join(p.dir, 'ca.pem');  // the private CA: hand it to clients as SSL_CERT_FILE
    await p.startDovecot();
    await p.startPostfix();
    return p;
  }

  async startDovecot() {
    const d = this.dir;
    for (let attempt = 0; attempt < 5; attempt++) {
      this.imapPort = await freePort();
      this.imapsPort = await freePort();
      if (this.imapPort === this.imapsPort) continue;
      setup('dovecot', d, this.imapPort, this.imapsPort);
      this.dovecot = new Child(['/usr/sbin/dovecot', '-F', '-c', path.join(d, 'dovecot.conf')]);
      if (await untilListening([this.imapPort, this.imapsPort], this.dovecot)) {
        for (let i = 0; i < 200 && !(fs.existsSync(`${d}/run/lmtp`) && fs.existsSync(`${d}/run/auth-client`)); i++)
          await new Promise((r) => setTimeout(r, 50));
        return;
      }
      await this.dovecot.stop();
    }
    throw new Error('dovecot did not start: ' + this.dovecot.out + this.log('log/dovecot.log'));
  }

  async startPostfix() {
    const d = this.dir, pf = path.join(d, 'pf');
    for (let attempt = 0; attempt < 5; attempt++) {
      const ports = [];
      for (let i = 0; i < 5; i++) ports.push(await freePort());
      if (new Set(ports).size !== ports.length) continue;
      [this.submissionPort, this.submissionsPort, this.relayPort, this.plainPort, this.wrongNamePort] = ports;
      setup('postfix', d, ...ports, ...this.limits);
      this.postfix = new Child(['/usr/sbin/postfix', '-c', pf, 'start-fg']);
      if (await untilListening(ports, this.postfix)) {
        for (let i = 0; i < 200 && !this.postfixPid; i++) {
          this.postfixPid = Number(this.log('pf/spool/pid/master.pid').trim()) || 0;
          if (!this.postfixPid) await new Promise((r) => setTimeout(r, 50));
        }
        return;
      }
      await this.postfix.stop();
    }
    throw new Error('postfix did not start: ' + this.postfix.out + this.log('pf/maillog'));
  }

  log(rel) { try { return fs.readFileSync(path.join(this.dir, rel), 'utf8'); } catch (e) { return ''; } }
  get postfixLog() { return this.log('pf/maillog'); }

  // Every message of the user's INBOX, in UID order: [{uid, flags, raw (text)}].
  messages(user) {
    return new Promise((resolve, reject) => {
      execFile('/usr/bin/python3', [path.join(SETUP, 'read_mailbox.py'), this.certFile, String(this.imapsPort), user, 'INBOX'],
        {env: {...process.env, PEER_PASSWORD: this.users.get(user)}, timeout: 60000, maxBuffer: 64 << 20},
        (err, out, errOut) => {
          if (err) return reject(new Error('reading ' + user + ': ' + errOut + out));
          resolve(JSON.parse(out).map((m) => ({...m, raw: Buffer.from(m.raw, 'base64').toString('utf8')})));
        });
    });
  }
  // Polls the INBOX until `ok(messages)` holds (a hang guard of `ms`); returns the messages.
  async waitFor(user, ok, ms = 60000) {
    const t0 = Date.now();
    for (;;) {
      const msgs = await this.messages(user);
      if (ok(msgs)) return msgs;
      if (Date.now() - t0 > ms) throw new Error(`${user}'s mailbox never got there: ` + JSON.stringify(msgs.map((m) => m.raw.slice(0, 300))) + this.postfixLog.slice(-3000));
      await new Promise((r) => setTimeout(r, 250));
    }
  }

  async stop() {
    if (this.postfix) {
      if (this.postfixPid > 0) { try { process.kill(this.postfixPid, 'SIGTERM'); } catch (e) { /* already gone */ } }
      await this.postfix.stop();
      for (let i = 0; i < 200 && this.postfixPid > 0; i++) {
        try { process.kill(this.postfixPid, 0); } catch (e) { break; }
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    if (this.dovecot) await this.dovecot.stop();
    if (!process.env.CORVANE_KEEP_PEERS) fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

module.exports = {MailPeers};
