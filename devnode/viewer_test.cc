/*
 * Runs the viewer in-process: requests are built by hand and given straight to Handle and DevCode,
 * with an in-memory store, a clock the test sets and a mailer that collects mail in a vector.
 * Fixture holds these parts and publishes messages the way a sender would. Most of the tests
 * follow one path: publish, ask for a code, read it back through DevCode, verify it for a session,
 * then reply. Time stands still unless a test changes `now`, so requests made in a row fall in the
 * same rate window. Several tests give a recipient and a stranger the same treatment and compare
 * the answers.
 */
#include "devnode/viewer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "protect/record_codec.h"
#include "protect/secure_build.h"
#include "protect/secure_keys.h"
#include "protect/secure_open.h"
#include "protect/secure_reply.h"

namespace corvane::devnode {
namespace {

// In nanoseconds, the unit of Fixture::now and of the viewer's clock.
constexpr int64_t kMinute = 60 * 1000000000LL;

// A body that is not a JSON object fails the test but still yields an empty object, so a later Str
// lookup gives "" instead of reading a failed result.
json::object Parse(const Response& r) {
  auto v = ParseJSON(r.body);
  EXPECT_TRUE(v.ok() && v->is_object()) << r.body;
  return v.ok() && v->is_object() ? v->as_object() : json::object{};
}

// Changes ASCII letters only: 'a' (97) less 32 is 'A' (65). That is enough for hex identifiers and
// session tokens.
std::string Upper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return s;
}

// A missing key and a value that is not a string both give "", so a check against a non-empty text
// fails cleanly in either case.
std::string Str(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// A node's secure side with one published message, a clock the test moves and the mails the
// viewer would send.
struct Fixture {
  Options options;
  // Member order matters here. The viewer keeps references to the store and the links, and its
  // mail thread writes to `mails`, so `viewer` is declared after all of them and is destroyed
  // first.
  std::unique_ptr<Store> store = std::move(*Store::Open(":memory:"));
  crypto::Ed25519Key gateway = *crypto::Ed25519Key::Generate();
  std::unique_ptr<SecureLinks> links;
  // Read by the viewer through a lambda that captures `this`: assigning to it moves the viewer's
  // time at once. It has no lock, so it may change only while no other thread is inside the
  // viewer.
  int64_t now = NowUnixNano();
  std::mutex mails_mu;
  std::vector<MailMessage> mails;
  std::unique_ptr<Viewer> viewer;

  // The sender's two key pairs: Ed25519 to sign the message and X25519 for replies. The tests keep
  // the X25519 scalar so that they can open a stored reply as the sender would.
  crypto::Ed25519Key sender = *crypto::Ed25519Key::Generate();
  Bytes sender_scalar = crypto::RandomOrDie(32);
  Bytes sender_pub = *crypto::X25519PublicFromScalar(sender_scalar);

  explicit Fixture(ViewerLimits limits = {}) {
    links = std::move(*SecureLinks::New(options, "", gateway, *store,
                                        [](const std::string&) { return std::nullopt; }));
    viewer = std::make_unique<Viewer>(
        options, *links, *store, [this] { return now; },
        [this](const MailMessage& m) {
          // The viewer calls the mailer from its own thread, while the test reads the vector from
          // another.
          std::lock_guard<std::mutex> lock(mails_mu);
          mails.push_back(m);
          return Ok();
        },
        limits);
  }

  // What someone with the link has, plus the message as built for comparison. `auth` is derived
  // from `link_key`; requests carry `auth` and not the key.
  struct Published {
    protect::SecureMessage message;
    Bytes link_key;
    std::string id;
    std::string auth;
  };
  Published Publish(const std::string& passphrase = "",
                    const std::string& subject = "Quarterly figures") {
    protect::SecureBuildInput in;
    // The signing key is the seed followed by the public key, so both parts must be appended in
    // this order.
    in.signing = sender.Seed();
    in.signing.insert(in.signing.end(), sender.Public().begin(), sender.Public().end());
    in.reply_pub = sender_pub;
    in.from = "alice@example.org";
    protect::SecurePayload p;
    p.subject = subject;
    p.body = "See attached.";
    in.payload = p;
    in.recipients = {"carol@example.net", "dan@example.net"};
    in.hidden = {"erin@example.net"};
    // The message is built for the key of the current `links`. If `links` is replaced by one with
    // another key, messages published earlier no longer open.
    in.gateways = {links->viewer_key()};
    in.passphrase = passphrase;
    // Uses the test's clock, so the message's life starts at the fixture's current time even after
    // a test has moved it.
    in.now = now;
    auto built = protect::BuildSecureMessage(in);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(built.ok()) << built.error().text();
    EXPECT_TRUE(links->Keep(built->message).ok());
    return {built->message, built->link_key, built->message.id,
            HexEncode(protect::LinkAuthenticator(built->link_key))};
  }
  // Writes to the store directly, past SecureLinks::Keep, so a test can overwrite a message's
  // record with a damaged one or add a withdrawal that no sender made.
  void Put(const char* kind, const std::string& id, const std::string& body) {
    ASSERT_TRUE(store->Run([&](Txn& tx) { return tx.Put(kind, "x", id, body, now); }).ok());
  }

  // Goes to Handle without an HTTP server in between, so the route body limits play no part in
  // these answers.
  Response Post(const std::string& route, const json::object& body) {
    Request r;
    r.method = "POST";
    r.path = r.target = "/view/api/" + route;
    r.body = ToJSON(body);
    return viewer->Handle(r);
  }
  Response Get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.path = r.target = path;
    return viewer->Handle(r);
  }
  Response AskCode(const Published& m, const std::string& email) {
    return Post("code", {{"id", m.id}, {"auth", m.auth}, {"email", email}});
  }
  Response Verify(const Published& m, const std::string& email, const std::string& code) {
    return Post("verify", {{"id", m.id}, {"auth", m.auth}, {"email", email}, {"code", code}});
  }
  // Gives "" for every answer other than 200, so "" means there is no usable code: none was asked
  // for, it expired, it was used, or the address is not a recipient.
  std::string DevCode(const Published& m, const std::string& email) {
    Request r;
    r.method = "GET";
    r.path = "/dev/viewer/code";
    r.query = {{"id", m.id}, {"email", email}};
    Response out = viewer->DevCode(r);
    return out.status == 200 ? Str(Parse(out), "code") : "";
  }
  std::vector<MailMessage> Mails() {
    // Mail leaves after the answer, so the queue is drained before the vector is read. The flush
    // must come before the lock: the mailer takes `mails_mu` too, and waiting for it with the lock
    // held would never end.
    viewer->FlushMail();
    std::lock_guard<std::mutex> lock(mails_mu);
    return mails;
  }
  // A session for `email`, through a mailed code.
  std::string Session(const Published& m, const std::string& email) {
    // Each call uses up one of the five code requests the address has on this message per window.
    EXPECT_EQ(AskCode(m, email).status, 200);
    Response v = Verify(m, email, DevCode(m, email));
    EXPECT_EQ(v.status, 200) << v.body;
    return Str(Parse(v), "session");
  }
};

// Compares name and value exactly, including the case of the name.
bool HasHeader(const Response& r, const std::string& name, const std::string& value) {
  for (const auto& [n, v] : r.headers)
    if (n == name && v == value) return true;
  return false;
}

TEST(Viewer, ServesThePageForEveryMessageWithAStrictPolicy) {
  Fixture f;
  // No message with this identifier was published; the page is served all the same, so it does not
  // tell which messages exist.
  const std::string id(64, 'a');
  Response page = f.Get("/view/m/" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // Upper-case hex is accepted, and the body is the same for another identifier: nothing about the
  // message is written into the page.
  EXPECT_EQ(f.Get("/view/m/" + std::string(64, 'F')).body, page.body);
  // The empty "start" request is answered with an error, which shows that the headers are set on
  // refusals as well as on files.
  for (const Response& r : {page, f.Get("/view/viewer.js"), f.Post("start", {})}) {
    EXPECT_TRUE(HasHeader(r, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; img-src "
                          "'self' data: blob:; font-src 'self'; connect-src 'self'; form-action "
                          "'none'; frame-ancestors 'none'; base-uri 'none'"));
    EXPECT_TRUE(HasHeader(r, "Referrer-Policy", "no-referrer"));
    EXPECT_TRUE(HasHeader(r, "X-Frame-Options", "DENY"));
    EXPECT_TRUE(HasHeader(r, "Cache-Control", "no-store"));
  }
  EXPECT_EQ(f.Get("/view/viewer.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(f.Get("/view/viewer.css").content_type, "text/css; charset=utf-8");
  EXPECT_EQ(f.Get("/view/mark.svg").content_type, "image/svg+xml");
  EXPECT_EQ(f.Get("/view/fonts/InterVariable-latin.woff2").content_type, "font/woff2");
  // The identifiers are one digit short, one too long, followed by a slash, or end in a letter
  // that is not hex. The page's own file name is refused too, and paths with ".." are not
  // resolved, even where the result would be a file that is served.
  for (const std::string& bad : std::vector<std::string>{
           "/view/m/" + id.substr(1), "/view/m/" + id + "0", "/view/m/" + id + "/",
           "/view/m/" + std::string(63, 'a') + "g", "/view/viewer.html", "/view/../node.cc",
           "/view/fonts/../viewer.js", "/view/", "/view/m/"})
    EXPECT_EQ(f.Get(bad).status, 404) << bad;
  Request post;
  post.method = "POST";
  post.path = "/view/m/" + id;
  // A known path with the wrong method is 405 rather than 404, for the page as well as for an API
  // route.
  EXPECT_EQ(f.viewer->Handle(post).status, 405);
  EXPECT_EQ(f.Get("/view/api/start").status, 405);
}

// Goes through the four states. A wrong authenticator gets the same "unknown" as a message that
// does not exist, so an identifier alone tells nothing.
TEST(Viewer, StartTellsTheStateOnlyToTheHolderOfTheLink) {
  Fixture f;
  auto m = f.Publish();
  auto open = Parse(f.Post("start", {{"id", m.id}, {"auth", m.auth}}));
  EXPECT_EQ(Str(open, "state"), "open");
  EXPECT_EQ(open.at("pass").as_bool(), false);
  EXPECT_EQ(Str(open, "from_email"), "alice@example.org");
  EXPECT_EQ(Str(open, "expires"),
            FormatRFC3339(TimePoint::FromUnixNano(m.message.expires_nano), 0));
  // Keys are matched without regard to case, hex in either case.
  EXPECT_EQ(Str(Parse(f.Post("start", {{"ID", Upper(m.id)}, {"Auth", m.auth}})), "state"), "open");

  // Changes one hex digit to another, so the value stays well-formed and is refused for not
  // matching, not for its shape.
  std::string other_auth = m.auth;
  other_auth[0] = other_auth[0] == '0' ? '1' : '0';
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", other_auth}})), "state"), "unknown");
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", std::string(64, 'b')}, {"auth", m.auth}})), "state"),
            "unknown");
  // The link key itself is not the authenticator.
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", HexEncode(m.link_key)}})), "state"),
            "unknown");

  // Malformed requests say so, without looking anything up.
  for (const json::object& bad :
       std::vector<json::object>{{},
                                 {{"id", m.id}},
                                 {{"id", m.id}, {"auth", m.auth.substr(2)}},
                                 {{"id", m.id.substr(0, 63) + "z"}, {"auth", m.auth}},
                                 {{"id", 7}, {"auth", m.auth}},
                                 {{"id", m.id}, {"auth", json::array{}}}}) {
    // A bad shape is a 400, unlike a well-formed request that matches nothing, which is answered
    // with the state "unknown".
    Response r = f.Post("start", bad);
    EXPECT_EQ(r.status, 400) << ToJSON(bad);
    EXPECT_EQ(Str(Parse(r), "error"), "bad_request");
  }
  // An object with the same key twice is refused rather than letting one of the two values win.
  // Valid JSON that is not an object is refused too.
  for (const char* body : {"", "[]", "{\"id\":1,\"id\":2}", "{\"id\":", "\"text\""}) {
    Request r;
    r.method = "POST";
    r.path = "/view/api/start";
    r.body = body;
    EXPECT_EQ(Str(Parse(f.viewer->Handle(r)), "error"), "bad_request") << body;
  }

  // Expired by the clock; withdrawn by its sender.
  f.now = m.message.expires_nano;
  // The message is expired at the very nanosecond of `expires_nano`, not just after it.
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", m.auth}})), "state"), "expired");
  // Goes back to one minute after publishing so that the message is no longer expired and the
  // withdrawal alone decides the state.
  f.now = m.message.ts_nano + kMinute;
  f.Put(kSecureWithdrawnKind, m.id, "{}");
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", m.auth}})), "state"), "withdrawn");
  // Withdrawal is told only to those who hold the link; with a wrong authenticator the message
  // stays unknown.
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", other_auth}})), "state"), "unknown");
  Response code = f.AskCode(m, "carol@example.net");
  EXPECT_EQ(code.status, 410);
  EXPECT_EQ(Str(Parse(code), "error"), "withdrawn");
}

// The viewer must not trust what it reads back from the store: a record that fails its checks is
// treated as if there were no message.
TEST(Viewer, ADamagedRecordInTheStoreIsUnknown) {
  Fixture f;
  auto m = f.Publish("", "Before");
  auto other = f.Publish("", "After");
  json::object tampered = m.message.ToJSON().as_object();
  Bytes ct = m.message.ct;
  // One flipped bit in the ciphertext leaves a record that still parses.
  ct[0] ^= 1;
  tampered["ct"] = Base64Encode(ct);
  // Each change is stored under the message's id; none may open or be shown.
  std::vector<std::string> bodies = {ToJSON(tampered), "{not json", ToJSON(other.message.ToJSON())};
  // The three bodies fail in different ways: the first parses but was altered, the second is not
  // JSON, and the third is an intact message kept under another message's identifier.
  for (const auto& body : bodies) {
    f.Put(kSecureMessageKind, m.id, body);
    EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", m.auth}})), "state"), "unknown")
        << body.substr(0, 60);
    // Carol is a recipient of the true message, yet gets 404 and no mail, because the recipients
    // of a damaged record are not used.
    EXPECT_EQ(f.AskCode(m, "carol@example.net").status, 404);
  }
  EXPECT_TRUE(f.Mails().empty());
}

// A store from before link checks were kept beside messages: they are added when the node
// starts, and the messages open as before.
TEST(Viewer, MessagesKeptWithoutTheirLinkCheckAreFoundAfterARestart) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/devnode-viewer-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and `dir`
  // holds the real name afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  Fixture f;
  auto start = [&] {
    // The viewer holds a reference to `links`, so it has to go before `links` is replaced.
    f.viewer.reset();
    // With a folder, the viewer's key outlives the restart. With a new key the message published
    // before it would not open, and the last check would fail for the wrong reason.
    f.links = std::move(*SecureLinks::New(f.options, dir, f.gateway, *f.store,
                                          [](const std::string&) { return std::nullopt; }));
    f.viewer = std::make_unique<Viewer>(f.options, *f.links, *f.store, [&f] { return f.now; });
  };
  start();  // the viewer's key kept in `dir`, as a node keeps it in its data folder
  auto m = f.Publish();
  // Removes what Keep stored beside the message, to give the state of an older store. The running
  // node then answers "unknown"; the second start adds the entry again.
  ASSERT_TRUE(f.store->Run([&](Txn& tx) { return tx.Delete(kSecureLinkCheckKind, m.id); }).ok());
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", m.auth}})), "state"), "unknown");
  start();
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", m.auth}})), "state"), "open");
  std::filesystem::remove_all(dir);
}

TEST(Viewer, TheRightCodeHandsOverWhatOpensTheMessage) {
  Fixture f;
  // The passphrase is given with spaces around it, and the key is derived below from "sesame"
  // without them: outer spaces make no difference.
  auto m = f.Publish(" sesame ");
  EXPECT_EQ(Str(Parse(f.Post("start", {{"id", m.id}, {"auth", m.auth}})), "state"), "open");
  Response asked = f.AskCode(m, " Carol@Example.NET ");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, "{\"ok\":true}");
  const std::string code = f.DevCode(m, "carol@example.net");
  ASSERT_EQ(code.size(), 6u);
  auto mails = f.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "carol@example.net");
  EXPECT_EQ(mails[0].from, "secure@example.org");
  EXPECT_EQ(mails[0].subject, "Your code to read a secure message");
  EXPECT_NE(mails[0].body.find("\nYour code: " + code + "\n"), std::string::npos) << mails[0].body;

  // A code typed in two groups, such as "123 456", is accepted.
  Response v = f.Verify(m, "carol@example.net", code.substr(0, 3) + " " + code.substr(3));
  ASSERT_EQ(v.status, 200) << v.body;
  auto o = Parse(v);
  EXPECT_EQ(Str(o, "session").size(), 64u);
  auto message = protect::SecureMessage::FromJSON(o.at("message"));
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message, m.message);
  // What the page does with it: the server key, the link key and the passphrase open it.
  auto server_key = Base64Decode(Str(o, "server_key"));
  ASSERT_TRUE(server_key.ok());
  // The key from the passphrase also depends on the hash of this message's iv and ciphertext, so
  // the same passphrase gives another key for another message.
  auto pass_key = protect::PassKey("sesame", protect::ContentHash(message->iv, message->ct));
  // All three parts are needed: the link key from the link, the server key handed out after the
  // code, and the passphrase key. The server sends only the second.
  Bytes open_key = protect::OpenKey(m.link_key, *server_key, *pass_key);
  // `wrap_link` holds two parts in one: the first 12 bytes go to AESOpen apart from the rest.
  const ByteView wrap(message->wrap_link);
  auto content_key = keywrap::AESOpen(open_key, wrap.first(12), wrap.subspan(12));
  ASSERT_TRUE(content_key.ok());
  auto payload = protect::OpenPayload(*message, *content_key);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->subject, "Quarterly figures");

  // The code is used up.
  EXPECT_EQ(Str(Parse(f.Verify(m, "carol@example.net", code)), "error"), "no_code");
  // A code works once. After it the address is as if no code had been asked for, and DevCode finds
  // none either.
  EXPECT_EQ(f.DevCode(m, "carol@example.net"), "");
  // A hidden recipient is a recipient.
  EXPECT_EQ(f.AskCode(m, "erin@example.net").status, 200);
  EXPECT_EQ(f.DevCode(m, "erin@example.net").size(), 6u);
  // One mail for Carol and one for Erin; the verify requests send none.
  EXPECT_EQ(f.Mails().size(), 2u);
}

