// Real mail peers for the browser tests: Dovecot (IMAPS, LMTP) and Postfix in a fresh temporary
// folder on free loopback ports, with one self-signed certificate for 127.0.0.1 that clients
// trust as their only authority (SSL_CERT_FILE). Postfix takes mail on two ports:
//   submissionPort  STARTTLS required, then AUTH (the users' own outgoing server)
//   plainPort       no TLS; loopback may send without AUTH (for the development node)
// and delivers everything for example.test into the Dovecot mailboxes over LMTP.
//   const peers = await MailPeers.start([['alice@example.test', 'alice-pw'], ...]);
//   const msgs = await peers.waitFor('alice@example.test', (m) => m.length >= 1);
// Every process is stopped by its PID; the folder is removed.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync, execFile} = require('node:child_process');
const {Child, dovecotConf, freePort, tempDir} = require('./lib');

const MASTER_SERVICES = `pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
`;

// Reads a mailbox read-only over IMAPS (nothing is marked seen): [{uid, flags, raw}] as JSON.
const READ_MAILBOX = `
import imaplib, ssl, sys, os, json, base64, re
ctx = ssl.create_default_context(cafile=sys.argv[1])
m = imaplib.IMAP4_SSL('127.0.0.1', int(sys.argv[2]), ssl_context=ctx, timeout=30)
m.login(sys.argv[3], os.environ['PEER_PASSWORD'])
typ, d = m.select('INBOX', readonly=True)
if typ != 'OK': raise SystemExit('select: ' + repr(d))
typ, d = m.uid('SEARCH', None, 'ALL')
out = []
for uid in d[0].split():
    typ, d = m.uid('FETCH', uid, '(FLAGS BODY.PEEK[])')
    meta, raw = d[0][0], d[0][1]
    fl = re.search(rb'FLAGS \\(([^)]*)\\)', meta).group(1).split()
    out.append({'uid': int(uid), 'flags': [f.decode() for f in fl], 'raw': base64.b64encode(raw).decode()})
m.logout()
sys.stdout.write(json.dumps(out))
`;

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
  static async start(users) {
    const p = new MailPeers();
    p.users = new Map(users);
    p.dir = tempDir('mailpeers');
    const d = p.dir;
    fs.chmodSync(d, 0o755);  // Dovecot and Postfix drop root and must reach their files
    for (const sub of ['run', 'state', 'log', 'mail', 'pf/spool', 'pf/data']) fs.mkdirSync(path.join(d, sub), {recursive: true});
    const pfUser = execFileSync('/usr/bin/id', ['-u', 'postfix']).toString().trim();
    const pfGroup = execFileSync('/usr/bin/id', ['-g', 'postfix']).toString().trim();
    fs.chownSync(path.join(d, 'pf/data'), Number(pfUser), Number(pfGroup));
    p.certFile = path.join(d, 'cert.pem');
    execFileSync('/usr/bin/openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-keyout', path.join(d, 'key.pem'), '-out', p.certFile], {stdio: 'ignore'});
    fs.chmodSync(path.join(d, 'key.pem'), 0o644);
    let passwd = '', vmailbox = '';
    for (const [email, password] of p.users) {
      const home = path.join(d, 'mail', email.split('@')[0]);
      fs.mkdirSync(home);
      fs.chownSync(home, 65534, 65534);
      passwd += `${email}:{PLAIN}${password}:65534:65534::${home}\n`;
      vmailbox += `${email} OK\n`;
    }
    fs.writeFileSync(path.join(d, 'passwd'), passwd, {mode: 0o644});
    fs.writeFileSync(path.join(d, 'pf/vmailbox'), vmailbox);
    await p.startDovecot();
    await p.startPostfix();
    return p;
  }

  async startDovecot() {
    const d = this.dir;
    for (let attempt = 0; attempt < 5; attempt++) {
      this.imapsPort = await freePort();
      fs.writeFileSync(path.join(d, 'dovecot.conf'),
        dovecotConf({dir: d, certFile: this.certFile, port: this.imapsPort, lmtp: true}));
      this.dovecot = new Child(['/usr/sbin/dovecot', '-F', '-c', path.join(d, 'dovecot.conf')]);
      if (await untilListening([this.imapsPort], this.dovecot)) {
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
      this.submissionPort = await freePort();
      this.plainPort = await freePort();
      if (this.submissionPort === this.plainPort) continue;
      fs.writeFileSync(path.join(pf, 'main.cf'), `compatibility_level = 3.6
queue_directory = ${pf}/spool
data_directory = ${pf}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = upstream.example.test
mydomain = example.test
myorigin = upstream.example.test
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.1/32
maillog_file = ${pf}/maillog
maillog_file_prefixes = ${pf}
smtpd_tls_cert_file = ${this.certFile}
smtpd_tls_key_file = ${d}/key.pem
smtpd_tls_security_level = may
smtpd_sasl_type = dovecot
smtpd_sasl_path = ${d}/run/auth-client
smtpd_sasl_auth_enable = no
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
smtpd_peername_lookup = no
virtual_mailbox_domains = example.test
virtual_mailbox_maps = texthash:${pf}/vmailbox
virtual_transport = lmtp:unix:${d}/run/lmtp
alias_maps =
alias_database =
smtputf8_enable = no
in_flow_delay = 0s
smtpd_error_sleep_time = 0s
smtp_dns_support_level = disabled
lmtp_line_length_limit = 998
smtp_line_length_limit = 998
biff = no
`);
      fs.writeFileSync(path.join(pf, 'master.cf'), `${this.submissionPort} inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
${this.plainPort} inet n - n - - smtpd
  -o smtpd_tls_security_level=none
  -o smtpd_relay_restrictions=permit_mynetworks,reject
  -o smtpd_recipient_restrictions=permit_mynetworks,reject
${MASTER_SERVICES}`);
      execFileSync('/usr/sbin/postfix', ['-c', pf, 'check'], {stdio: 'pipe'});
      fs.rmSync(path.join(pf, 'spool/pid/master.pid'), {force: true});
      this.postfix = new Child(['/usr/sbin/postfix', '-c', pf, 'start-fg']);
      if (await untilListening([this.submissionPort, this.plainPort], this.postfix)) {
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
      execFile('/usr/bin/python3', ['-c', READ_MAILBOX, this.certFile, String(this.imapsPort), user],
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
