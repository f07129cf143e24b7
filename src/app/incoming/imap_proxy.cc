/*
 * Sits between a local mail program and the real IMAP server and swaps the content of protected
 * messages for opened copies. A Session handles the login itself, signs in to the server with the
 * same credentials, then relays one command at a time. SELECT resets what is known of the mailbox,
 * a server search finds the UIDs of protected messages, and a FETCH of their content is held back
 * until IMAPProxy::Open has checked them and RestoreMessage has rebuilt them. Sessions share the
 * proxy's statistics, search marks and cache of opened copies, while the holder at the end starts,
 * stops and resumes the proxy from saved settings.
 */
#include "app/incoming/imap_proxy.h"

#include <algorithm>
#include <limits>
#include <set>

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/incoming/watcher.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/parts_manifest.h"
#include "app/outgoing/protect_text.h"
#include "app/outgoing/smtp_proxy.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/encoded_words.h"
#include "net/imap_client.h"
#include "net/imap_parser.h"
#include "net/imap_server_message.h"
#include "net/smtp_protocol.h"

namespace corvane::app {
namespace {

using net::IMAPServerConn;
using Read = net::IMAPServerConn::Read;
// How long a silent mail program is kept, both between commands and from the start of an IDLE;
// after that it gets a BYE.
constexpr auto kBetweenCommands = std::chrono::minutes(30);
// During IDLE one thread serves both sides, so this is also about the longest a server notice
// waits before it is read.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// Counted in bytes before encoding, so the Base64 form in the header can be longer.
constexpr size_t kMaxReason = 300;

// The search that finds every message carrying one of the protection markers.
constexpr char kMarkerSearch[] =
    "OR OR BODY \"corvane-signature:v1:\" BODY \"kelenc:v1:\" BODY \"corvane-reply:v1:\"";

bool StartsFold(std::string_view s, std::string_view p) { return ASCIIStartsWithFold(s, p); }

// Capabilities the proxy cannot honour: they would change the framing under it (compression,
// TLS, binary literals), log in again, or hand the mail program a message's stored bytes or
// text by another road than FETCH.
bool DropCapability(std::string_view cap) {
  // Names are compared as lower-case prefixes, so "auth=" covers AUTH=PLAIN and AUTH=XOAUTH2
  // alike, and "binary" needs no exact match.
  const std::string u = ASCIILower(cap);
  for (std::string_view p : {"compress=", "auth=", "binary", "starttls", "logindisabled",
                             "urlauth", "urlfetch", "notify", "preview", "snippet", "convert",
                             "catenate", "sasl-ir", "login-referrals"}) {
    if (u.rfind(p, 0) == 0) return true;
  }
  return false;
}

// Splits on spaces and joins the surviving words with single ones: "IMAP4rev1 COMPRESS=DEFLATE
// IDLE" becomes "IMAP4rev1 IDLE". Empty words from doubled spaces vanish, and an empty list gives
// an empty string.
std::string FilterCapabilities(std::string_view list) {
  std::string out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t sp = list.find(' ', start);
    if (sp == std::string_view::npos) sp = list.size();
    std::string_view w = list.substr(start, sp - start);
    if (!w.empty() && !DropCapability(w)) {
      if (!out.empty()) out += " ";
      out += w;
    }
    start = sp + 1;
  }
  return out;
}

// A response's text with its capability list filtered, when it carries one.
void FilterCapabilityText(std::string& text) {
  // The untagged form: 13 is the length of "* CAPABILITY ", so what follows it is the bare list.
  if (StartsFold(text, "* CAPABILITY ")) {
    text = "* CAPABILITY " + FilterCapabilities(std::string_view(text).substr(13));
    return;
  }
  // The other form is a response code inside a greeting or an OK, as in "* OK [CAPABILITY
  // IMAP4rev1 IDLE] ready". It has to begin within the first 65 bytes; further in, the words are
  // taken for ordinary text and left alone.
  size_t at = ASCIILower(text).find("[capability ");
  if (at == std::string::npos || at > 64) return;
  size_t close = text.find(']', at);
  if (close == std::string::npos) return;
  // 12 is the length of "[capability ". The text before the list and everything from the closing
  // bracket on are kept as they were.
  const size_t list_at = at + 12;
  text = text.substr(0, list_at) + FilterCapabilities(text.substr(list_at, close - list_at)) +
         text.substr(close);
}

// Writes a parsed item back in wire form, going down into nested lists. The response comes along
// because a string's bytes may lie in its literals and not in the item itself.
void AppendItem(const net::IMAPResponse& r, const net::IMAPItem& it, std::string& out) {
  using K = net::IMAPItem::Kind;
  switch (it.kind) {
    case K::kAtom:
    case K::kNumber:
      out += it.text;
      return;
    case K::kNil:
      out += "NIL";
      return;
    case K::kString:
      out += net::IMAPString(r.Str(it));
      return;
    case K::kList:
      out += "(";
      for (size_t i = 0; i < it.list.size(); ++i) {
        if (i) out += " ";
        AppendItem(r, it.list[i], out);
      }
      out += ")";
      return;
  }
}

// The items of a FETCH an opened copy answers.
bool ContentItem(const net::IMAPFetchItem& i) {
  // RFC822.SIZE and BODYSTRUCTURE belong here because they describe the bytes, and the opened copy
  // differs from the stored message in length and structure. FLAGS, UID and the like are not
  // listed and keep the server's values.
  const std::string& n = i.name;
  return n == "RFC822" || n == "RFC822.HEADER" || n == "RFC822.TEXT" || n == "RFC822.SIZE" ||
         n == "BODY" || n == "BODY.PEEK" || n == "BODYSTRUCTURE";
}

bool BinaryItem(const net::IMAPFetchItem& i) { return i.name.rfind("BINARY", 0) == 0; }

// The words of a LOGIN: atoms, quoted strings and literals.
std::vector<std::string> Astrings(const net::IMAPRawCommand& raw, std::string_view args,
                                  size_t args_at) {
  // args_at is where args begins in raw.text, so that word ends here can be compared with literal
  // positions there. This relies on args being the tail of the text.
  std::vector<std::string> out;
  size_t i = 0;
  size_t next_literal = 0;
  while (i < args.size()) {
    while (i < args.size() && args[i] == ' ') ++i;
    if (i >= args.size()) break;
    if (args[i] == '"') {
      std::string s;
      for (++i; i < args.size() && args[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (args[i] == '\\' && i + 1 < args.size()) ++i;
        s.push_back(args[i]);
      }
      // Steps over the closing quote. If the quote is missing this goes one past the end, and the
      // outer loop simply stops.
      ++i;
      out.push_back(std::move(s));
      continue;
    }
    size_t end = args.find(' ', i);
    if (end == std::string_view::npos) end = args.size();
    std::string_view w = args.substr(i, end - i);
    // A word such as {6} stands for a literal only if it ends exactly where one was read. In "a
    // LOGIN bob {6}" args starts at 8 and the word ends 7 bytes in, which gives 15, the literal's
    // position. A password that merely looks like {6} fails this test and stays a plain word.
    if (w.size() >= 3 && w.front() == '{' && w.back() == '}' && next_literal < raw.literals.size() &&
        raw.literal_at[next_literal] == args_at + end) {
      out.push_back(raw.literals[next_literal++]);
    } else {
      out.emplace_back(w);
    }
    i = end;
  }
  return out;
}

// Makes a reason fit for a single header line. Line breaks and tabs become spaces first, since a
// raw line break would end the header field early.
std::string ASCIIReason(std::string_view reason) {
  std::string r;
  for (char c : reason) r.push_back(c == '\r' || c == '\n' || c == '\t' ? ' ' : c);
  if (r.size() > kMaxReason) {
    // Steps back over UTF-8 continuation bytes so that no character is cut in half. If a
    // three-byte character starts at 299, byte 300 is a continuation, the cut moves to 299 and the
    // whole character is dropped.
    size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;
    r.resize(cut);
  }
  // Printable ASCII goes out as it is. Other bytes, control characters included, turn the whole
  // reason into one Base64 encoded word, after invalid UTF-8 has been repaired.
  bool ascii = std::all_of(r.begin(), r.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (ascii) return r;
  if (!ValidUTF8(r)) r = RepairUTF8(r);
  return "=?UTF-8?B?" + Base64Encode(AsBytes(r)) + "?=";
}

// Gives the line to put above the text, or an empty string when the verdict is good and the text
// should stand alone. The headline gets a full stop unless it already ends a sentence.
std::string FirstLineFor(const protect::Verdict& v) {
  if (v.outcome == protect::Outcome::kVerified || v.outcome == protect::Outcome::kSecureReply) {
    return {};
  }
  if (v.outcome == protect::Outcome::kTampered) return kTamperedFirstLine;
  std::string h =
      v.headline.empty() ? std::string("this message could not be confirmed") : v.headline;
  std::string line = "Corvane: " + h;
  if (line.back() != '.' && line.back() != '!' && line.back() != '?') line += ".";
  return line;
}

// --- one connection ---

class Session final : public net::IMAPServerSession {
 public:
  // The session shares ownership of the proxy, so the proxy outlives a connection still being
  // served.
  Session(std::shared_ptr<IMAPProxy> proxy) : p_(std::move(proxy)) {}
  ~Session() override { SecureWipe(user_); }

  // May come from another thread while Serve is blocked. If there is no server connection yet, the
  // flag stays set and SignIn cancels the client as soon as it stores it.
  void Cancel() override {
    MutexLock lock(mu_);
    cancelled_ = true;
    if (up_) up_->Cancel();
  }

  // Runs one connection from greeting to end. The relay loop needs up_, which a successful login()
  // sets, so nothing is relayed before that.
  void Serve(IMAPServerConn& conn) override {
    c_ = &conn;
    p_->note([](IMAPProxyStats& s) { ++s.connections; });
    // LITERAL+ is offered whether or not the real server knows it, because send() turns such
    // literals into synchronising ones.
    if (!write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+] Corvane IMAP proxy ready\r\n"))
      return;
    if (!login()) return;
    RelayLoop();
    if (up_) up_->Close();
  }

 private:
  // One FETCH answer about a protected message, kept back until an opened copy can answer it. When
  // `stored` is filled, the message needs no second download.
  struct Held {
    net::IMAPResponse response;
    uint32_t uid = 0;
    std::string stored;  // the whole stored message when the answer carried it
  };

  // Goes round out_, so text gathered there has to be flushed first wherever order matters.
  bool write(std::string_view bytes) { return c_->Write(bytes).ok(); }

  // The buffer is emptied even when the write fails; the result tells the caller that the
  // connection is over.
  bool flush() {
    if (out_.empty()) return true;
    bool ok = write(out_);
    out_.clear();
    return ok;
  }

  // --- before login ---

  bool login() {
    // Commands are answered here without touching the network until credentials arrive. A refused
    // login leaves the loop running, so the mail program can try again on the same connection.
    bool first = true;
    for (;;) {
      net::IMAPRawCommand raw;
      Read r = c_->ReadCommand(raw, kBetweenCommands);
      if (r == Read::kNothing) {
        write("* BYE autologout\r\n");
        return false;
      }
      if (r != Read::kCommand) return false;
      // Tested on the first command alone, before anything is parsed or answered.
      if (first && net::LooksLikeHTTP(raw.text)) return false;  // a web page, not a mail program
      first = false;
      auto cmd = net::ParseIMAPCommand(raw.text);
      // Without a parsed command there is no tag to answer with, so the BAD is untagged and the
      // loop goes on.
      if (!cmd) {
        if (!write("* BAD " + cmd.error().text() + "\r\n")) return false;
        continue;
      }
      const std::string& t = cmd->tag;
      if (cmd->name == "CAPABILITY") {
        if (!write("* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+\r\n" + t +
                   " OK CAPABILITY completed\r\n"))
          return false;
      } else if (cmd->name == "NOOP") {
        if (!write(t + " OK NOOP completed\r\n")) return false;
      } else if (cmd->name == "LOGOUT") {
        write("* BYE logging out\r\n" + t + " OK LOGOUT completed\r\n");
        return false;
      } else if (cmd->name == "ID") {
        if (!write("* ID NIL\r\n" + t + " OK ID completed\r\n")) return false;
      } else if (cmd->name == "LOGIN") {
        // The length difference gives the offset of the arguments within the text, which Astrings
        // needs to match literals.
        auto words = Astrings(raw, cmd->args, raw.text.size() - cmd->args.size());
        if (words.size() != 2) {
          if (!write(t + " BAD LOGIN needs a user name and a password\r\n")) return false;
          continue;
        }
        auto done = SignIn(t, words[0], words[1]);
        SecureWipe(words[1]);
        // An empty optional means the refusal is already written and the loop continues; a value
        // ends login() with that result.
        if (done) return *done;
      } else if (cmd->name == "AUTHENTICATE") {
        auto done = authenticate(t, cmd->args);
        if (done) return *done;
      } else if (cmd->name == "STARTTLS") {
        if (!write(t + " BAD this local connection never leaves the computer; no TLS\r\n"))
          return false;
      } else {
        if (!write(t + " BAD log in first\r\n")) return false;
      }
    }
  }

  // SASL PLAIN: "authzid NUL user NUL password", with the initial response or after "+ ".
  std::optional<bool> authenticate(const std::string& tag, std::string_view args) {
    // With no space, sp is npos and substr takes the whole argument as the mechanism name.
    size_t sp = args.find(' ');
    std::string mech = ASCIILower(args.substr(0, sp));
    if (mech != "plain") {
      if (!write(tag + " NO only PLAIN is offered\r\n")) return false;
      return std::nullopt;
    }
    std::string response = sp == std::string_view::npos ? "" : std::string(args.substr(sp + 1));
    // No initial response came with the command, so an empty challenge asks for it and the next
    // line is read as the response, with two minutes to arrive.
    if (response.empty()) {
      if (!write("+ \r\n")) return false;
      net::IMAPRawCommand line;
      if (c_->ReadCommand(line, std::chrono::minutes(2)) != Read::kCommand) return false;
      response = std::move(line.text);
    }
    // A lone asterisk is how SASL over IMAP lets the client call off the exchange. It is tested
    // before decoding, since it is not Base64.
    if (response == "*") {
      if (!write(tag + " BAD authentication cancelled\r\n")) return false;
      return std::nullopt;
    }
    // In an initial response "=" stands for an empty one, because an empty argument could not be
    // told from a missing one.
    auto decoded = Base64Decode(response == "=" ? "" : response);
    SecureWipe(response);
    if (!decoded) {
      if (!write(tag + " BAD the response is not Base64\r\n")) return false;
      return std::nullopt;
    }
    std::string plain(AsString(*decoded));
    SecureWipe(*decoded);
    // Two NULs are required. For NUL "bob" NUL "pw" they are at 0 and 4, so the user is the 3
    // bytes from 1 and the password starts at 5. What stands before the first NUL is not used.
    size_t a = plain.find('\0');
    size_t b = a == std::string::npos ? std::string::npos : plain.find('\0', a + 1);
    if (b == std::string::npos) {
      SecureWipe(plain);
      if (!write(tag + " BAD malformed PLAIN response\r\n")) return false;
      return std::nullopt;
    }
    std::string user = plain.substr(a + 1, b - a - 1);
    std::string pass = plain.substr(b + 1);
    SecureWipe(plain);
    auto done = SignIn(tag, user, pass);
    SecureWipe(pass);
    return done;
  }

  // The login passed on to the real server. nullopt: not logged in, go on; true: logged in.
  std::optional<bool> SignIn(const std::string& tag, const std::string& user,
                             const std::string& pass) {
    // Each attempt dials the server anew and tries the given credentials there; the proxy keeps no
    // password list of its own. Dial and login failures are reported to the mail program and noted
    // in the statistics, and the connection stays usable.
    const IMAPUpstreamConfig& u = p_->upstream();
    net::IMAPDialOptions o;
    o.host = u.host;
    o.port = static_cast<uint16_t>(u.port);
    // Without TLS from the first byte, STARTTLS is asked for.
    o.starttls = !u.implicit_tls;
    o.ca_file = p_->options().ca_file;
    o.step_timeout = p_->options().step_timeout;
    const std::string addr = p_->UpstreamAddress();
    auto client = net::IMAPClient::Dial(o);
    if (!client) {
      const std::string why = FriendlyIMAPError(client.error(), addr).text();
      p_->note([&](IMAPProxyStats& s) { s.last_error = why; });
      if (!write(tag + " NO [UNAVAILABLE] " + why + "\r\n")) return false;
      return std::nullopt;
    }
    if (auto st = (*client)->Login(user, pass); !st) {
      (*client)->Close();
      const std::string why = "could not sign in to " + addr + ": " + st.error().text();
      p_->note([&](IMAPProxyStats& s) { s.last_error = why; });
      if (!write(tag + " NO [AUTHENTICATIONFAILED] " + why + "\r\n")) return false;
      return std::nullopt;
    }
    {
      // The client is published under the lock because Cancel() may read up_ at the same moment. A
      // cancel that came during the dial found up_ empty, so it is carried out here.
      MutexLock lock(mu_);
      up_ = std::move(*client);
      if (cancelled_) up_->Cancel();
    }
    // Kept for the session: it is part of the cache and marks keys and names the reader when a
    // message is opened.
    user_ = user;
    std::string caps;
    for (const auto& cap : up_->Capabilities()) {
      // IMAP4rev1 is written by hand at the head of the list, so it is skipped here to avoid
      // naming it twice. The rest is the server's own list minus what the proxy drops.
      if (cap == "IMAP4REV1" || DropCapability(cap)) continue;
      caps += " " + cap;
    }
    if (!write(tag + " OK [CAPABILITY IMAP4rev1" + caps + "] Logged in\r\n")) return false;
    return true;
  }

  // --- after login ---

  // Reads the real server's next response; an error ends the connection.
  std::optional<net::IMAPRawResponse> next() {
    // Gathered answers are sent before a read that may block, otherwise the mail program would
    // wait for text sitting in out_. While more is already buffered from the server, gathering
    // goes on and saves small writes.
    if (!up_->HasBuffered() && !flush()) return std::nullopt;
    auto r = up_->ReadRaw(p_->options().answer_timeout);
    // Two different failures end here: an error from the connection, and an empty result when
    // answer_timeout ran out.
    if (!r || !*r) {
      const std::string why = !r ? FriendlyIMAPError(r.error(), p_->UpstreamAddress()).text()
                                 : std::string("the mail server did not answer in time");
      // The gathered answers go first, so that BYE is the last thing the mail program reads.
      flush();
      write("* BYE " + why + "\r\n");
      return std::nullopt;
    }
    return std::move(**r);
  }

  // Tags for the proxy's own commands: CVP1, CVP2 and so on. The counter runs for the whole
  // session, so a tag is not used twice.
  std::string NextTag() { return "CVP" + std::to_string(++tag_seq_); }

  // What every untagged response may tell about the mailbox.
  void observe(const net::IMAPRawResponse& r) {
    // Called for what arrives while relaying and during the proxy's own commands, so that no
    // change in the mailbox is missed.
    std::string_view t = r.text;
    if (t.size() < 4 || t[0] != '*') return;
    // A changed message count may mean new mail, so the next FETCH of content has to search again
    // first.
    if (t.size() > 7 && t.substr(t.size() - 7) == " EXISTS") stale_ = true;
    if (StartsFold(t, "* OK [UIDVALIDITY ")) {
      // 18 is the length of "* OK [UIDVALIDITY ". In "* OK [UIDVALIDITY 42]" the bracket is at 20,
      // which leaves the two digits.
      uidvalidity_ = std::string(t.substr(18, t.find(']') - 18));
    }
  }

  void forward(net::IMAPRawResponse& r) {
    // Filtered here as well as at login, because the server may name its capabilities again at any
    // later point.
    if (StartsFold(r.text, "* CAPABILITY ") || r.text.find("[CAPABILITY ") != std::string::npos)
      FilterCapabilityText(r.text);
    net::AppendIMAPWire(r, out_);
    // Caps the gathered text at about 256 KiB, so that a long listing streams instead of piling
    // up.
    if (out_.size() > (256u << 10)) flush();
  }

  bool IsTagged(const net::IMAPRawResponse& r, std::string_view tag) const {
    // The space after the tag is needed: without it tag A1 would also match a line beginning "A10
    // OK".
    return r.text.size() > tag.size() && r.text.compare(0, tag.size(), tag) == 0 &&
           r.text[tag.size()] == ' ';
  }

  // Sends a command of the mail program: each literal after the server's go-ahead. False when
  // the connection is to end; `answered` when the server already gave the tagged answer.
  bool send(const net::IMAPRawCommand& raw, const std::string& tag, bool* answered) {
    *answered = false;
    // The text is cut at the literal positions. With 20 bytes of text and a literal at 12, bytes 0
    // to 11 go first with a line break, then the literal, then bytes 12 to 19.
    size_t from = 0;
    for (size_t i = 0; i < raw.literals.size(); ++i) {
      std::string piece = raw.text.substr(from, raw.literal_at[i] - from);
      if (piece.size() >= 2 && piece[piece.size() - 2] == '+' && piece.back() == '}')
        piece.erase(piece.size() - 2, 1);  // the server may not take non-synchronising ones
      piece += "\r\n";
      if (!up_->SendRaw(piece)) return FailUp();
      // The server may send untagged news before its go-ahead, which is passed on meanwhile. It
      // may also refuse with the tagged answer; then the literal must not be sent, since the
      // server would read it as a new command.
      for (;;) {
        auto r = next();
        if (!r) return false;
        if (!r->text.empty() && r->text[0] == '+') break;
        observe(*r);
        const bool mine = IsTagged(*r, tag);
        forward(*r);
        if (mine) {
          *answered = true;
          return flush();
        }
      }
      if (!up_->SendRaw(raw.literals[i])) return FailUp();
      from = raw.literal_at[i];
    }
    if (!up_->SendRaw(raw.text.substr(from) + "\r\n")) return FailUp();
    return true;
  }

  // Returns false so that callers can end the connection with a single return statement.
  bool FailUp() {
    flush();
    write("* BYE the mail server's connection failed\r\n");
    return false;
  }

  // Relays answers until the tagged one; `onFetch` may keep a FETCH answer back (returns true).
  bool relay(const std::string& tag,
             const std::function<bool(net::IMAPRawResponse&)>& on_fetch = nullptr,
             std::string* tagged = nullptr) {
    // A callback that has moved the response away must return true; otherwise the emptied response
    // would be forwarded.
    for (;;) {
      auto r = next();
      if (!r) return false;
      if (IsTagged(*r, tag)) {
        // A caller that asks for the tagged line gets it instead of the mail program. That suits
        // the proxy's own commands, whose tags the mail program does not know, and cases where
        // more must be sent before the completion.
        if (tagged) {
          *tagged = std::move(r->text);
          return true;
        }
        forward(*r);
        return flush();
      }
      // Comes before the callback, so that news is noticed even in responses that are then kept
      // back.
      observe(*r);
      if (on_fetch && IsFetch(r->text) && on_fetch(*r)) continue;
      forward(*r);
    }
  }

  // The response read without its literals' bytes (copied cheaply, for what the text tells).
  static Result<net::IMAPResponse> skeleton(const net::IMAPRawResponse& r) {
    // The literals keep their number and positions but are empty, so indexes in the parsed items
    // stay valid while a large message body is not copied just to read its UID.
    net::IMAPRawResponse s;
    s.text = r.text;
    s.literals.resize(r.literals.size());
    s.literal_at = r.literal_at;
    return net::ParseIMAPResponse(std::move(s));
  }
  // The UID item of a FETCH answer, read from its list alone (nothing else is decoded).
  static std::optional<uint32_t> UIDOf(const net::IMAPResponse& r) {
    if (r.name != "FETCH" || r.items.size() != 1 || r.items[0].kind != net::IMAPItem::Kind::kList)
      return std::nullopt;
    const auto& l = r.items[0].list;
    // The list alternates names and values, hence the step of two. Zero and numbers beyond 32 bits
    // are not valid UIDs and count as none.
    for (size_t k = 0; k + 1 < l.size(); k += 2) {
      if (l[k].IsAtom("UID") && l[k + 1].kind == net::IMAPItem::Kind::kNumber &&
          l[k + 1].number > 0 && l[k + 1].number <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(l[k + 1].number);
    }
    return std::nullopt;
  }
  // Gives nothing when the answer cannot be parsed or carries no UID; callers then treat it as not
  // theirs.
  static std::optional<uint32_t> FetchUID(const net::IMAPRawResponse& r) {
    auto parsed = skeleton(r);
    if (!parsed) return std::nullopt;
    return UIDOf(*parsed);
  }

  static bool IsFetch(std::string_view t) {
    // A cheap look before parsing. Ten bytes is the shortest match, "* 1 FETCH "; the space sought
    // from position 2 is the one after the message number.
    if (t.size() < 10 || t[0] != '*' || t[1] != ' ') return false;
    size_t sp = t.find(' ', 2);
    return sp != std::string_view::npos && StartsFold(t.substr(sp), " FETCH ");
  }

  // Used for commands whose answers need no change. If send() has already forwarded the tagged
  // answer, relaying on would wait for an answer that is not coming.
  bool PassThrough(const net::IMAPRawCommand& raw, const std::string& tag) {
    bool answered = false;
    if (!send(raw, tag, &answered)) return false;
    if (answered) return true;
    return relay(tag);
  }

  void RelayLoop() {
    for (;;) {
      // One command is finished before the next is read, so answers to different commands do not
      // mix. Flushing here also covers handlers that leave text in out_.
      if (!flush()) return;
      net::IMAPRawCommand raw;
      Read r = c_->ReadCommand(raw, kBetweenCommands);
      if (r == Read::kNothing) {
        write("* BYE autologout\r\n");
        return;
      }
      if (r != Read::kCommand) return;
      auto cmd = net::ParseIMAPCommand(raw.text);
      if (!cmd) {
        if (!write("* BAD " + cmd.error().text() + "\r\n")) return;
        continue;
      }
      const std::string& n = cmd->name;
      const std::string& t = cmd->tag;
      bool go = true;
      if (n == "LOGIN" || n == "AUTHENTICATE") {
        // Answered locally: the server connection is already signed in and belongs to this user.
        go = write(t + " BAD already logged in\r\n");
      } else if (n == "STARTTLS" || n == "COMPRESS" || n == "NOTIFY" || n == "URLFETCH" ||
                 n == "GENURLAUTH" || n == "RESETKEY") {
        go = write(t + " BAD " + n + " is not offered\r\n");
      } else if (n == "LOGOUT") {
        // The server's BYE and OK are relayed, and the session ends whatever the outcome.
        PassThrough(raw, t);
        return;
      } else if (n == "SELECT" || n == "EXAMINE") {
        go = select(raw, *cmd);
      } else if (n == "CLOSE" || n == "UNSELECT") {
        // Cleared before the command goes out, so that later FETCH commands are not matched
        // against the UIDs of a mailbox that is no longer open.
        selected_ = false;
        go = PassThrough(raw, t);
      } else if (n == "IDLE") {
        go = idle(raw, t);
      } else if (n == "FETCH") {
        go = fetch(raw, *cmd);
      } else {
        go = PassThrough(raw, t);
      }
      if (!go) return;
    }
  }

  bool select(const net::IMAPRawCommand& raw, const net::IMAPCommand& cmd) {
    // The old mailbox is gone even if the new SELECT fails, so its state is dropped first.
    // uidvalidity_ must be cleared before sending, since observe() fills it from the answers.
    selected_ = false;
    protected_.clear();
    searched_below_ = 1;
    uidvalidity_.clear();
    std::string box = cmd.args;
    // When the name came as a literal, args holds just its length marker. Adding the bytes keeps
    // two mailboxes with names of equal length from sharing a key.
    for (const auto& l : raw.literals) box += "\n" + l;
    bool answered = false;
    if (!send(raw, cmd.tag, &answered)) return false;
    if (answered) return true;
    std::string tagged;
    // The tagged line is held back until the state below is set, then sent through forward() so
    // that a capability list in it is still filtered.
    if (!relay(cmd.tag, nullptr, &tagged)) return false;
    const bool ok = StartsFold(std::string_view(tagged).substr(cmd.tag.size() + 1), "OK");
    if (ok) {
      selected_ = true;
      box_ = box;
      mailbox_ = box + "\n" + uidvalidity_;
      stale_ = true;
      // UIDs mean the same message across sessions only under one UIDVALIDITY. Without it no
      // earlier marks are loaded and the search starts at UID 1.
      if (!uidvalidity_.empty()) {
        IMAPProxy::Marks m = p_->marks(MarksKey());
        protected_ = std::move(m.uids);
        searched_below_ = m.below;
      }
    }
    net::IMAPRawResponse r;
    r.text = std::move(tagged);
    forward(r);
    return flush();
  }

  bool idle(const net::IMAPRawCommand& raw, const std::string& tag) {
    // IDLE is handled apart because both sides may speak at any time until the mail program ends
    // it.
    if (!up_->SendRaw(raw.text + "\r\n")) return FailUp();
    // Until the go-ahead (or a refusal).
    for (;;) {
      auto r = next();
      if (!r) return false;
      const bool go = !r->text.empty() && r->text[0] == '+';
      const bool mine = IsTagged(*r, tag);
      observe(*r);
      forward(*r);
      // A tagged answer before the go-ahead is a refusal, so there is no idling to end.
      if (mine) return flush();
      if (go) break;
    }
    if (!flush()) return false;
    bool done_sent = false;
    const auto until = std::chrono::steady_clock::now() + kBetweenCommands;
    // The two sides take turns: up to 100 ms waiting for the mail program, then 1 ms for the
    // server.
    for (;;) {
      if (!done_sent) {
        net::IMAPRawCommand line;
        Read rr = c_->ReadCommand(line, kIdlePoll);
        if (rr == Read::kClosed || rr == Read::kError) return false;
        if (rr == Read::kCommand) {
          // Whatever line the mail program sends ends the IDLE, and the server is sent the proper
          // DONE for it. From then on the mail program is not read, so its next command stays for
          // RelayLoop.
          if (!up_->SendRaw("DONE\r\n")) return FailUp();
          done_sent = true;
        } else if (std::chrono::steady_clock::now() > until) {
          write("* BYE autologout\r\n");
          return false;
        }
      }
      auto r = up_->ReadRaw(done_sent ? p_->options().answer_timeout : std::chrono::milliseconds(1));
      if (!r) {
        write("* BYE " + FriendlyIMAPError(r.error(), p_->UpstreamAddress()).text() + "\r\n");
        return false;
      }
      if (!*r) {
        // Silence from the server is normal while idling. Once DONE is sent an answer is due, and
        // silence for the full timeout ends the connection.
        if (done_sent) {
          write("* BYE the mail server did not answer in time\r\n");
          return false;
        }
        continue;
      }
      observe(**r);
      const bool mine = IsTagged(**r, tag);
      forward(**r);
      // Sent at once: notices held in the buffer would defeat the purpose of IDLE.
      if (!flush()) return false;
      if (mine) return true;
    }
  }

  // --- protected messages ---

  // Learns which messages of the selected mailbox carry protection, from the first UID not yet
  // searched to the last one there is now.
  bool refresh() {
    // Cleared before the work, so that an EXISTS arriving while it runs sets it again and leads to
    // another search next time.
    stale_ = false;
    std::string tag = NextTag();
    // The asterisk names the last message, so one short answer tells the highest UID in the
    // mailbox.
    if (!up_->SendRaw(tag + " UID FETCH * (UID)\r\n")) return FailUp();
    uint32_t last = 0;
    std::string tagged;
    auto keep_fetch = [&](net::IMAPRawResponse& r) {
      auto parsed = skeleton(r);
      if (!parsed) return false;
      auto f = net::ReadFetch(*parsed);
      if (!f || !f->has_uid) return false;
      // Only the answer to this command: a FETCH with nothing but the UID.
      if (parsed->items.empty() || parsed->items[0].list.size() != 2) return false;
      last = std::max(last, f->uid);
      return true;
    };
    if (!relay(tag, keep_fetch, &tagged)) return false;
    // An example: with UIDs below 101 already searched and 105 the last, the range is 101:105 and
    // the next search starts at 106. In an empty mailbox last stays 0, which is below the starting
    // 1.
    if (last < searched_below_) return true;  // nothing new (or an empty mailbox)
    tag = NextTag();
    const std::string search = tag + " UID SEARCH UID " + std::to_string(searched_below_) + ":" +
                               std::to_string(last) + " " + kMarkerSearch + "\r\n";
    if (!up_->SendRaw(search)) return FailUp();
    bool ok = true;
    for (;;) {
      auto r = next();
      if (!r) return false;
      if (IsTagged(*r, tag)) {
        ok = StartsFold(std::string_view(r->text).substr(tag.size() + 1), "OK");
        break;
      }
      observe(*r);
      // Kept from the mail program, which did not ask for it. Other untagged responses are news
      // about the mailbox and are forwarded.
      if (StartsFold(r->text, "* SEARCH") || StartsFold(r->text, "* ESEARCH")) {
        auto parsed = net::ParseIMAPResponse(std::move(*r));
        if (!parsed) continue;
        auto uids = net::SearchResult(*parsed, 10000000);
        if (uids && *uids)
          for (uint32_t u : **uids)
            if (u >= searched_below_ && u <= last) protected_.insert(u);
        continue;
      }
      forward(*r);
    }
    // A refused search does not end the connection. The mailbox stays marked stale and
    // searched_below_ is unchanged, so the same range is tried at the next FETCH of content.
    if (!ok) {
      p_->note([](IMAPProxyStats& s) {
        s.last_error = "the mail server could not search for protected messages";
      });
      stale_ = true;
      return true;
    }
    // Moved on after success alone, since UIDs below this mark are not searched again in this
    // mailbox.
    searched_below_ = last + 1;
    if (!uidvalidity_.empty())
      p_->SetMarks(MarksKey(), IMAPProxy::Marks{protected_, searched_below_});
    return true;
  }

  // Joins user, mailbox name and UIDVALIDITY, so a recreated mailbox does not inherit old marks.
  std::string MarksKey() const { return user_ + "\n" + mailbox_; }

  bool fetch(const net::IMAPRawCommand& raw, const net::IMAPCommand& cmd) {
    auto args = raw.literals.empty() ? net::ParseIMAPFetch(cmd.args)
                                     : Result<net::IMAPFetchArgs>(Error("literal"));
    if (!args) return PassThrough(raw, cmd.tag);
    // The items decide the road: commands without content items need no search and no opened copy,
    // and go straight through.
    bool content = false, has_uid = cmd.uid;
    for (const auto& i : args->items) {
      // Refused because BINARY would deliver the stored content outside the items that opened
      // copies answer.
      if (BinaryItem(i)) return write(cmd.tag + " BAD BINARY is not offered\r\n");
      if (ContentItem(i)) content = true;
      if (i.name == "UID") has_uid = true;
    }
    if (!content || !selected_) return PassThrough(raw, cmd.tag);
    // The search runs at the first content FETCH after a change, not at SELECT, so mailboxes that
    // are merely looked into cost nothing extra.
    if (stale_ && !refresh()) return false;
    if (protected_.empty()) return PassThrough(raw, cmd.tag);

    // The command is rebuilt with UID added: "A5 FETCH 1:3 (BODY[])" goes out as "A5 FETCH 1:3
    // (BODY[] UID)". Sections and partial ranges are written out again, and the additional UID
    // stays in the answers.
    net::IMAPRawCommand sent = raw;
    if (!has_uid) {
      // The UID tells which answers are about protected messages.
      std::string items;
      for (const auto& i : args->items) {
        if (!items.empty()) items += " ";
        items += i.name;
        if (i.has_section) items += "[" + i.section_text + "]";
        if (i.origin) {
          items += "<" + std::to_string(*i.origin);
          if (i.count) items += "." + std::to_string(*i.count);
          items += ">";
        }
      }
      sent.text = cmd.tag + " FETCH " + args->set + " (" + items + " UID)" +
                  (args->modifiers.empty() ? "" : " " + args->modifiers);
    }
    bool answered = false;
    if (!send(sent, cmd.tag, &answered)) return false;
    if (answered) return true;
    std::vector<Held> held;
    const size_t batch_bytes = BatchBytes();
    size_t stored_bytes = 0;
    // Decides for one FETCH answer whether to hold it. Answers without a UID or about other
    // messages return false and pass on at once, so they may reach the mail program ahead of
    // protected ones.
    auto keep = [&](net::IMAPRawResponse& r) {
      auto uid = FetchUID(r);
      if (!uid || !protected_.count(*uid)) return false;
      auto parsed = net::ParseIMAPResponse(std::move(r));
      if (!parsed || parsed->items.empty() || parsed->items[0].kind != net::IMAPItem::Kind::kList)
        return true;  // unreadable: dropped rather than passed on half-understood
      // The stored bytes are not sent on: the opened copy answers for them. A whole message
      // in the answer is what opening needs, so it is not fetched again (within one batch).
      Held h{std::move(*parsed), *uid, {}};
      const auto& list = h.response.items[0].list;
      for (size_t i = 0; i + 1 < list.size(); i += 2) {
        auto item = net::ParseIMAPFetchItem(list[i].text);
        // Values that are not literals hold no message bytes to take out here.
        if (!item || !ContentItem(*item) || list[i + 1].literal < 0) continue;
        std::string& bytes = h.response.literals[list[i + 1].literal];
        // Only the complete message can be opened: RFC822, or BODY with an empty section and no
        // partial range.
        const bool whole = (item->name == "RFC822" || (item->name == "BODY" && item->has_section &&
                                                      item->section_text.empty())) &&
                           !item->origin;
        // Bounds what is kept over the whole answer. With a batch size of 500 bytes, a first
        // message of 300 is kept; a second of 300 would make 600, so its bytes are dropped and it
        // is fetched again later.
        if (whole && h.stored.empty() && stored_bytes + bytes.size() <= batch_bytes) {
          stored_bytes += bytes.size();
          h.stored = std::move(bytes);
        }
        // Swapping with an empty string gives the memory back at once, which clear() need not do.
        std::string().swap(bytes);
      }
      held.push_back(std::move(h));
      return true;
    };
    std::string tagged;
    // The server's completion is kept until the held answers are out, because the mail program
    // stops expecting data once it sees the tagged line.
    if (!relay(cmd.tag, keep, &tagged)) return false;
    const bool ok = AnswerHeld(held, *args);
    // Wiping and unpinning happen before the result is looked at, so a failed answer leaves no
    // stored bytes or pinned copies behind.
    for (Held& h : held) SecureWipe(h.stored);
    pinned_.clear();
    if (!ok) return false;
    net::IMAPRawResponse t;
    t.text = std::move(tagged);
    forward(t);
    return flush();
  }

  // Half the per-connection cache setting, and at least 1 so that a setting of 0 still gives a
  // usable bound.
  size_t BatchBytes() const { return std::max<size_t>(p_->options().cache_bytes / 2, 1); }

  // Answers the held FETCH answers in their order from opened copies: those opened already,
  // the rest opened a batch at a time just before they are answered, so that a long listing
  // holds one batch of stored bytes, never the whole mailbox.
  bool AnswerHeld(std::vector<Held>& held, const net::IMAPFetchArgs& args) {
    constexpr size_t kPerCommand = 50;
    // Lets a copy be released right after the last answer that needs it, even when the same
    // message appears several times.
    std::map<uint32_t, size_t> last_use;  // the last held answer about each message
    std::vector<uint32_t> need;           // neither opened nor in hand, in order
    for (size_t i = 0; i < held.size(); ++i) {
      const uint32_t uid = held[i].uid;
      last_use[uid] = i;
      if (pinned_.count(uid)) continue;
      if (auto hit = cached(uid)) {
        // Pinning holds the copy for this command even if the shared cache drops it meanwhile.
        pinned_[uid] = std::move(hit);
        continue;
      }
      if (!held[i].stored.empty()) continue;
      if (std::find(need.begin(), need.end(), uid) == need.end()) need.push_back(uid);
    }
    // Their sizes, so that a batch of stored bytes stays bounded; one alone needs none.
    std::map<uint32_t, uint64_t> sizes;
    // The sizes are asked for before any opening, because the batches below are planned from them.
    if (need.size() >= 2 && !FetchSizes(need, &sizes)) return false;
    const size_t batch_bytes = BatchBytes();
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (!pinned_.count(h.uid)) {
        std::vector<Held*> batch;
        uint64_t bytes = 0;
        // Looks ahead from the current answer, passing over messages already opened or already in
        // the batch. The current one is unpinned and the batch is empty at first, so it always
        // gets in.
        for (size_t j = i; j < held.size() && batch.size() < kPerCommand; ++j) {
          Held& g = held[j];
          if (pinned_.count(g.uid) ||
              std::any_of(batch.begin(), batch.end(), [&](Held* b) { return b->uid == g.uid; }))
            continue;
          auto size = sizes.find(g.uid);
          if (g.stored.empty() && size == sizes.end()) {
            // Without its size a message is opened on its own.
            if (!batch.empty()) continue;
            batch.push_back(&g);
            break;
          }
          const uint64_t n = g.stored.empty() ? size->second : g.stored.size();
          // The first message is taken whatever its size, otherwise an oversized one could not be
          // opened at all. With a bound of 500 and sizes 300, 150 and 200, the first two make 450
          // and the third waits for a later batch.
          if (!batch.empty() && bytes + n > batch_bytes) break;
          batch.push_back(&g);
          bytes += n;
        }
        // Opening happens between two answers. It may forward untagged news into out_, which would
        // break an answer that was half written.
        if (!OpenBatch(batch)) return false;
      }
      auto it = pinned_.find(h.uid);
      if (it == pinned_.end()) return false;
      if (!answer(h, *it->second, args)) return false;
      if (last_use[h.uid] == i) pinned_.erase(it);
      SecureWipe(h.stored);
      if (out_.size() > (256u << 10) && !flush()) return false;
    }
    return true;
  }

  // Adds the answer about one held message to what goes to the mail program; a large value is
  // written as it is, not copied once more.
  bool answer(const Held& h, const OpenedCopy& o, const net::IMAPFetchArgs& args) {
    // Rebuilds the answer item by item in the server's order: content from the opened copy, the
    // rest from the held response.
    const net::IMAPResponse& r = h.response;
    std::string& out = out_;
    out += "* " + std::to_string(r.number.value_or(0)) + " FETCH (";
    const net::IMAPItem& list = r.items[0];
    bool first = true;
    for (size_t i = 0; i + 1 < list.list.size(); i += 2) {
      const net::IMAPItem& name = list.list[i];
      auto item = net::ParseIMAPFetchItem(name.text);
      std::optional<std::string> value;
      if (item && ContentItem(*item)) {
        // The request's own item: a partial's count is only in the request.
        net::IMAPFetchItem want = *item;
        for (const auto& q : args.items) {
          // Servers answer BODY.PEEK under the name BODY, so the request is compared that way. For
          // BODY.PEEK[TEXT]<0.1024> the answer is named BODY[TEXT]<0>, and the count of 1024 is
          // found here.
          const std::string qn = q.name == "BODY.PEEK" ? "BODY" : q.name;
          if (qn == want.name && q.has_section == want.has_section &&
              ASCIILower(q.section_text) == ASCIILower(want.section_text) &&
              q.origin == want.origin) {
            want.count = q.count;
            break;
          }
        }
        value = o.view.Answer(want);
      }
      if (!first) out += " ";
      first = false;
      // The flush first keeps the order, since the start of this answer is still waiting in out_.
      if (value && value->size() > (256u << 10)) {
        if (!flush() || !write(*value)) return false;
      } else if (value) {
        out += *value;
      } else {
        // The view's value already carries the item's name; here name and value are written
        // separately.
        out += name.text;
        out += " ";
        AppendItem(r, list.list[i + 1], out);
      }
    }
    out += ")\r\n";
    return true;
  }

  // A UID alone is not unique in a cache shared between connections, so user, mailbox and
  // UIDVALIDITY go with it.
  OpenedCache::Key KeyOf(uint32_t uid) const { return {user_, box_, uidvalidity_, uid}; }

  // Null while no identity is unlocked. The shared pointer also serves to tell later whether the
  // keys have been replaced.
  std::shared_ptr<const Keys> CurrentKeys() const {
    auto cur = p_->app().identity().current();
    return cur ? cur->keys : nullptr;
  }

  // The opened copy of message `uid` of the selected mailbox, if one is held.
  std::shared_ptr<const OpenedCopy> cached(uint32_t uid) {
    // The pinned copies come first: they also hold results that were not allowed into the shared
    // cache.
    if (auto it = pinned_.find(uid); it != pinned_.end()) return it->second;
    if (uidvalidity_.empty()) return nullptr;  // nothing names the message for good
    return p_->opened().Find(KeyOf(uid), CurrentKeys());
  }

  // Holds an opened copy for the command being answered and, when it may be kept and the keys
  // that opened it are still the current ones, for every connection of this login.
  void keep(uint32_t uid, OpenedMessage m, const std::shared_ptr<const Keys>& keys) {
    auto copy = std::make_shared<const OpenedCopy>(
        OpenedCopy{net::IMAPMessageView(std::move(m.raw)), std::move(m.outcome)});
    // Pinned in every case, since the current command needs an answer even if the copy may not be
    // kept.
    pinned_[uid] = copy;
    // Keys are compared by pointer. If the identity was locked or changed while the message was
    // being opened, the copy is not shared.
    if (m.keep && keys && !uidvalidity_.empty() && CurrentKeys() == keys)
      p_->opened().Put(KeyOf(uid), keys, std::move(copy));
  }

  // The stored sizes of `uids`, several to a command.
  bool FetchSizes(const std::vector<uint32_t>& uids, std::map<uint32_t, uint64_t>* sizes) {
    // Splitting the UIDs keeps the command lines short; 120 messages take three commands of 50, 50
    // and 20.
    constexpr size_t kPerCommand = 50;
    for (size_t i = 0; i < uids.size(); i += kPerCommand) {
      std::string set;
      for (size_t j = i; j < std::min(uids.size(), i + kPerCommand); ++j)
        set += (set.empty() ? "" : ",") + std::to_string(uids[j]);
      std::string tag = NextTag();
      if (!up_->SendRaw(tag + " UID FETCH " + set + " (RFC822.SIZE)\r\n")) return FailUp();
      std::string tagged;
      auto size = [&](net::IMAPRawResponse& r) {
        auto parsed = skeleton(r);
        if (!parsed) return false;
        auto uid = UIDOf(*parsed);
        if (!uid || parsed->items.empty()) return false;
        const auto& l = parsed->items[0].list;
        std::optional<uint64_t> n;
        for (size_t k = 0; k + 1 < l.size(); k += 2)
          if (l[k].IsAtom("RFC822.SIZE") && l[k + 1].kind == net::IMAPItem::Kind::kNumber)
            n = l[k + 1].number;
        // An answer to this command holds exactly UID and RFC822.SIZE with their values, four
        // entries. Others are passed on. A message left without a size is not an error: AnswerHeld
        // opens it alone.
        if (!n || l.size() != 4) return false;  // not only this command's answer
        (*sizes)[*uid] = *n;
        return true;
      };
      if (!relay(tag, size, &tagged)) return false;
    }
    return true;
  }

  // Opens the messages of `batch` side by side: those whose stored bytes are in hand as they
  // are, the others fetched whole in one command. A single one without its size is opened alone.
  bool OpenBatch(const std::vector<Held*>& batch) {
    if (batch.size() == 1 && batch[0]->stored.empty()) return open(batch[0]->uid) != nullptr;
    std::string set;
    // Collects the UIDs still to download into a set such as "7,9,12"; it stays empty when all
    // bytes are in hand, and then no command is sent.
    for (const Held* h : batch)
      if (h->stored.empty()) set += (set.empty() ? "" : ",") + std::to_string(h->uid);
    std::map<uint32_t, std::string> bodies;
    if (!set.empty()) {
      std::string tag = NextTag();
      if (!up_->SendRaw(tag + " UID FETCH " + set + " (BODY.PEEK[])\r\n")) return FailUp();
      std::string tagged;
      // Takes answers that carry a literal and concern a message of this batch. Past the parse the
      // response is moved away, so even an unreadable one returns true.
      auto take = [&](net::IMAPRawResponse& r) {
        auto uid = FetchUID(r);
        if (!uid || r.literals.empty() ||
            std::none_of(batch.begin(), batch.end(), [&](Held* h) { return h->uid == *uid; }))
          return false;
        auto parsed = net::ParseIMAPResponse(std::move(r));
        if (!parsed) return true;
        auto f = net::ReadFetch(*parsed);
        if (f && f->body) bodies[*uid] = std::move(*f->body);
        return true;
      };
      if (!relay(tag, take, &tagged)) return false;
    }
    // Holds pointers into the held answers and into `bodies`, neither of which may be changed
    // until the threads are done.
    std::vector<std::pair<uint32_t, std::string*>> work;
    for (Held* h : batch) {
      if (!h->stored.empty()) {
        work.emplace_back(h->uid, &h->stored);
      } else if (auto it = bodies.find(h->uid); it != bodies.end()) {
        work.emplace_back(h->uid, &it->second);
      }
    }
    // Read before the opening starts, so that keep() can notice a change of keys during it.
    const auto keys = CurrentKeys();
    std::vector<OpenedMessage> done(work.size());
    const size_t threads = std::min<size_t>(4, work.size());
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // The work is dealt out by stride: with 10 messages and 4 threads, thread 0 takes 0, 4 and
        // 8, and thread 1 takes 1, 5 and 9. No index is shared, so `done` and `work` need no lock.
        for (size_t i = t; i < work.size(); i += threads) {
          done[i] = p_->Open(*work[i].second, user_);
          SecureWipe(*work[i].second);
        }
      });
    }
    // All threads must finish before keep() runs, because pinned_ has no lock and belongs to the
    // session's own thread.
    for (auto& t : pool) t.join();
    for (size_t i = 0; i < work.size(); ++i) keep(work[i].first, std::move(done[i]), keys);
    // One the server did not give is opened on its own (and answered as not opened).
    for (Held* h : batch)
      if (!pinned_.count(h->uid) && !open(h->uid)) return false;
    return true;
  }