// The answers a reader gets for five wrong codes in a row.
std::vector<std::string> FiveWrong(Fixture& f, const Fixture::Published& m,
                                   const std::string& email, const std::string& right) {
  std::vector<std::string> out;
  for (int i = 0; i < 5; ++i) {
    // Guesses 000000, or 000001 if 000000 is the right code, so the guess is sure to be wrong.
    std::string wrong = right == "000000" ? "000001" : "000000";
    Response r = f.Verify(m, email, wrong);
    // Keeps status and body together, so comparing two lists compares everything but the headers.
    out.push_back(std::to_string(r.status) + " " + r.body);
  }
  return out;
}

TEST(Viewer, FiveWrongCodesEndTheCodeAndOthersGetTheSameAnswers) {
  Fixture f;
  auto m = f.Publish();
  // Both are asked before any guess, so the two addresses start from the same state.
  const Response asked_recipient = f.AskCode(m, "carol@example.net");
  const Response asked_stranger = f.AskCode(m, "mallory@example.net");
  EXPECT_EQ(asked_recipient.status, asked_stranger.status);
  EXPECT_EQ(asked_recipient.body, asked_stranger.body);
  EXPECT_EQ(f.DevCode(m, "mallory@example.net"), "");
  const std::string right = f.DevCode(m, "carol@example.net");

  // A code that is not six digits costs no try.
  for (const char* malformed : {"", "12345", "1234567", "abcdef", "12345x"}) {
    // The answer names the same error as a wrong guess, but `tries_left` stays at 5 through all
    // five of them.
    auto o = Parse(f.Verify(m, "carol@example.net", malformed));
    EXPECT_EQ(Str(o, "error"), "wrong_code") << malformed;
    EXPECT_EQ(o.at("tries_left").as_int64(), 5);
  }
  // With five tries, the first wrong code leaves 4 and the fifth answers "code_used_up" instead of
  // leaving 0. The stranger has no real code but gets the same five answers.
  const auto recipient = FiveWrong(f, m, "carol@example.net", right);
  const auto stranger = FiveWrong(f, m, "mallory@example.net", "999999");
  EXPECT_EQ(recipient, stranger);
  EXPECT_EQ(recipient[0],
            "400 {\"ok\":false,\"error\":\"wrong_code\",\"tries_left\":4,"
            "\"message\":\"That code is not right.\"}");
  EXPECT_NE(recipient[4].find("\"error\":\"code_used_up\""), std::string::npos);
  // The right code no longer helps; a new one must be asked for.
  EXPECT_EQ(Str(Parse(f.Verify(m, "carol@example.net", right)), "error"), "no_code");
  EXPECT_EQ(Str(Parse(f.Verify(m, "mallory@example.net", right)), "error"), "no_code");
  // Only the recipient was mailed.
  auto mails = f.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "carol@example.net");
  // Not even a code that happens to be right opens for a stranger: theirs never matches.
  EXPECT_EQ(f.AskCode(m, "mallory@example.net").status, 200);
  // Four tries and not five: the fifth would answer "code_used_up". With the five before, Mallory
  // is at nine wrong codes, still below the ten allowed in a window.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Str(Parse(f.Verify(m, "mallory@example.net", right)), "error"), "wrong_code");
}

