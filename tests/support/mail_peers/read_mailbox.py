# Prints every message of one mailbox as JSON, [{uid, flags, raw (Base64)}], in UID order; read
# only over IMAPS, so nothing is marked seen. Arguments: CA file, IMAPS port, user, mailbox; the
# password comes in PEER_PASSWORD.
import base64, imaplib, json, os, re, ssl, sys

ctx = ssl.create_default_context(cafile=sys.argv[1])
m = imaplib.IMAP4_SSL('127.0.0.1', int(sys.argv[2]), ssl_context=ctx, timeout=30)
m.login(sys.argv[3], os.environ['PEER_PASSWORD'])
typ, d = m.select('"' + sys.argv[4] + '"', readonly=True)
if typ != 'OK':
    raise SystemExit('select: ' + repr(d))
typ, d = m.uid('SEARCH', None, 'ALL')
out = []
for uid in d[0].split():
    typ, d = m.uid('FETCH', uid, '(FLAGS BODY.PEEK[])')
    meta, raw = d[0][0], d[0][1]
    fl = re.search(rb'FLAGS \(([^)]*)\)', meta).group(1).split()
    out.append({'uid': int(uid), 'flags': [f.decode() for f in fl],
                'raw': base64.b64encode(raw).decode()})
m.logout()
sys.stdout.write(json.dumps(out))