  // The opened copy of message `uid` of the selected mailbox: held already, or fetched whole
  // from the real server and opened.
  std::shared_ptr<const OpenedCopy> open(uint32_t uid) {
    if (auto hit = cached(uid)) {
      pinned_[uid] = hit;
      return hit;
    }
    std::string tag = NextTag();
    if (!up_->SendRaw(tag + " UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])\r\n")) {
      FailUp();
      return nullptr;
    }
    std::optional<std::string> body;
    std::string tagged;
    auto take = [&](net::IMAPRawResponse& r) {
      // Answers about another message, or without a literal such as a flag change, are news and
      // pass on.
      if (FetchUID(r) != uid || r.literals.empty()) return false;
      auto parsed = net::ParseIMAPResponse(std::move(r));
      if (!parsed) return true;
      auto f = net::ReadFetch(*parsed);
      if (f && f->body) body = std::move(f->body);
      return true;
    };
    if (!relay(tag, take, &tagged)) return nullptr;
    const auto keys = CurrentKeys();
    OpenedMessage m;
    // The server gave no body, so a small message with just the verdict header stands in. It is
    // not kept, so a later FETCH asks the server again.
    if (!body) {
      m.raw = net::IMAPCanonicalLineEnds(std::string(kVerdictHeaderName) + ": " +
                                         kOutcomeNotOpened +
                                         "; the mail server did not give the message\r\n\r\n");
      m.outcome = kOutcomeNotOpened;
      m.keep = false;
    } else {
      m = p_->Open(*body, user_);
      SecureWipe(*body);
    }
    keep(uid, std::move(m), keys);
    return pinned_[uid];
  }