TEST(Viewer, CodesExpireAndANewRequestReplacesTheOld) {
  Fixture f;
  auto m = f.Publish();
  ASSERT_EQ(f.AskCode(m, "carol@example.net").status, 200);
  const std::string first = f.DevCode(m, "carol@example.net");
  // One minute is well within the ten the first code lives, so its refusal below is due to the new
  // request and not to its age.
  f.now += kMinute;
  ASSERT_EQ(f.AskCode(m, "carol@example.net").status, 200);
  std::string second = f.DevCode(m, "carol@example.net");
  for (int i = 0; i < 10 && second == first; ++i) {  // one chance in a million of the same
    ASSERT_EQ(f.AskCode(m, "carol@example.net").status, 200);
    second = f.DevCode(m, "carol@example.net");
  }
  if (second != first) {
    // The old code is treated as any wrong guess and costs a try of the new one: 5 becomes 4.
    auto o = Parse(f.Verify(m, "carol@example.net", first));
    EXPECT_EQ(Str(o, "error"), "wrong_code");
    EXPECT_EQ(o.at("tries_left").as_int64(), 4);
  }
  // The code ends exactly ten minutes after it was made; at that instant it is no longer accepted.
  f.now += 10 * kMinute;  // ten minutes after the second request
  EXPECT_EQ(f.DevCode(m, "carol@example.net"), "");
  EXPECT_EQ(Str(Parse(f.Verify(m, "carol@example.net", second)), "error"), "no_code");
}

