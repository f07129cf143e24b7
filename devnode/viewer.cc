#include "devnode/viewer.h"

#include <algorithm>
#include <cstdio>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "devnode/viewer_files.h"
#include "protect/email.h"
#include "protect/record_codec.h"
#include "protect/secure_keys.h"
#include "protect/secure_reply.h"

namespace corvane::devnode {
namespace {

// Compared against for an id the store does not know: a link check no authenticator has.
const std::string kUnknownLinkCheck(64, '-');

constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'self'; form-action 'none'; frame-ancestors 'none'; "
    "base-uri 'none'";

// What the reply text's sealed JSON holds besides the escaped text: the thread, an author of
// up to 256 bytes, the files commitment and the syntax.
constexpr size_t kReplyContentOverhead = 64 + 256 * 6 + 160;

Response WithHeaders(Response r) {
  r.headers.emplace_back("Content-Security-Policy", kPolicy);
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response Answer(json::object o, int status = 200) {
  Response r;
  r.status = status;
  r.body = ToJSON(o);
  return r;
}

Response Fail(int status, const std::string& error, const std::string& message) {
  return Answer(json::object{{"ok", false}, {"error", error}, {"message", message}}, status);
}

Response BadRequest(const std::string& message) { return Fail(400, "bad_request", message); }

Response TooMany() {
  return Fail(429, "too_many",
              "Too many codes were asked for just now. Wait a few minutes and try again.");
}

Response TooManyGuesses() {
  return Fail(429, "too_many",
              "Too many wrong codes were entered just now. Wait ten minutes and try again.");
}

// Every guess this address may make on this message is spent.
Response UsedUp() {
  return Fail(429, "too_many",
              "This address has had all the codes it can have for this message. Ask the "
              "sender to send it again.");
}

bool IsHex64(std::string_view s) { return IsHexOfSize(s, 64); }

// A string member, or none when it is missing or not a string.
std::optional<std::string> Text(const json::object& o, std::string_view key) {
  const json::value* v = FindFold(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The id and auth members, lower-cased, when both are 64 hex.
bool LinkMembers(const json::object& o, std::string& id, std::string& auth) {
  auto i = Text(o, "id");
  auto a = Text(o, "auth");
  if (!i || !a) return false;
  id = ASCIILower(TrimSpace(*i));
  auth = ASCIILower(TrimSpace(*a));
  return IsHex64(id) && IsHex64(auth);
}

const char* StateWord(int s) {
  static const char* const kWords[] = {"open", "withdrawn", "expired", "unknown"};
  return kWords[s];
}

std::string StateMessage(const std::string& word) {
  if (word == "withdrawn") return "The sender has withdrawn this message.";
  if (word == "expired") return "This message has expired and can no longer be read.";
  return "This link does not lead to a message. Check that you copied all of it.";
}

std::string WithoutPrefix(std::string s) {
  if (s.starts_with("protect: ")) s.erase(0, 9);
  return s;
}

}  // namespace

std::string NewSixDigitCode() {
  for (;;) {
    Bytes b = crypto::RandomOrDie(4, "no randomness for a verification code");
    const uint32_t v =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (v >= 4294000000u) continue;  // 4,294,000,000 is a multiple of 1,000,000
    char out[8];
    std::snprintf(out, sizeof out, "%06u", v % 1000000u);
    return out;
  }
}

Viewer::Viewer(const Options& options, SecureLinks& links, Store& store, Clock clock, Mailer mailer,
               ViewerLimits limits)
    : options_(options),
      links_(links),
      store_(store),
      clock_(clock ? std::move(clock) : Clock(NowUnixNano)),
      mailer_(mailer                 ? std::move(mailer)
              : options.smtp.empty() ? Mailer()
                                     : Mailer([server = options.smtp](const MailMessage& m) {
                                         return SendMail(server, m);
                                       })),
      limits_(limits) {
  if (mailer_) mail_thread_ = std::thread([this] { MailLoop(); });
}

Viewer::~Viewer() {
  {
    MutexLock lock(mail_mu_);
    stopping_ = true;
  }
  mail_cv_.notify_all();
  if (mail_thread_.joinable()) mail_thread_.join();
}

std::vector<std::pair<std::string, size_t>> Viewer::BodyLimits(size_t max_body) {
  return {{"/view/", std::min(max_body, kViewerBodyLimit)},
          {"/view/api/reply", std::max(max_body, kViewerReplyBodyLimit)}};
}

Response Viewer::Handle(const Request& r) {
  if (!r.path.starts_with("/view/api/")) {
    if (r.method != "GET" && r.method != "HEAD")
      return WithHeaders(ErrorResponse(405, "use GET for " + r.path));
    return WithHeaders(file(r));
  }
  if (r.method != "POST") return WithHeaders(ErrorResponse(405, "use POST for " + r.path));
  auto body = ParseJSON(r.body);
  if (!body.ok() || !body->is_object())
    return WithHeaders(BadRequest("The request is not a JSON object."));
  const json::object& o = body->as_object();
  const std::string_view route = std::string_view(r.path).substr(10);
  if (route == "start") return WithHeaders(start(o));
  if (route == "code") return WithHeaders(code(o));
  if (route == "verify") return WithHeaders(verify(o));
  if (route == "reply") return WithHeaders(reply(o));
  return WithHeaders(ErrorResponse(404, "no such endpoint: POST " + r.path));
}

Response Viewer::file(const Request& r) {
  std::string_view rest = std::string_view(r.path).substr(6);  // after "/view/"
  const StaticFile* f = nullptr;
  if (rest.starts_with("m/")) {
    // Every message has the same page: it reads the id from its own address.
    if (IsHex64(rest.substr(2))) f = FindViewerFile("viewer.html");
  } else if (rest != "viewer.html") {
    f = FindViewerFile(rest);
  }
  if (!f) return ErrorResponse(404, "no such file: " + r.path);
  Response out;
  out.content_type = f->content_type;
  out.body.assign(f->data, f->size);
  return out;
}

Viewer::Link Viewer::LookUp(const std::string& id, const std::string& auth) {
  Link l;
  // The authenticator first, in constant time, against the link check stored beside the
  // message, or a stand-in for an unknown id: until it matches, a known id costs what an
  // unknown one does.
  auto auth_bytes = HexDecode(auth);
  const std::string check = protect::LinkCheck(auth_bytes.ok() ? *auth_bytes : Bytes(32, 0));
  auto stored_check = links_.StoredLinkCheck(id);
  if (!stored_check.ok()) {
    LogWarning("devnode: the viewer could not read the store",
               {{"reason", stored_check.error().text()}});
    return l;
  }
  const bool known = stored_check->has_value() && (*stored_check)->size() == check.size();
  const std::string& expected = known ? **stored_check : kUnknownLinkCheck;
  if (!(ConstantTimeEqual(AsBytes(check), AsBytes(expected)) & known)) return l;

  auto withdrawn = store_.Get(kSecureWithdrawnKind, id);
  auto stored = store_.Get(kSecureMessageKind, id);
  if (!withdrawn.ok() || !stored.ok()) {
    LogWarning("devnode: the viewer could not read the store",
               {{"reason", (!withdrawn.ok() ? withdrawn.error() : stored.error()).text()}});
    return l;
  }
  if (!*stored) return l;
  auto m = protect::DecodeRecord<protect::SecureMessage>(**stored);
  Status intact = m.ok() ? m->Verify() : Status(m.error());
  if (!intact.ok() || m->id != id) {
    LogWarning("devnode: a stored secure message is damaged",
               {{"id", id}, {"reason", intact.ok() ? "another id" : intact.error().text()}});
    return l;
  }
  auto secret = links_.GateSecret(*m);
  if (!secret.ok()) {
    LogWarning("devnode: a secure message's gate does not open",
               {{"id", id}, {"reason", secret.error().text()}});
    return l;
  }
  if (secret->link_check.size() != check.size() ||
      !ConstantTimeEqual(AsBytes(check), AsBytes(secret->link_check)))
    return l;
  if (*withdrawn) {
    l.state = State::kWithdrawn;
  } else if (m->expires_nano <= clock_()) {
    l.state = State::kExpired;
  } else {
    l.state = State::kOpen;
  }
  l.message = std::move(*m);
  l.secret = std::move(*secret);
  return l;
}

Response Viewer::start(const json::object& o) {
  std::string id, auth;
  if (!LinkMembers(o, id, auth)) return BadRequest("The link is not complete.");
  Link l = LookUp(id, auth);
  if (l.state != State::kOpen)
    return Answer(json::object{{"state", StateWord(static_cast<int>(l.state))}});
  return Answer(
      json::object{{"state", "open"},
                   {"pass", l.message.pass},
                   {"from_email", l.message.from_email},
                   {"expires", FormatRFC3339(TimePoint::FromUnixNano(l.message.expires_nano), 0)}});
}

namespace {

// The answer of a route for a message that is not open.
Response NotOpen(const char* word) {
  return Fail(std::string(word) == "unknown" ? 404 : 410, word, StateMessage(word));
}

}  // namespace

Response Viewer::code(const json::object& o) {
  std::string id, auth;
  if (!LinkMembers(o, id, auth)) return BadRequest("The link is not complete.");
  const std::string email = protect::NormalizeEmail(Text(o, "email").value_or(""));
  if (!protect::ValidEmail(email)) return Fail(400, "bad_email", "That is not an e-mail address.");
  Link l = LookUp(id, auth);
  if (l.state != State::kOpen) return NotOpen(StateWord(static_cast<int>(l.state)));

  // Every address walks the whole list and gets a code, so that the work does not tell.
  bool recipient = false;
  for (const auto& a : l.secret.recipients) recipient |= a == email;
  for (const auto& a : l.secret.hidden) recipient |= a == email;
  const std::string code = NewSixDigitCode();
  const int64_t now = clock_();
  {
    MutexLock lock(mu_);
    // At most once a second: a full table that nothing left yet stays full, and
    // walking it for every refused request would make a flood costly.
    if (now - pruned_ns_ >= kNanosPerSecond) PruneLocked(now);
    auto m = messages_.find(id);
    if (m != messages_.end() && InWindow(m->second.requests, now) >= limits_.per_message)
      return TooMany();
    Address* a = AddressLocked(id, l.message.expires_nano, email, now);
    if (a == nullptr || InWindow(a->requests, now) >= limits_.per_address) return TooMany();
    if (a->wrong_total >= limits_.guesses_per_life) return UsedUp();
    messages_[id].requests.times.push_back(now);
    a->requests.times.push_back(now);
    a->code = Code{code, recipient, now + limits_.code_lifetime.count(), limits_.code_tries};
  }
  if (recipient) {
    MailMessage m;
    m.from = options_.mail_from != Options{}.mail_from
                 ? options_.mail_from
                 : "secure@" + ASCIILower(TrimSpace(links_.viewer_key().domain));
    m.to = email;
    m.subject = "Your code to read a secure message";
    m.body = "You asked to read a secure message that " + l.message.from_email +
             " sent you.\n\nYour code: " + code +
             "\n\nEnter it on the page of the message. It is valid for " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::minutes>(limits_.code_lifetime).count()) +
             " minutes.\nIf you did not ask for it, you can ignore this mail.\n";
    EnqueueMail(std::move(m));
  }
  return Answer(json::object{{"ok", true}});
}

int Viewer::InWindow(Counter& c, int64_t now) const {
  std::erase_if(c.times, [&](int64_t t) { return t <= now - limits_.rate_window.count(); });
  return static_cast<int>(c.times.size());
}

void Viewer::ResizedLocked(const std::string& id, size_t before, size_t after) {
  if (before > 0) by_size_.erase({before, id});
  if (after > 0) by_size_.insert({after, id});
}

Viewer::Address* Viewer::AddressLocked(const std::string& id, int64_t expires_ns,
                                       const std::string& email, int64_t now) {
  auto m = messages_.find(id);
  if (m != messages_.end()) {
    auto a = m->second.addresses.find(email);
    if (a != m->second.addresses.end()) return &a->second;
    if (m->second.addresses.size() >= limits_.max_addresses_per_message) return nullptr;
  }
  if (addresses_ >= limits_.max_addresses && !MakeRoomLocked(id)) return nullptr;
  if (m == messages_.end()) m = messages_.emplace(id, MessageState{expires_ns, {}, {}}).first;
  const size_t before = m->second.addresses.size();
  Address& a = m->second.addresses[email];
  a.made_ns = now;
  ++addresses_;
  ResizedLocked(id, before, before + 1);
  return &a;
}

bool Viewer::MakeRoomLocked(const std::string& id) {
  auto mine_it = messages_.find(id);
  const size_t mine = mine_it == messages_.end() ? 0 : mine_it->second.addresses.size();
  if (by_size_.empty()) return false;
  const auto [largest, victim_id] = *std::prev(by_size_.end());
  if (victim_id == id || largest <= std::max(limits_.min_share, mine + 1)) return false;
  auto m = messages_.find(victim_id);
  // The address that costs least to forget: fewest wrong guesses, then the newest.
  auto victim = m->second.addresses.begin();
  for (auto it = victim; it != m->second.addresses.end(); ++it) {
    const Address& a = it->second;
    const Address& v = victim->second;
    if (a.wrong_total < v.wrong_total || (a.wrong_total == v.wrong_total && a.made_ns > v.made_ns))
      victim = it;
  }
  EraseAddressLocked(m, victim);
  return true;
}

void Viewer::EraseAddressLocked(std::map<std::string, MessageState>::iterator m,
                                std::map<std::string, Address>::iterator a) {
  const size_t before = m->second.addresses.size();
  m->second.addresses.erase(a);
  --addresses_;
  ResizedLocked(m->first, before, before - 1);
  if (m->second.addresses.empty() && m->second.requests.times.empty()) messages_.erase(m);
}

void Viewer::PruneLocked(int64_t now) {
  pruned_ns_ = now;
  std::erase_if(sessions_, [&](const auto& e) { return e.second.expires_ns <= now; });
  for (auto m = messages_.begin(); m != messages_.end();) {
    auto next = std::next(m);
    MessageState& ms = m->second;
    if (ms.expires_ns <= now) {
      // The message can no longer be read: what was counted for it goes.
      addresses_ -= ms.addresses.size();
      ResizedLocked(m->first, ms.addresses.size(), 0);
      messages_.erase(m);
      m = next;
      continue;
    }
    InWindow(ms.requests, now);
    const size_t before = ms.addresses.size();
    for (auto it = ms.addresses.begin(); it != ms.addresses.end();) {
      Address& a = it->second;
      if (a.code.expires_ns != 0 && a.code.expires_ns <= now) a.code = Code{};
      const bool requests = InWindow(a.requests, now) > 0;
      const bool wrong = InWindow(a.wrong, now) > 0;
      // Wrong guesses are kept for the message's life: they bound what can still be tried.
      const bool idle = a.code.expires_ns == 0 && !requests && !wrong && a.wrong_total == 0;
      it = idle ? ms.addresses.erase(it) : std::next(it);
    }
    addresses_ -= before - ms.addresses.size();
    ResizedLocked(m->first, before, ms.addresses.size());
    if (ms.addresses.empty() && ms.requests.times.empty()) messages_.erase(m);
    m = next;
  }
}

Response Viewer::verify(const json::object& o) {
  std::string id, auth;
  if (!LinkMembers(o, id, auth)) return BadRequest("The link is not complete.");
  const std::string email = protect::NormalizeEmail(Text(o, "email").value_or(""));
  if (!protect::ValidEmail(email)) return Fail(400, "bad_email", "That is not an e-mail address.");
  std::string typed;
  for (char c : Text(o, "code").value_or(""))
    if (c != ' ' && c != '\t' && c != '-') typed.push_back(c);
  const bool well_formed = typed.size() == 6 && std::all_of(typed.begin(), typed.end(), [](char c) {
                             return c >= '0' && c <= '9';
                           });
  Link l = LookUp(id, auth);
  if (l.state != State::kOpen) return NotOpen(StateWord(static_cast<int>(l.state)));

  const int64_t now = clock_();
  Bytes token;
  {
    MutexLock lock(mu_);
    Address* a = nullptr;
    if (auto m = messages_.find(id); m != messages_.end()) {
      auto it = m->second.addresses.find(email);
      if (it != m->second.addresses.end()) a = &it->second;
    }
    if (a != nullptr && a->code.expires_ns != 0 && a->code.expires_ns <= now) a->code = Code{};
    if (a == nullptr || a->code.expires_ns == 0)
      return Fail(400, "no_code", "No code is waiting for this address. Ask for a new one.");
    Code& c = a->code;
    auto tries_left = [&] {
      return std::min(c.tries_left, limits_.guesses_per_life - a->wrong_total);
    };
    if (!well_formed) {
      return Answer(json::object{{"ok", false},
                                 {"error", "wrong_code"},
                                 {"tries_left", tries_left()},
                                 {"message", "The code has six digits."}},
                    400);
    }
    if (InWindow(a->wrong, now) >= limits_.guesses_per_window) return TooManyGuesses();
    const bool match = ConstantTimeEqual(AsBytes(typed), AsBytes(c.code)) && c.real;
    if (!match) {
      ++a->wrong_total;
      a->wrong.times.push_back(now);
      --c.tries_left;
      if (tries_left() <= 0) {
        c = Code{};
        return Fail(400, "code_used_up", "That code was wrong too many times. Ask for a new one.");
      }
      return Answer(json::object{{"ok", false},
                                 {"error", "wrong_code"},
                                 {"tries_left", tries_left()},
                                 {"message", "That code is not right."}},
                    400);
    }
    c = Code{};
    if (sessions_.size() >= limits_.max_sessions) PruneLocked(now);
    if (sessions_.size() >= limits_.max_sessions) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
        return a.second.made_ns < b.second.made_ns;
      });
      sessions_.erase(oldest);
    }
    token = crypto::RandomOrDie(32, "no randomness for a viewer session");
    sessions_[HexEncode(crypto::SHA256(token))] =
        Session{id, email, now + limits_.session_lifetime.count(), now, 0};
  }
  return Answer(json::object{{"ok", true},
                             {"session", HexEncode(token)},
                             {"server_key", Base64Encode(l.secret.k_server)},
                             {"message", l.message.ToJSON()}});
}