  std::shared_ptr<IMAPProxy> p_;
  // Borrowed from the server for the duration of Serve(), and set before anything else there.
  IMAPServerConn* c_ = nullptr;
  Mutex mu_;
  std::unique_ptr<net::IMAPClient> up_;  // set under mu_ (Cancel reads it)
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::string user_;
  std::string out_;  // answers gathered for the mail program
  // Last number used by NextTag().
  uint64_t tag_seq_ = 0;

  bool selected_ = false;
  std::string box_;      // the selected mailbox, as the mail program named it
  std::string mailbox_;  // the selected mailbox's name and UIDVALIDITY
  std::string uidvalidity_;
  // True when the mailbox may hold messages not yet searched; the next content FETCH then calls
  // refresh().
  bool stale_ = true;
  // UIDs below this have been searched, so together with protected_ it says which messages are
  // known to be unmarked.
  uint32_t searched_below_ = 1;
  std::set<uint32_t> protected_;
  // The opened copies the FETCH being answered needs, by UID.
  std::map<uint32_t, std::shared_ptr<const OpenedCopy>> pinned_;
};

class Backend final : public net::IMAPServerBackend {
 public:
  // The pointer is weak because the proxy owns the server, which owns this backend; a strong one
  // would close a circle and keep all three alive.
  explicit Backend(std::weak_ptr<IMAPProxy> p) : p_(std::move(p)) {}
  std::unique_ptr<net::IMAPServerSession> NewSession(const std::string&) override {
    auto p = p_.lock();
    if (!p) return nullptr;
    return std::make_unique<Session>(std::move(p));
  }