TEST(Viewer, CodeRequestsAreLimitedPerAddressOnEachMessageAndPerMessage) {
  Fixture f;
  auto m = f.Publish();
  auto other = f.Publish("", "Another");
  // Per address on one message, recipient or not; the same address on another message is
  // not held back by it.
  for (const std::string email : {"carol@example.net", "mallory@example.net"}) {
    // Five requests use up `per_address`, and the sixth is refused for a recipient and a stranger
    // alike.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.AskCode(other, email).status, 200) << email << i;
    Response over = f.AskCode(other, email);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(Str(Parse(over), "error"), "too_many");
    EXPECT_EQ(f.AskCode(m, email).status, 200) << email;
  }
  EXPECT_EQ(f.DevCode(m, "carol@example.net").size(), 6u);
  // Junk requests on a message leave its recipients their codes, up to the message's cap for
  // all addresses together (200 a window; 12 were made above).
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(f.AskCode(m, "x" + std::to_string(i) + "@example.com").status, 200);
  EXPECT_EQ(f.AskCode(m, "dan@example.net").status, 200);
  // Message `m` has used 2 + 20 + 1 = 23 of its 200 requests. Of the 380 that follow, each from a
  // new address, 177 pass and the others are refused by the message's cap.
  int accepted = 0;
  for (int i = 20; i < 400; ++i)
    accepted += f.AskCode(m, "x" + std::to_string(i) + "@example.com").status == 200;
  EXPECT_EQ(accepted, 200 - 2 - 20 - 1);
  // The cap holds for recipients too: Erin had asked for nothing yet and is still refused until
  // the window has moved on.
  EXPECT_EQ(f.AskCode(m, "erin@example.net").status, 429);
  EXPECT_EQ(f.AskCode(other, "dan@example.net").status, 200) << "another message is not held";
  // The window moves on.
  f.now += 10 * kMinute + 1;
  EXPECT_EQ(f.AskCode(m, "erin@example.net").status, 200);
  EXPECT_EQ(f.AskCode(other, "carol@example.net").status, 200);
  // Malformed addresses are refused before anything is counted.
  for (const char* bad : {"", "carol", "carol@", "@example.net", "a b@example.net"}) {
    Response r = f.AskCode(m, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Str(Parse(r), "error"), "bad_email");
  }
}