Response Viewer::reply(const json::object& o) {
  const std::string token = ASCIILower(TrimSpace(Text(o, "session").value_or("")));
  auto token_bytes = HexDecode(token);
  const std::string key = HexEncode(
      crypto::SHA256(token_bytes.ok() && token_bytes->size() == 32 ? *token_bytes : Bytes()));
  const int64_t now = clock_();
  Session s;
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second.expires_ns <= now || !IsHex64(token))
      return Fail(401, "session",
                  "This page was open too long. Confirm your address again to reply.");
    s = it->second;
  }

  auto reply_text = Text(o, "text");
  const json::value* list = FindFold(o, "files");
  if (!reply_text && FindFold(o, "text") && !FindFold(o, "text")->is_null())
    return BadRequest("The reply's text is not text.");
  if (list && !list->is_null() && !list->is_array())
    return BadRequest("The reply's files are not a list.");
  std::vector<protect::SecureAttachment> files;
  size_t total = 0;
  if (list && list->is_array()) {
    if (list->as_array().size() > protect::kReplyMaxFiles)
      return Fail(400, "too_large", "A reply can carry at most 20 files.");
    for (const auto& f : list->as_array()) {
      auto a = protect::SecureAttachment::FromJSON(f);
      if (!a.ok() || !f.is_object())
        return BadRequest("A file of the reply is not readable: " +
                          (a.ok() ? std::string("not an object") : a.error().text()));
      total += a->data.size();
      files.push_back(std::move(*a));
    }
  }
  const std::string body_text = reply_text.value_or("");
  if (body_text.empty() && files.empty()) return BadRequest("The reply is empty.");
  if (ToJSON(json::value(body_text)).size() + kReplyContentOverhead > protect::kReplyMaxCT - 16)
    return Fail(400, "too_large", "The reply's text is too long.");
  if (total > protect::kReplyMaxFileBytes)
    return Fail(400, "too_large", "A reply's files can be at most 10,000,000 bytes together.");
  if (!files.empty()) {
    if (auto st = protect::CheckReplyFiles(files); !st.ok())
      return Fail(400, "bad_file",
                  "This file cannot be sent: " + WithoutPrefix(st.error().text()) + ".");
  }

  // A withdrawn or expired message takes no more replies, whatever the session.
  auto withdrawn = store_.Get(kSecureWithdrawnKind, s.id);
  auto stored = store_.Get(kSecureMessageKind, s.id);
  if (!withdrawn.ok() || !stored.ok() || !*stored) return NotOpen("unknown");
  if (*withdrawn) return NotOpen("withdrawn");
  auto m = protect::DecodeRecord<protect::SecureMessage>(**stored);
  if (!m.ok()) return NotOpen("unknown");
  if (m->expires_nano <= now) return NotOpen("expired");

  {
    // Counted before the reply is written, so that parallel requests cannot pass the limit.
    MutexLock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end())
      return Fail(401, "session",
                  "This page was open too long. Confirm your address again to reply.");
    if (it->second.replies >= limits_.replies_per_session)
      return Fail(429, "too_many", "You cannot send more replies to this message from here.");
    ++it->second.replies;
  }
  auto written = links_.Reply(s.id, s.email, body_text, files);
  if (!written.ok()) {
    LogWarning("devnode: a viewer reply failed", {{"reason", written.error().text()}});
    return Fail(500, "failed", "The reply could not be sent: " + written.error().text());
  }
  if (!written->mail_error.empty())
    LogWarning("devnode: the reply notice could not be mailed", {{"reason", written->mail_error}});
  return Answer(json::object{{"ok", true}, {"id", written->id}, {"mailed", written->mailed}});
}

