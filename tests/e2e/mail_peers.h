// Real mail peers for end-to-end tests: Dovecot and Postfix in a fresh temporary folder on free
// loopback ports, with a private certificate authority.
//
//   std::string why;
//   auto peers = e2e::MailPeers::Start({}, &why);     // users alice@ and bob@example.test
//   ASSERT_TRUE(peers) << why;
//   // the agent trusts the private CA:  "SSL_CERT_FILE=" + peers->ca_file()
//   // upstream SMTP:  127.0.0.1 : peers->submission_port()   (STARTTLS required, then AUTH)
//   //                 127.0.0.1 : peers->submissions_port()  (TLS from the first byte, AUTH)
//   //                 127.0.0.1 : peers->relay_port()        (STARTTLS offered, not required;
//   //                                                          loopback may send without AUTH)
//   //                 127.0.0.1 : peers->plain_port()        (no TLS at all; loopback may send
//   //                                                          without AUTH, AUTH is offered)
//   //                 127.0.0.1 : peers->wrong_name_port()   (TLS from the first byte with a
//   //                                                          certificate for another name)
//   // IMAP:  peers->imap_port() (plain, STARTTLS), peers->imaps_port() (TLS from the first byte)
//   peers->Deliver("bob@example.test", raw);            // straight into Bob's INBOX over LMTP
//   auto msgs = peers->WaitForMessages("bob@example.test", 1);   // raw bytes, UID, flags
//
// The certificates name 127.0.0.1 (IP) and "localhost", and also the DNS name "127.1"
// (MailPeers::kRemoteHost): the resolver reads "127.1" as 127.0.0.1 without any look-up, but a
// client that tells loopback hosts by their spelling takes it for a remote server, so tests can
// play a remote upstream on loopback with a certificate that still verifies.
// What Postfix accepts (over any port, from any authenticated or loopback client) goes into the
// Dovecot mailboxes over LMTP. Users log in to both with their e-mail address and password.
// StopPostfix/StartPostfix and StopDovecot/StartDovecot stop a peer by its PID and start it again
// on the same ports and folders (nothing is lost: the queue and the mailboxes stay). Everything
// stops when the object is destroyed, and the folder is removed (unless CORVANE_KEEP_PEERS is
// set in the environment, for reading the logs of a failed run).
//
// The folder, certificates and configuration files are made by tests/support/mail_peers/mail-peers,
// which the browser tests' peers use too; this class starts, watches and stops the programs.
//
// Needs (scripts/install-deps --test): dovecot-imapd dovecot-lmtpd postfix openssl python3.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "process.h"

#ifndef CORVANE_SOURCE_DIR
#error "the mail peers need CORVANE_SOURCE_DIR: their set-up lives in tests/support/mail_peers"
#endif

namespace e2e {

inline const std::string kMailPeersSetup = CORVANE_SOURCE_DIR "/tests/support/mail_peers";

struct MailUser {
  std::string email;
  std::string password;
};

struct MailPeersOptions {
  // Empty: alice@example.test ("alice-pw") and bob@example.test ("bob-pw").
  std::vector<MailUser> users;
  // Postfix's largest accepted message, in bytes.
  long long message_size_limit = 100LL << 20;
  // As Postfix does by default (and many servers alike), lines over 998 bytes are broken with
  // CR LF SPACE on the way; false lets them pass whole.
  bool fold_long_lines = true;
};

// One message of a mailbox as IMAP shows it.
struct MailboxMessage {
  uint32_t uid = 0;
  std::vector<std::string> flags;  // system flags ("\\Seen") and keywords ("CVNChecked")
  std::string raw;                 // the message's bytes as stored

  bool HasFlag(const std::string& f) const {
    for (const auto& x : flags)
      if (x == f) return true;
    return false;
  }
};

class MailPeers {
 public:
  static constexpr char kRemoteHost[] = "127.1";