// Every answer an address gets while someone guesses its codes, window after window, until
// the message's guesses for it are spent.
std::vector<std::string> GuessForLife(Fixture& f, const Fixture::Published& m,
                                      const std::string& email, int* wrong) {
  // Collects the answers and counts the wrong codes apart from them, since the guesses end sooner
  // than the loop does.
  std::vector<std::string> out;
  *wrong = 0;
  for (int window = 0; window < 12; ++window) {
    // Three codes with five tries each would be 15 guesses, more than the ten a window allows, so
    // the window's limit has to step in.
    for (int request = 0; request < 3; ++request) {
      Response asked = f.AskCode(m, email);
      out.push_back(std::to_string(asked.status) + " " + asked.body);
      // Guesses only if the request was accepted, and stops at the first answer other than
      // "wrong_code", so a used-up code is not tried again.
      for (int i = 0; i < 6 && asked.status == 200; ++i) {
        // Never the right code: a code is six digits, "1234567" is taken as a wrong one.
        const std::string right = f.DevCode(m, email);
        Response r = f.Verify(m, email, right == "000000" ? "000001" : "000000");
        const std::string error = Str(Parse(r), "error");
        *wrong += error == "wrong_code" || error == "code_used_up";
        out.push_back(std::to_string(r.status) + " " + r.body);
        if (error != "wrong_code") break;
      }
    }
    // One nanosecond more than the window, so that the counts of this round have all left it.
    f.now += 10 * kMinute + 1;
  }
  return out;
}

