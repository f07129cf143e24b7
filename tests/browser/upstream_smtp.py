"""A small upstream SMTP server for the browser tests: loopback only, AUTH PLAIN accepted for one
user, every accepted message written to the folder given. Python's own smtpd module (3.11)."""
import base64
import os
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import asyncore  # noqa: E402
import smtpd  # noqa: E402

port, user, password, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


class Channel(smtpd.SMTPChannel):
    authed = False

    def smtp_EHLO(self, arg):
        if not arg:
            self.push("501 Syntax: EHLO hostname")
            return
        self._set_rset_state()
        self.seen_greeting = arg
        self.extended_smtp = True
        self.push("250-%s" % self.fqdn)
        self.push("250-AUTH PLAIN")
        self.push("250 8BITMIME")

    def smtp_AUTH(self, arg):
        parts = arg.split()
        if len(parts) != 2 or parts[0].upper() != "PLAIN":
            self.push("504 only AUTH PLAIN with its answer")
            return
        try:
            _, u, p = base64.b64decode(parts[1]).decode().split("\0")
        except Exception:
            self.push("501 bad answer")
            return
        if (u, p) != (user, password):
            self.push("535 5.7.8 bad credentials")
            return
        self.authed = True
        self.push("235 2.7.0 ok")

    def smtp_MAIL(self, arg):
        if not self.authed:
            self.push("530 5.7.0 authentication required")
            return
        super().smtp_MAIL(arg)


class Server(smtpd.SMTPServer):
    channel_class = Channel
    count = 0

    def process_message(self, peer, mailfrom, rcpttos, data, **kw):
        Server.count += 1
        with open(os.path.join(folder, "%d.eml" % Server.count), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


Server(("127.0.0.1", port), None, decode_data=False)
print("listening", flush=True)
asyncore.loop()