 private:
  std::weak_ptr<IMAPProxy> p_;
};

// An LF at the very start counts as bare, since nothing stands before it.
bool HasBareLF(std::string_view s) {
  for (size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', at + 1))
    if (at == 0 || s[at - 1] != '\r') return true;
  return false;
}

// `in` appended with every bare LF made CR LF, as net::IMAPCanonicalLineEnds gives it.
void AppendCRLF(std::string& out, std::string_view in) {
  // Copies line by line: "a\nb\r\nc" becomes "a\r\nb\r\nc". The test for CR looks at `in`, not at
  // `out`, so each call must begin at a line's start and not between a CR and its LF.
  size_t from = 0;
  while (from < in.size()) {
    const size_t nl = in.find('\n', from);
    if (nl == std::string_view::npos) {
      out.append(in.substr(from));
      return;
    }
    out.append(in.substr(from, nl - from));
    out += (nl == 0 || in[nl - 1] != '\r') ? "\r\n" : "\n";
    from = nl + 1;
  }
}

// The header block's end in `raw` (after its empty line), or npos.
size_t HeaderEnd(std::string_view raw) {
  // The earlier of the two forms wins. In a message with LF line ends, a CR LF pair further down
  // in the body must not be taken for the end of the header.
  size_t at = raw.find("\r\n\r\n");
  size_t lf = raw.find("\n\n");
  if (at == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf != std::string_view::npos && (at == std::string_view::npos || lf < at)) return lf + 2;
  return at + 4;
}

// The header block without the named fields (and their continuation lines).
std::string WithoutFields(std::string_view header, std::initializer_list<std::string_view> names) {
  std::string out;
  bool skipping = false;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t nl = header.find('\n', pos);
    size_t end = nl == std::string_view::npos ? header.size() : nl + 1;
    std::string_view line = header.substr(pos, end - pos);
    pos = end;
    // A folded line shares the fate of the field it continues, so no stray half of a removed field
    // remains.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!skipping) out.append(line);
      continue;
    }
    skipping = false;
    for (std::string_view n : names) {
      // The colon must follow the name directly, so Content-Type does not match a longer name that
      // merely begins with it.
      if (line.size() > n.size() && line[n.size()] == ':' && StartsFold(line, n)) skipping = true;
    }
    if (!skipping) out.append(line);
  }
  return out;
}