TEST(Viewer, GuessesAreFewOverTheMessagesLifeAndSlow) {
  Fixture f;
  auto m = f.Publish();
  int carol_wrong = 0, mallory_wrong = 0;
  // Mallory's turn starts after Carol's twelve windows. It can still match hers, because guesses
  // are counted for each address on its own.
  const auto carol = GuessForLife(f, m, "carol@example.net", &carol_wrong);
  const auto mallory = GuessForLife(f, m, "mallory@example.net", &mallory_wrong);
  // Twenty wrong codes over the message's life, at most ten in a window; the same for anyone.
  EXPECT_EQ(carol_wrong, ViewerLimits{}.guesses_per_life);
  // Two codes of five tries make ten wrong in a window, and a second window brings the twenty
  // allowed for life. The windows left over bring refusals, the same ones for both addresses.
  EXPECT_EQ(carol, mallory);
  // Looks for the message text because refused code requests share the error name "too_many".
  int too_many_guesses = 0;
  for (const auto& a : carol) too_many_guesses += a.find("Too many wrong codes") != a.npos;
  EXPECT_GT(too_many_guesses, 0) << "a second code in the same window gets no more guesses";
  EXPECT_NE(carol.back().find("\"error\":\"too_many\""), std::string::npos) << carol.back();
  // At the end of the message's life, still none: the count lasts as long as the message.
  f.now = m.message.expires_nano - kMinute;
  // The ten-minute windows are long over by now, so only the count kept for the message's life can
  // refuse this request.
  EXPECT_EQ(f.AskCode(m, "carol@example.net").status, 429);
  EXPECT_EQ(f.DevCode(m, "carol@example.net"), "");
  // Other addresses and other messages have their own.
  EXPECT_EQ(f.AskCode(m, "dan@example.net").status, 200);
  // Published a minute before the first message expires, with a life of its own, so Carol starts
  // there with no wrong codes.
  auto other = f.Publish("", "Another");
  EXPECT_EQ(f.AskCode(other, "carol@example.net").status, 200);
}

// The addresses of all messages share one table: messages that fill it give way to a message
// holding less, and cannot take more from it.
TEST(Viewer, TheTableIsSharedFairlyBetweenMessages) {
  ViewerLimits limits;
  limits.max_addresses = 40;
  // The flooding messages will hold ten addresses each, above this share, and can be made to give
  // some up. The two addresses of the last message stay below it.
  limits.min_share = 4;
  Fixture f(limits);
  std::vector<Fixture::Published> flooders;
  for (int i = 0; i < 4; ++i) flooders.push_back(f.Publish("", "Flood " + std::to_string(i)));
  int accepted = 0;
  // Sixty new addresses in turn over four messages: the first 40 fill the table with ten for each
  // message. The last 20 are refused, since no message holds more than the one that asks.
  for (int i = 0; i < 60; ++i)
    accepted +=
        f.AskCode(flooders[i % 4], "junk" + std::to_string(i) + "@example.com").status == 200;
  EXPECT_EQ(accepted, 40);
  auto m = f.Publish();
  // The table is full, but this message holds nothing, so a flooding message loses an address to
  // make room. Dan's request does the same, and the total stays at 40.
  EXPECT_EQ(f.AskCode(m, "carol@example.net").status, 200);
  EXPECT_EQ(f.AskCode(m, "dan@example.net").status, 200);
  // These addresses are new, so each would need a place of its own. The flooding messages cannot
  // win back the two places they lost.
  for (int i = 60; i < 100; ++i)
    EXPECT_EQ(f.AskCode(flooders[i % 4], "junk" + std::to_string(i) + "@example.com").status, 429);
  EXPECT_EQ(f.DevCode(m, "carol@example.net").size(), 6u);
  EXPECT_EQ(f.DevCode(m, "dan@example.net").size(), 6u);
}

