# Appends every file of a folder, in name order, to one mailbox in one IMAPS session. Arguments:
# CA file, IMAPS port, user, mailbox, folder; the password comes in PEER_PASSWORD.
import imaplib, os, ssl, sys

ca, port, user, mailbox, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
c = imaplib.IMAP4_SSL('127.0.0.1', port, ssl_context=ssl.create_default_context(cafile=ca))
c.login(user, os.environ['PEER_PASSWORD'])
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), 'rb') as f:
        c.append('"' + mailbox + '"', None, None, f.read())
c.logout()