bool HasField(std::string_view header, std::string_view name) {
  // Compares at line starts alone, so the name inside another field's value does not count.
  size_t pos = 0;
  while (pos < header.size()) {
    std::string_view line = header.substr(pos);
    if (line.size() > name.size() && line[name.size()] == ':' && StartsFold(line, name))
      return true;
    size_t nl = header.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

}  // namespace

// --- opening ---

std::string WithoutSignatureFooter(std::string_view text) {
  // The last occurrence is the one removed, so an earlier mention of the marker in the text is
  // left alone.
  size_t at = text.rfind("corvane-signature:v1:");
  if (at == std::string_view::npos) return std::string(text);
  // The footer is LF LF "--" LF then the signature line; keep what comes before it.
  size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
  std::string_view before = line == std::string_view::npos ? std::string_view() : text.substr(0, line);
  std::string_view trimmed = TrimTrailingBreaks(before);
  // The dashes go only if they fill a line of their own. "Hi\n\n--\n" before the signature line
  // leaves "Hi", while a sentence ending in "--" keeps its dashes.
  if (trimmed.size() >= 2 && trimmed.substr(trimmed.size() - 2) == "--") {
    size_t dash_line = trimmed.size() - 2;
    if (dash_line == 0 || trimmed[dash_line - 1] == '\n') before = trimmed.substr(0, dash_line);
  }
  // What follows the signature line, such as a mailing list's own footer, is kept unless it is
  // blank.
  size_t rest = text.find('\n', at);
  // The list of signed parts just above the footer is for the agent, not for the reader.
  std::string_view kept = TrimTrailingBreaks(before);
  // The heading must start a line and what follows must parse as a manifest, so ordinary text that
  // happens to contain the same words stays.
  if (size_t h = kept.rfind(kPartsHeading); h != std::string_view::npos &&
      (h == 0 || kept[h - 1] == '\n') && ParseManifest(kept.substr(h))) {
    kept = TrimTrailingBreaks(kept.substr(0, h));
  }
  std::string out(kept);
  if (rest != std::string_view::npos && !TrimSpace(text.substr(rest)).empty())
    out += std::string(text.substr(rest));
  out += "\n";
  return out;
}

std::string RestoreMessage(std::string_view raw, std::string_view shown, std::string_view verdict,
                           std::string_view first_line) {
  return RestoreMessage(raw, nullptr, shown, verdict, first_line);
}

std::string RestoreMessage(std::string_view raw_in, const TextPart* found, std::string_view shown,
                           std::string_view verdict, std::string_view first_line) {
  // Servers give messages out with CR LF line ends; only a message that has a bare LF is copied.
  std::string canonical;
  // This view may point into `canonical`, which therefore has to live until the function returns.
  std::string_view raw = raw_in;
  if (HasBareLF(raw_in)) {
    canonical = net::IMAPCanonicalLineEnds(raw_in);
    raw = canonical;
    found = nullptr;  // its offsets are those of the bytes before
  }
  const std::string header_line = std::string(kVerdictHeaderName) + ": " + std::string(verdict) + "\r\n";
  auto is_ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // Decides the transfer encoding: 7bit if both texts are pure ASCII, 8bit otherwise. The text is
  // written unencoded in both cases.
  const bool ascii = is_ascii(first_line) && is_ascii(shown);
  // The first line, an empty line and what is shown, with CR LF line ends.
  auto append_text = [&](std::string& out) {
    if (!first_line.empty()) {
      AppendCRLF(out, first_line);
      out += "\r\n\r\n";
    }
    AppendCRLF(out, shown);
  };
  const std::string part_header = std::string("Content-Type: text/plain; charset=utf-8\r\n") +
                                  "Content-Transfer-Encoding: " + (ascii ? "7bit" : "8bit") +
                                  "\r\n";
  const size_t head_end = HeaderEnd(raw);
  TextPart walked;
  const TextPart& tp = found ? *found : (walked = FindTextPart(raw));
  // With no end of header or no text part there is nowhere to put the shown text, so the message
  // goes out as it is with the verdict line on top.
  if (head_end == std::string::npos || !tp.found) return header_line + std::string(raw);
  // For "A: b\r\n\r\nx" the header ends at 8 and head is the first 6 bytes, which still include
  // the last field's line break.
  std::string_view head = raw.substr(0, head_end - 2);  // without the empty line
  // An estimate for reserve(): the fraction of 1/32 leaves room for added CRs. A wrong guess costs
  // a reallocation, nothing more.
  const size_t text_size = first_line.size() + shown.size() + shown.size() / 32 + 8;
  if (!tp.top && tp.in_message) {
    // The text part is replaced within its multipart; everything else stays as stored.
    size_t delim = raw.rfind("\n--", tp.begin == 0 ? 0 : tp.begin - 1);
    // Looks back from the part's content for its boundary line. One found before the end of the
    // header is not a boundary, and the message is then rebuilt as plain text below.
    if (delim != std::string::npos && delim + 1 >= head_end) {
      size_t part_start = raw.find('\n', delim + 1);
      if (part_start != std::string::npos && part_start + 1 <= tp.begin) {
        std::string out;
        out.reserve(header_line.size() + part_start + 1 + part_header.size() + text_size +
                    (raw.size() - tp.end));
        out += header_line;
        // Copies through the boundary line. The part's old headers, between there and tp.begin,
        // are left out because the new ones describe the replaced text.
        out.append(raw.substr(0, part_start + 1));
        out += part_header + "\r\n";
        const size_t text_at = out.size();
        append_text(out);
        // The content ends before the line break of the delimiter; keep that break.
        if (out.size() > text_at && out.back() == '\n') out.resize(out.size() - 2);
        out.append(raw.substr(tp.end));
        return out;
      }
    }
  }
  std::string out;
  out.reserve(header_line.size() + head.size() + 64 + part_header.size() + text_size);
  out += header_line;
  // The message becomes a single plain text part, so the old type and encoding fields would
  // misdescribe it. The other fields stay in their order.
  out += WithoutFields(head, {"Content-Type", "Content-Transfer-Encoding"});
  if (!HasField(head, "MIME-Version")) out += "MIME-Version: 1.0\r\n";
  out += part_header + "\r\n";
  append_text(out);
  return out;
}

// --- the proxy ---

json::value IMAPProxyStats::ToJSON() const {
  json::object o;
  o["running"] = running;
  if (!listen.empty()) o["listen"] = listen;
  if (!upstream.empty()) o["upstream"] = upstream;
  o["connections"] = connections;
  o["opened"] = opened;
  json::object v;
  for (const auto& [k, n] : verdicts) v[k] = n;
  o["verdicts"] = std::move(v);
  if (!last_error.empty()) o["last_error"] = last_error;
  // A zero time means no message has been opened yet, so the field is left out.
  if (last_time.UnixNano() != 0) o["last_time"] = FormatRFC3339(last_time);
  return o;
}

// opened_ is built from options_, so options_ has to be initialised before it.
IMAPProxy::IMAPProxy(std::shared_ptr<App> app, IMAPUpstreamConfig upstream, Options options)
    : app_(std::move(app)),
      upstream_(std::move(upstream)),
      options_(std::move(options)),
      opened_(options_.total_cache_bytes, options_.cache_max_age) {}

std::shared_ptr<IMAPProxy> IMAPProxy::New(std::shared_ptr<App> app, IMAPUpstreamConfig upstream,
                                          Options options) {
  // The proxy must be owned by a shared_ptr, because Start() hands out a weak pointer to it.
  return std::shared_ptr<IMAPProxy>(
      new IMAPProxy(std::move(app), std::move(upstream), std::move(options)));
}

// The serving thread uses `this`, so it has to be stopped and joined before the members go.
IMAPProxy::~IMAPProxy() { Close(); }

std::string IMAPProxy::UpstreamAddress() const {
  return upstream_.host + ":" + std::to_string(upstream_.port);
}

IMAPProxyStats IMAPProxy::Stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void IMAPProxy::note(const std::function<void(IMAPProxyStats&)>& change) {
  // The change runs under the lock, so it should be short and must not call note() or Stats()
  // itself.
  MutexLock lock(mu_);
  change(stats_);
}

// Must not be called while a serving thread is held: assigning over a joinable std::thread ends
// the program.
Result<std::string> IMAPProxy::Start(int port) {
  auto srv = std::make_shared<net::IMAPServer>(std::make_shared<Backend>(weak_from_this()),
                                               options_.server);
  // Listens on the loopback address, so other computers cannot connect. It is done before the
  // thread starts, so that a port in use is reported to the caller.
  auto addr = srv->Listen("127.0.0.1", port);
  if (!addr) {
    return Error("could not start the incoming proxy on port " + std::to_string(port) + ": " +
                 addr.error().text());
  }
  // Held until the thread is stored, so that a concurrent Close() finds server and thread
  // together.
  MutexLock lock(srv_mu_);
  srv_ = srv;
  note([&](IMAPProxyStats& s) {
    s.running = true;
    s.listen = *addr;
    s.upstream = UpstreamAddress();
  });
  serve_thread_ = std::thread([this, srv] {
    auto st = srv->Serve();
    // Cancellation is the normal end after Close() and is not logged.
    if (!st && !st.error().Is(ErrorKind::kCancelled))
      LogWarning("incoming proxy stopped", {{"error", st.error().text()}});
    note([](IMAPProxyStats& s) { s.running = false; });
  });
  return *addr;
}

void IMAPProxy::Close() {
  std::shared_ptr<net::IMAPServer> srv;
  std::thread t;
  {
    // Both are taken out under the lock, but closed and joined outside it so that the lock is not
    // held during the wait. A second call finds nothing left to do.
    MutexLock lock(srv_mu_);
    srv = std::move(srv_);
    t = std::move(serve_thread_);
  }
  // Closing comes before the join: it is what makes Serve() return.
  if (srv) srv->Close();
  if (t.joinable()) t.join();
}

IMAPProxy::Marks IMAPProxy::marks(const std::string& key) {
  MutexLock lock(marks_mu_);
  auto it = marks_.find(key);
  // An unknown key gives default marks and adds no entry; the caller gets a copy it may move from.
  return it == marks_.end() ? Marks{} : it->second;
}

void IMAPProxy::SetMarks(const std::string& key, Marks m) {
  MutexLock lock(marks_mu_);
  // Bounds the map at 1000 mailboxes by dropping them all when a new key arrives. The price is a
  // fresh search of each, not a wrong answer.
  if (marks_.size() >= 1000 && !marks_.count(key)) marks_.clear();
  marks_[key] = std::move(m);
}

OpenedMessage IMAPProxy::Open(std::string_view raw, const std::string& username) {
  // Runs on several threads at once from OpenBatch, so shared state is changed through note() and
  // its lock.
  OpenedMessage m;
  // The text part is found once: for what is shown unopened, for the check, and for where the
  // opened text goes.
  TextPart part = FindTextPart(raw);
  auto verdict_line = [](std::string_view outcome, std::string_view reason) {
    return std::string(outcome) + "; " + ASCIIReason(reason);
  };
  auto count = [&](const std::string& outcome) {
    note([&](IMAPProxyStats& s) {
      ++s.opened;
      ++s.verdicts[outcome];
      s.last_time = Now();
    });
  };
  // Without an identity nothing can be checked. The stored text is shown under a line saying so,
  // and the copy is not kept, so the message is opened properly after unlocking.
  if (!app_->identity().current()) {
    m.outcome = kOutcomeLocked;
    m.reason = "Corvane is locked";
    m.raw = RestoreMessage(raw, &part, part.text, verdict_line(m.outcome, m.reason),
                           kLockedFirstLine);
    m.keep = false;
    count(m.outcome);
    return m;
  }
  std::string from;
  if (auto block = ParseHeaderBlock(raw)) from = FirstMailbox(block->first.Get("From"));
  // The check needs a sender and a text. Without them the message is shown as stored, with the
  // reason in the verdict header alone.
  if (from.empty() || part.text.empty()) {
    m.outcome = kOutcomeNotOpened;
    m.reason = from.empty() ? "the message names no sender" : "the message has no readable text";
    m.raw = RestoreMessage(raw, &part, part.text, verdict_line(m.outcome, m.reason), "");
    count(m.outcome);
    return m;
  }
  // Looked up before the check, which may take the text out of `part`.
  const bool marked = HasProtectMarker(part.text);
  RawCheckInput in;
  in.raw = raw;
  in.readers = {username};
  in.part = &part;
  in.show_parts = false;  // the parts are served as stored
  RawCheckResult result = CheckRawMessage(*app_, in);
  protect::Verdict& v = result.check.verdict;
  // A message sealed whole comes back restored with its parts; any other shows its text opened
  // (decrypted, or without the footer and the list of signed parts) in place of the stored one.
  const bool whole = !result.restored.empty();
  std::string_view base = whole ? std::string_view(result.restored) : raw;
  // The received text: taken by the check, unless the check read less of a very long message.
  const std::string& received = part.text.empty() ? result.text : part.text;
  // The order matters: a wholly restored message has its own text, decrypted text comes next, and
  // otherwise the received text is shown without its footer.
  std::string shown = whole ? std::move(result.text)
                      : !result.check.decrypted.empty() ? std::move(result.check.decrypted)
                                                        : WithoutSignatureFooter(received);
  SecureWipe(result.check.decrypted);
  auto opened = [&](std::string_view verdict, std::string_view first_line) {
    // A whole message verified needs no line of ours in its text: its parts stay as restored.
    if (whole && first_line.empty()) {
      const std::string header = std::string(kVerdictHeaderName) + ": " + std::string(verdict) + "\r\n";
      std::string out;
      out.reserve(header.size() + base.size() + base.size() / 64);
      out += header;
      AppendCRLF(out, base);
      return out;
    }
    // For a restored message no part is passed, since the offsets in `part` belong to the received
    // bytes and not to the restored ones.
    return RestoreMessage(base, whole ? nullptr : &part, shown, verdict, first_line);
  };
  // An "unprotected" verdict on a text that carries a marker is doubtful, so the node is asked
  // whether it can be reached. If not, the message is reported as not checked instead of
  // unprotected.
  if (v.outcome == protect::Outcome::kCouldNotCheck ||
      (v.outcome == protect::Outcome::kUnprotected && marked &&
       !app_->network().node().fetch("/api/protect/gateways", false, nullptr))) {
    m.outcome = kOutcomeCouldNotCheck;
    m.reason = kNodeUnreachable;
    m.raw = opened(verdict_line(m.outcome, m.reason), kCouldNotCheckFirstLine);
    // Not kept, so that the next FETCH tries again once the node answers.
    m.keep = false;
    note([](IMAPProxyStats& s) { s.last_error = kNodeUnreachable; });
    count(m.outcome);
    SecureWipe(shown);
    SecureWipe(result.restored);
    return m;
  }
  m.outcome = std::string(protect::OutcomeName(v.outcome));
  m.reason = v.headline;
  // The shown text is wiped after this, so the message has to be built first.
  m.raw = opened(verdict_line(m.outcome, m.reason), FirstLineFor(v));
  SecureWipe(shown);
  SecureWipe(result.restored);
  SecureWipe(result.text);
  count(m.outcome);
  return m;
}

// --- the held proxy and its routes ---

std::shared_ptr<IMAPProxy> IMAPProxyHolder::make(const OutgoingSettings& s) {
  return IMAPProxy::New(app_, IMAPUpstreamConfig{s.host, static_cast<int>(s.port), s.implicit_tls},
                        options_);
}

std::shared_ptr<IMAPProxy> IMAPProxyHolder::held() { return held_.Get(); }

void IMAPProxyHolder::DropOpened() {
  // Without a running proxy there are no opened copies to drop.
  if (auto p = held()) p->DropOpened();
}

Result<json::value> IMAPProxyHolder::HandleStart(const json::object& req) {
  OutgoingSettings s;
  if (Status st = ReadProxyStart(req, kDefaultIMAPListenPort, s); !st) return st.error();
  if (Status st = CheckProxySettings(s, kIMAPProxyNeedsServer,
                                     "the incoming server port must be 1 to 65535");
      !st) {
    return st.error();
  }
  // Without TLS from the first byte the client insists on STARTTLS: a password never crosses
  // the network in the clear, whichever server it is.
  auto p = make(s);
  // The settings are saved after this succeeds, so a port that cannot be opened does not replace
  // the saved ones.
  Result<std::string> addr = held_.Replace(p, static_cast<int>(s.listen_port));
  if (!addr) return addr.error();
  (void)SaveIMAPProxy(s, true);
  return json::object{{"running", true}, {"listen", *addr}, {"upstream", p->UpstreamAddress()}};
}

json::value IMAPProxyHolder::HandleStop() {
  // The saved settings are written back with false where HandleStart passes true, so the server
  // address is still there for a later start.
  if (auto v = LoadVault(); v && *v && (*v)->imap_proxy)
    (void)SaveIMAPProxy((*v)->imap_proxy, false);
  held_.Close();
  return json::object{{"ok", true}};
}

json::value IMAPProxyHolder::HandleStatus() {
  std::shared_ptr<IMAPProxy> p = held();
  // With no proxy held, default statistics are returned, so the reply has the same shape in both
  // cases.
  return p ? p->Stats().ToJSON() : IMAPProxyStats().ToJSON();
}

void IMAPProxyHolder::Resume() {
  auto v = LoadVault();
  // Starts nothing, and reports nothing, unless the vault can be read, holds proxy settings and
  // asks for a start.
  if (!v || !*v || !(*v)->imap_proxy || !(*v)->start_imap_proxy) return;
  const OutgoingSettings s = *(*v)->imap_proxy;
  auto p = make(s);
  // A saved port of 0 means that none was chosen, so the default is used.
  const int listen = s.listen_port == 0 ? kDefaultIMAPListenPort : static_cast<int>(s.listen_port);
  held_.Resume(p, listen, "incoming", s.host);
}

void IMAPProxyHolder::CloseAll() { held_.Close(); }

}  // namespace corvane::app