TEST(Viewer, MemoryIsBoundedWhenFlooded) {
  ViewerLimits limits;
  limits.max_addresses = 8;
  // Raised well above the 40 requests made here, so that the table's size is what refuses them.
  limits.per_message = 1000;
  Fixture f(limits);
  auto m = f.Publish();
  int accepted = 0;
  for (int i = 0; i < 40; ++i)
    accepted += f.AskCode(m, "flood" + std::to_string(i) + "@example.com").status == 200;
  // A single message holds the whole table, so there is no other to give way, and it does not push
  // out its own addresses for new ones.
  EXPECT_EQ(accepted, 8);
  // Expired codes and counters make room again.
  f.now += 11 * kMinute;
  EXPECT_EQ(f.AskCode(m, "carol@example.net").status, 200);
  EXPECT_EQ(f.DevCode(m, "carol@example.net").size(), 6u);
}

TEST(Viewer, ARecipientRepliesWithFilesWithinTheSession) {
  Fixture f;
  auto m = f.Publish();
  const std::string session = f.Session(m, "dan@example.net");
  // Markup in the text and in a file's name must come back unchanged: the server stores it as data
  // and does not rewrite it.
  const std::string html = "<script>alert(1)</script> & <b>bold</b>";
  json::array files{json::object{{"name", "<img src=x onerror=alert(1)>.pdf"},
                                 {"type", "application/pdf"},
                                 {"data", Base64Encode(AsBytes("%PDF-1.4 tiny"))}}};
  Response r = f.Post("reply", {{"session", session}, {"text", html}, {"files", files}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = Parse(r);
  EXPECT_EQ(o.at("mailed").as_bool(), false);  // no --smtp here
  auto stored = f.store->Get(kSecureReplyKind, Str(o, "id"));
  // Two checks: that the read worked, and that there is a record under the identifier from the
  // answer.
  ASSERT_TRUE(stored.ok() && *stored);
  auto reply = protect::DecodeRecord<protect::SecureReply>(**stored);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->thread, m.id);
  // The request names no address. Dan's comes from the session, so a reader cannot reply in
  // another's name.
  EXPECT_EQ(*protect::OpenReplyFrom(*reply, f.sender_scalar, f.sender_pub), "dan@example.net");
  auto content = protect::OpenReplyAsSender(*reply, f.sender_scalar, f.sender_pub);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->text, html);  // kept as written: it is data
  auto opened = protect::OpenReplyFilesAsSender(*reply, f.sender_scalar, f.sender_pub);
  ASSERT_TRUE(opened.ok() && opened->size() == 1u);
  EXPECT_EQ((*opened)[0].name, "<img src=x onerror=alert(1)>.pdf");
  EXPECT_EQ(AsString((*opened)[0].data), "%PDF-1.4 tiny");
  // Text only is a version 1 reply.
  ASSERT_EQ(f.Post("reply", {{"session", session}, {"text", "Thanks"}}).status, 200);
}

TEST(Viewer, RepliesOutsideTheLimitsAreRefused) {
  Fixture f;
  auto m = f.Publish();
  const std::string session = f.Session(m, "carol@example.net");
  // Makes a file of `size` bytes, three by default. It has no "type", which the last request shows
  // to be optional.
  auto file = [](std::string name, size_t size = 3) {
    return json::object{{"name", std::move(name)}, {"data", Base64Encode(Bytes(size, 'x'))}};
  };
  struct Case {
    const char* what;
    json::object body;
    const char* error;
  };
  // One file more than the twenty allowed.
  json::array many;
  for (int i = 0; i < 21; ++i) many.push_back(file("f" + std::to_string(i)));
  const std::vector<Case> cases = {
      {"no session", {{"text", "hi"}}, "session"},
      {"made-up session", {{"session", std::string(64, 'a')}, {"text", "hi"}}, "session"},
      {"empty", {{"session", session}, {"text", ""}}, "bad_request"},
      {"text not text", {{"session", session}, {"text", 5}}, "bad_request"},
      {"files not a list", {{"session", session}, {"files", "a.txt"}}, "bad_request"},
      {"file not base64",
       {{"session", session}, {"files", json::array{json::object{{"name", "a"}, {"data", "***"}}}}},
       "bad_request"},
      {"text too long", {{"session", session}, {"text", std::string(70000, 'a')}}, "too_large"},
      {"escaped text too long",
       {{"session", session}, {"text", std::string(11000, '\x01')}},
       "too_large"},
      {"21 files", {{"session", session}, {"files", many}}, "too_large"},
      {"too many bytes",
       {{"session", session}, {"files", json::array{file("a", 6000000), file("b", 4000001)}}},
       "too_large"},
      {"empty file", {{"session", session}, {"files", json::array{file("a", 0)}}}, "bad_file"},
      {"no name", {{"session", session}, {"files", json::array{file("")}}}, "bad_file"},
      {"path", {{"session", session}, {"files", json::array{file("../etc/passwd")}}}, "bad_file"},
      {"backslash", {{"session", session}, {"files", json::array{file("a\\b")}}}, "bad_file"},
      {"dot dot", {{"session", session}, {"files", json::array{file("..")}}}, "bad_file"},
      {"control", {{"session", session}, {"files", json::array{file("a\nb.txt")}}}, "bad_file"},
      {"override",
       {{"session", session},
        {"files", json::array{file("gpj.\xE2\x80\xAE"
                                   "exe")}}},
       "bad_file"},
      {"long name",
       {{"session", session}, {"files", json::array{file(std::string(256, 'n'))}}},
       "bad_file"},
      // JSON cannot carry it: the request does not parse.
      {"not UTF-8",
       {{"session", session}, {"files", json::array{file(std::string("a") + "\xff")}}},
       "bad_request"},
  };
  for (const auto& c : cases) {
    auto o = Parse(f.Post("reply", c.body));
    EXPECT_EQ(Str(o, "error"), c.error) << c.what;
    EXPECT_FALSE(Str(o, "message").empty()) << c.what;
  }
  // Nothing was stored. More than ten refused requests used the valid session, whose limit is ten
  // replies, and the next one still passes: refused replies do not count.
  EXPECT_EQ(f.store->List(kSecureReplyKind, m.id)->size(), 0u);
  // At the limits it goes through.
  ASSERT_EQ(f.Post("reply", {{"session", session},
                             {"text", std::string(60000, 'a')},
                             {"files", json::array{file(std::string(255, 'n'), 10000000)}}})
                .status,
            200);
}