  // Starts Dovecot, then Postfix; null with `why` filled when either does not come up.
  static std::unique_ptr<MailPeers> Start(MailPeersOptions options = {}, std::string* why = nullptr) {
    if (options.users.empty())
      options.users = {{"alice@example.test", "alice-pw"}, {"bob@example.test", "bob-pw"}};
    std::unique_ptr<MailPeers> p(new MailPeers(std::move(options)));
    std::string err;
    if (!p->prepare(&err) || !p->StartDovecotFresh(&err) || !p->StartPostfixFresh(&err)) {
      if (why) *why = err;
      return nullptr;
    }
    return p;
  }

  ~MailPeers() {
    StopPostfix();
    StopDovecot();
    if (!std::getenv("CORVANE_KEEP_PEERS")) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  MailPeers(const MailPeers&) = delete;
  MailPeers& operator=(const MailPeers&) = delete;

  const std::string& dir() const { return dir_; }
  // The private CA's certificate (PEM): hand it to a client as SSL_CERT_FILE.
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  const std::vector<MailUser>& users() const { return options_.users; }
  std::string password(const std::string& email) const {
    for (const auto& u : options_.users)
      if (u.email == email) return u.password;
    return "";
  }

  int imap_port() const { return imap_port_; }
  int imaps_port() const { return imaps_port_; }
  int submission_port() const { return submission_port_; }
  int submissions_port() const { return submissions_port_; }
  int relay_port() const { return relay_port_; }
  int plain_port() const { return plain_port_; }
  int smtp_port() const { return plain_port_; }  // the same listener, by its first name
  int wrong_name_port() const { return wrong_name_port_; }
  std::string lmtp_socket() const { return dir_ + "/run/lmtp"; }

  pid_t postfix_pid() const { return postfix_ ? postfix_pid_ : -1; }
  pid_t dovecot_pid() const { return dovecot_ ? dovecot_->pid() : -1; }
  std::string postfix_log() const { return read(dir_ + "/pf/maillog"); }
  std::string dovecot_log() const { return read(dir_ + "/log/dovecot.log"); }

  // SIGTERM to the Postfix master by its PID; true once it has exited.
  bool StopPostfix() {
    if (!postfix_) return true;
    // The master runs under the postfix script, which ends when the master has ended.
    if (postfix_pid_ > 0) kill(postfix_pid_, SIGTERM);
    else postfix_->Signal(SIGTERM);
    bool ok = postfix_->Wait(std::chrono::seconds(20)) != -2;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (postfix_pid_ > 0 && kill(postfix_pid_, 0) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    postfix_.reset();
    WaitPortsClosed(PostfixPorts());
    Hold(postfix_holds_, PostfixPorts());
    return ok;
  }
  // Starts Postfix again on the same ports (a few tries while a port is still held).
  bool StartPostfix(std::string* why = nullptr) {
    std::string err;
    for (int i = 0; i < 10; ++i) {
      if (LaunchPostfix(&err)) {
        postfix_holds_.clear();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (why) *why = err;
    return false;
  }
  bool StopDovecot() {
    if (!dovecot_) return true;
    dovecot_->Signal(SIGTERM);
    bool ok = dovecot_->Wait(std::chrono::seconds(20)) != -2;
    dovecot_.reset();
    WaitPortsClosed({imap_port_, imaps_port_});
    Hold(dovecot_holds_, {imap_port_, imaps_port_});
    return ok;
  }
  bool StartDovecot(std::string* why = nullptr) {
    std::string err;
    for (int i = 0; i < 10; ++i) {
      if (LaunchDovecot(&err)) {
        dovecot_holds_.clear();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (why) *why = err;
    return false;
  }

  // Delivers `raw` (CR LF line ends) into `user`'s INBOX over Dovecot's LMTP socket.
  bool Deliver(const std::string& user, const std::string& raw, std::string* why = nullptr,
               const std::string& from = "sender@example.test") {
    const std::string file = dir_ + "/deliver-" + std::to_string(++serial_) + ".eml";
    { std::ofstream(file, std::ios::binary) << raw; }
    static const char* kScript = R"PY(
import smtplib, sys
raw = open(sys.argv[2], 'rb').read()
c = smtplib.LMTP(sys.argv[1])
c.sendmail(sys.argv[3], [sys.argv[4]], raw)
c.quit()
)PY";
    std::string out;
    bool ok = python({kScript, lmtp_socket(), file, from, user}, {}, &out);
    std::filesystem::remove(file);
    if (!ok && why) *why = out;
    return ok;
  }

  // Appends every file of `folder`, in name order, to `user`'s `mailbox` in one IMAPS session.
  bool Append(const std::string& user, const std::string& folder, std::string* why = nullptr,
              const std::string& mailbox = "INBOX") {
    std::string out;
    bool ok = RunPython({kMailPeersSetup + "/append_mailbox.py", ca_file(),
                         std::to_string(imaps_port_), user, mailbox, folder},
                        {"PEER_PASSWORD=" + password(user)}, &out, std::chrono::seconds(900));
    if (!ok && why) *why = out;
    return ok;
  }

  // Every message of `mailbox` (read-only over IMAPS; nothing is marked seen), in UID order.
  // nullopt when the login or the read failed (`why` says why).
  std::optional<std::vector<MailboxMessage>> Messages(const std::string& user,
                                                      const std::string& mailbox = "INBOX",
                                                      std::string* why = nullptr) {
    std::string out;
    if (!RunPython({kMailPeersSetup + "/read_mailbox.py", ca_file(), std::to_string(imaps_port_),
                    user, mailbox},
                   {"PEER_PASSWORD=" + password(user)}, &out)) {
      if (why) *why = out;
      return std::nullopt;
    }
    auto v = corvane::ParseJSON(out);
    if (!v.ok() || !v->is_array()) {
      if (why) *why = "not JSON: " + out;
      return std::nullopt;
    }
    std::vector<MailboxMessage> msgs;
    for (const auto& e : v->as_array()) {
      const auto& o = e.as_object();
      MailboxMessage m;
      m.uid = static_cast<uint32_t>(o.at("uid").to_number<int64_t>());
      for (const auto& f : o.at("flags").as_array()) m.flags.emplace_back(f.as_string().c_str());
      auto raw = corvane::Base64Decode(std::string(o.at("raw").as_string().c_str()));
      if (raw.ok()) m.raw.assign(raw->begin(), raw->end());
      msgs.push_back(std::move(m));
    }
    return msgs;
  }

  // Polls until `mailbox` holds at least `count` messages (Postfix delivers in the background);
  // returns what it holds at the end.
  std::vector<MailboxMessage> WaitForMessages(const std::string& user, size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30),
                                              const std::string& mailbox = "INBOX") {
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<MailboxMessage> last;
    for (;;) {
      if (auto m = Messages(user, mailbox)) last = std::move(*m);
      if (last.size() >= count || std::chrono::steady_clock::now() > end) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // Runs /usr/bin/python3 with `args` (the first is the script text); its standard output (or,
  // on failure, both streams) in `out`.
  static bool python(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     std::string* out) {
    std::vector<std::string> argv = {"-c"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunPython(argv, env, out);
  }
  // Runs /usr/bin/python3 with `args` as they stand (a script file and its arguments).
  static bool RunPython(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::string* out, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<std::string> argv = {"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env);
    int rc = p.Wait(limit);
    if (rc == -2) p.Signal(SIGKILL), p.Wait();
    *out = rc == 0 ? p.Out() : p.Err() + p.Out();
    return rc == 0;
  }

 private:
  explicit MailPeers(MailPeersOptions o) : options_(std::move(o)), dir_(TempDir("mail-peers")) {}

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool run(std::vector<std::string> argv, std::string* why) {
    Process p(std::move(argv));
    int rc = p.Wait(std::chrono::seconds(60));
    if (rc != 0 && why) *why = p.Err() + p.Out();
    return rc == 0;
  }
  std::vector<int> PostfixPorts() const {
    return {submission_port_, submissions_port_, relay_port_, plain_port_, wrong_name_port_};
  }
  static bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }
  // While a peer is stopped its ports are held (bound with SO_REUSEADDR, not listening), so that
  // a port probe or an outgoing connection of another test cannot take one before it restarts;
  // the peer's own SO_REUSEADDR listeners still bind them.
  static void Hold(std::vector<std::unique_ptr<corvane::test::PortHold>>& holds,
                   const std::vector<int>& ports) {
    holds.clear();
    for (int port : ports) holds.push_back(std::make_unique<corvane::test::PortHold>(port));
  }
  static void WaitPortsClosed(const std::vector<int>& ports) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int port : ports)
      while (CanConnect(port) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static bool WaitPorts(const std::vector<int>& ports, Process& proc,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int port : ports)
      while (!CanConnect(port)) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (proc.Wait(std::chrono::milliseconds(0)) != -2) return false;  // it exited
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    return true;
  }

  bool prepare(std::string* why) {
    if (!getpwnam("postfix")) {
      *why = "no postfix user: install postfix (scripts/install-deps --test)";
      return false;
    }
    std::vector<std::string> argv = {kMailPeersSetup + "/mail-peers", "prepare", dir_};
    for (const auto& u : options_.users) argv.push_back(u.email + ":" + u.password);
    return run(std::move(argv), why);
  }

  bool StartDovecotFresh(std::string* why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      imap_port_ = FreePort();
      imaps_port_ = FreePort();
      if (imap_port_ == imaps_port_) continue;
      if (LaunchDovecot(why)) return true;
    }
    return false;
  }
  bool LaunchDovecot(std::string* why) {
    const std::string d = dir_;
    if (!run({kMailPeersSetup + "/mail-peers", "dovecot", d, std::to_string(imap_port_),
              std::to_string(imaps_port_)},
             why))
      return false;
    std::filesystem::remove(d + "/log/dovecot.log");
    dovecot_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"});
    if (WaitPorts({imap_port_, imaps_port_}, *dovecot_) && WaitSocket(lmtp_socket()) &&
        WaitSocket(d + "/run/auth-client"))
      return true;
    *why = "dovecot did not start: " + dovecot_->Err() + dovecot_->Out() + dovecot_log();
    dovecot_->Signal(SIGTERM);
    dovecot_->Wait(std::chrono::seconds(10));
    dovecot_.reset();
    return false;
  }
  static bool WaitSocket(const std::string& path) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool StartPostfixFresh(std::string* why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      submission_port_ = FreePort();
      submissions_port_ = FreePort();
      relay_port_ = FreePort();
      plain_port_ = FreePort();
      wrong_name_port_ = FreePort();
      if (LaunchPostfix(why)) return true;
    }
    return false;
  }
  bool LaunchPostfix(std::string* why) {
    const std::string d = dir_, pf = dir_ + "/pf";
    std::string err;
    if (!run({kMailPeersSetup + "/mail-peers", "postfix", d, std::to_string(submission_port_),
              std::to_string(submissions_port_), std::to_string(relay_port_),
              std::to_string(plain_port_), std::to_string(wrong_name_port_),
              std::to_string(options_.message_size_limit), options_.fold_long_lines ? "998" : "0"},
             &err)) {
      *why = "the postfix set-up failed: " + err;
      return false;
    }
    postfix_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/postfix", "-c", pf, "start-fg"});
    postfix_pid_ = -1;
    if (WaitPorts(PostfixPorts(), *postfix_)) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (postfix_pid_ <= 0 && std::chrono::steady_clock::now() < end) {
        postfix_pid_ = std::atoi(read(pf + "/spool/pid/master.pid").c_str());
        if (postfix_pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (postfix_pid_ > 0) return true;
    }
    *why = "postfix did not start: " + postfix_->Err() + postfix_->Out() + postfix_log();
    if (postfix_pid_ > 0) kill(postfix_pid_, SIGTERM);
    postfix_->Signal(SIGTERM);
    postfix_->Wait(std::chrono::seconds(10));
    postfix_.reset();
    return false;
  }

  MailPeersOptions options_;
  std::string dir_;
  int serial_ = 0;
  int imap_port_ = 0, imaps_port_ = 0;
  int submission_port_ = 0, submissions_port_ = 0, relay_port_ = 0, plain_port_ = 0;
  int wrong_name_port_ = 0;
  std::unique_ptr<Process> dovecot_;
  std::unique_ptr<Process> postfix_;
  pid_t postfix_pid_ = -1;
  std::vector<std::unique_ptr<corvane::test::PortHold>> dovecot_holds_, postfix_holds_;
};

}  // namespace e2e