Response Viewer::DevCode(const Request& r) {
  const std::string id = ASCIILower(TrimSpace(r.Query("id")));
  const std::string email = protect::NormalizeEmail(r.Query("email"));
  const int64_t now = clock_();
  MutexLock lock(mu_);
  const Code* c = nullptr;
  if (auto m = messages_.find(id); m != messages_.end()) {
    auto a = m->second.addresses.find(email);
    if (a != m->second.addresses.end()) c = &a->second.code;
  }
  if (c == nullptr || !c->real || c->expires_ns == 0 || c->expires_ns <= now)
    return Answer(json::object{{"found", false}}, 404);
  return Answer(json::object{{"code", c->code}});
}

void Viewer::EnqueueMail(MailMessage m) {
  if (!mailer_) return;
  MutexLock lock(mail_mu_);
  if (mail_.size() >= limits_.max_queued_mail) {
    LogWarning("devnode: the viewer's mail queue is full; a code mail is dropped");
    return;
  }
  mail_.push_back(std::move(m));
  mail_cv_.notify_all();
}

void Viewer::MailLoop() {
  MutexLock lock(mail_mu_);
  for (;;) {
    mail_cv_.wait(lock.native(),
                  [this]() REQUIRES(mail_mu_) { return stopping_ || !mail_.empty(); });
    if (stopping_) return;  // what is still queued is dropped
    MailMessage m = std::move(mail_.front());
    mail_.pop_front();
    mail_busy_ = true;
    lock.Unlock();
    if (auto st = mailer_(m); !st.ok())
      LogWarning("devnode: a viewer code could not be mailed",
                 {{"email", m.to}, {"reason", st.error().text()}});
    lock.Lock();
    mail_busy_ = false;
    mail_cv_.notify_all();
  }
}

void Viewer::FlushMail() {
  MutexLock lock(mail_mu_);
  mail_cv_.wait(lock.native(),
                [this]() REQUIRES(mail_mu_) { return mail_.empty() && !mail_busy_; });
}

}  // namespace corvane::devnode