TEST(Viewer, SessionsEndWithTheirHourAndWithTheMessage) {
  ViewerLimits limits;
  limits.replies_per_session = 2;
  Fixture f(limits);
  auto m = f.Publish();
  const std::string session = f.Session(m, "carol@example.net");
  EXPECT_EQ(f.Post("reply", {{"session", session}, {"text", "one"}}).status, 200);
  // The session token is accepted in capitals and counts as the same session, so this is its
  // second and last reply.
  EXPECT_EQ(f.Post("reply", {{"session", Upper(session)}, {"text", "two"}}).status, 200);
  EXPECT_EQ(Str(Parse(f.Post("reply", {{"session", session}, {"text", "three"}})), "error"),
            "too_many");

  // A new session has its own count of replies. The address's earlier session being used up does
  // not hold it back.
  const std::string later = f.Session(m, "carol@example.net");
  // One minute past the session's hour.
  f.now += 61 * kMinute;
  Response r = f.Post("reply", {{"session", later}, {"text", "late"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Str(Parse(r), "error"), "session");

  const std::string fresh = f.Session(m, "carol@example.net");
  // The session is only just made, but the message is looked at again for each reply, so the
  // withdrawal takes effect at once. The answer is 410 and not the 401 of an ended session.
  f.Put(kSecureWithdrawnKind, m.id, "{}");
  r = f.Post("reply", {{"session", fresh}, {"text", "after withdrawal"}});
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(Str(Parse(r), "error"), "withdrawn");
  // The two accepted replies of the first session; the refused ones left nothing behind.
  EXPECT_EQ(f.store->List(kSecureReplyKind, m.id)->size(), 2u);
}

TEST(Viewer, ParallelRepliesDoNotPassTheSessionLimit) {
  ViewerLimits limits;
  limits.replies_per_session = 5;
  Fixture f(limits);
  auto m = f.Publish();
  const std::string session = f.Session(m, "carol@example.net");
  // Atomic because six threads count into them.
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value since the loop changes it while the threads run. They share the
    // fixture without a lock: Post builds its own request, and `now` is only read here.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        Response r =
            f.Post("reply", {{"session", session}, {"text", "reply " + std::to_string(t)}});
        (r.status == 200 ? accepted : refused)++;
        // Any other status would be counted as refused below, so it is reported here with its
        // body.
        if (r.status != 200 && r.status != 429) ADD_FAILURE() << r.body;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads with three replies each make 18: five pass and 13 are refused. Checking the limit
  // and counting the reply must therefore be one step, or two threads could both take the last
  // place.
  EXPECT_EQ(accepted.load(), 5);
  EXPECT_EQ(refused.load(), 13);
  // The store agrees with the answers, so no reply was stored and then refused.
  EXPECT_EQ(f.store->List(kSecureReplyKind, m.id)->size(), 5u);
}

// The limit is chosen by the path without its query. The last check adds up the largest reply: ten
// million bytes are 13333336 in base64, 20 names at 2000 bytes add 40000, and a text of 65536
// bytes escaped sixfold adds 393216. That is 13766552, below the 16777216 of the route.
TEST(Viewer, BodyLimitsRaiseOnlyTheReplyRoute) {
  ServerOptions o;
  o.max_body = 1 << 20;
  o.body_limits = Viewer::BodyLimits(o.max_body);
  EXPECT_EQ(BodyLimitFor(o, "/view/api/reply"), kViewerReplyBodyLimit);
  EXPECT_EQ(BodyLimitFor(o, "/view/api/reply?x=1"), kViewerReplyBodyLimit);
  EXPECT_EQ(BodyLimitFor(o, "/view/api/code"), kViewerBodyLimit);
  EXPECT_EQ(BodyLimitFor(o, "/view/m/x"), kViewerBodyLimit);
  // Paths outside /view/ keep the node's own limit, here 1 MiB.
  EXPECT_EQ(BodyLimitFor(o, "/api/protect/secure/publish"), size_t{1} << 20);
  // Ten million bytes of files in base64, with their names, fit the reply route.
  EXPECT_GT(kViewerReplyBodyLimit,
            (protect::kReplyMaxFileBytes + 2) / 3 * 4 + 20 * 2000 + 65536 * 6);
}

}  // namespace
}  // namespace corvane::devnode
