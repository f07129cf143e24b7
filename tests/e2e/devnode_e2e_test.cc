// corvane-devnode as agents see it: what it serves verifies with the agent's own record code,
// what fails the record code is refused, and what it acknowledged survives a kill.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "anchor/verify.h"
#include "anchor/wire.h"
#include "app/node/gateway_trust.h"
#include "app/node/node_client.h"
#include "base/mutex.h"
#include "corvane_config.h"
#include "devnode_fixture.h"
#include "protect/identity.h"
#include "protect/pairing.h"
#include "support/skip.h"

namespace {

using corvane::Mutex;
using corvane::MutexLock;
using corvane::Status;
using corvane::app::URLEscape;
namespace json = corvane::json;
namespace protect = corvane::protect;

// Shared by the Verify calls on bindings, attestations, escrows and device certificates. TrustFrom
// does not use it, since the trust cache is handed a shared_ptr hasher of its own.
const corvane::crypto::SHA512Hasher kHasher;

// Returns the node's whole answer, not just the identity: callers read "found", "identity" and
// "org_verified" from it. A failed call is recorded with EXPECT because ASSERT cannot be used in a
// function that returns a value, so the test goes on with whatever the answer then holds.
json::value IdentityOf(e2e::Devnode& node, const std::string& email) {
  json::value answer;
  Status st =
      node.Client()->fetch("/api/protect/identity?email=" + URLEscape(email), true, &answer);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
  return answer;
}

// Turns an answer into one string to compare: the text of "error", or "" when that member is
// absent or not a string. An answer that is not an object gives "not an object", so a check for ""
// cannot pass on it by accident.
std::string ErrorOf(const json::value& answer) {
  if (!answer.is_object()) return "not an object";
  const json::value* e = answer.as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "";
}

// Expects the call itself to succeed even when the node refuses the record. A refusal is part of
// the answer, so callers pass the result to ErrorOf: "" means accepted, other text is the reason.
json::value Post(e2e::Devnode& node, const std::string& path, const json::value& body) {
  json::value answer;
  Status st = node.Client()->post(path, body, &answer);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
  return answer;
}

// Builds a new trust cache on each call from the node's validators and its present gateway list,
// so nothing from an earlier list is left in it. The number of entries the cache accepted goes to
// *count, which may be null when a test does not need it.
std::unique_ptr<corvane::app::GatewayTrust> TrustFrom(e2e::Devnode& node, size_t* count) {
  auto trust = corvane::app::NewGatewayTrust(node.Validators(),
                                             std::make_shared<corvane::crypto::SHA512Hasher>());
  json::value answer;
  EXPECT_TRUE(node.Client()->fetch("/api/protect/gateways", false, &answer).ok());
  auto list = corvane::app::DecodeGatewayList(answer);
  EXPECT_TRUE(list.ok());
  // A list that cannot be decoded is replaced by an empty one after the EXPECT above has recorded
  // it. The count is then 0 and the caller still gets a cache to use.
  size_t n =
      trust->replace(list.ok() ? *list : std::vector<std::optional<corvane::app::GatewayAuth>>{},
                     corvane::NowUnixNano());
  if (count) *count = n;
  return trust;
}

// Each test gets a node of its own, started with default options, so records and faults do not
// carry over. A fatal failure in SetUp keeps the test body from running, which is why the tests
// use node_ without checking it for null.
class DevnodeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start({}, &why);
    ASSERT_NE(node_, nullptr) << why;
  }
  std::unique_ptr<e2e::Devnode> node_;
};

// Publishes two keys for one address in turn and reads the identity back after each. The present
// key must be the newer one, the older must move to previous_keys, and an older binding sent again
// must not take its place.
TEST_F(DevnodeE2ETest, BindingsVerifyAndANewKeyKeepsTheOldOne) {
  auto ann = e2e::TestAccount::Make("ann@example.org");
  EXPECT_EQ(ErrorOf(Post(*node_, "/api/protect/publish", ann.Binding().ToJSON())), "");

  // The leading space and the capitals are deliberate: a lookup is brought to canonical form by
  // the node, whereas a record to be stored must arrive in that form already, as the next test
  // checks.
  json::value answer = IdentityOf(*node_, " Ann@Example.org");
  ASSERT_TRUE(answer.as_object().at("found").as_bool());
  auto id = protect::Identity::FromJSON(answer.as_object().at("identity"));
  ASSERT_TRUE(id.ok()) << id.error().text();
  ASSERT_TRUE(id->binding);
  EXPECT_TRUE(id->binding->Verify(kHasher).ok());
  EXPECT_EQ(id->binding->address, ann.address);
  EXPECT_TRUE(id->previous_keys.empty());

  // The same address with a new key: the earlier address is listed with its until time.
  const int64_t before = corvane::NowUnixNano();
  // The second account has the same e-mail but another key, and so another address. The time was
  // read before this publish, which makes it a lower bound for until_ts of the key being replaced.
  auto ann2 = e2e::TestAccount::Make("ann@example.org");
  EXPECT_EQ(ErrorOf(Post(*node_, "/api/protect/publish", ann2.Binding().ToJSON())), "");
  id =
      protect::Identity::FromJSON(IdentityOf(*node_, "ann@example.org").as_object().at("identity"));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->binding->address, ann2.address);
  ASSERT_EQ(id->previous_keys.size(), 1u);
  EXPECT_EQ(id->previous_keys[0].address, ann.address);
  EXPECT_GE(id->previous_keys[0].until_ts, before);

  // Replaying the first binding would roll the key back: refused.
  EXPECT_NE(ErrorOf(Post(*node_, "/api/protect/publish", ann.Binding(before - 1000).ToJSON())), "");
}

// Each case takes a properly signed record, changes one field and leaves the signature as it was.
// The exact text is compared, so a record refused for a different reason than the intended one
// fails the test too.
TEST_F(DevnodeE2ETest, RecordsThatFailTheirCheckAreRefusedWithItsText) {
  auto bob = e2e::TestAccount::Make("bob@example.org");
  struct Case {
    std::string name;
    json::value record;
    std::string path;
    std::string want;
  };
  // The e-mail is changed after signing, yet the wanted text is that of the form check and not of
  // the signature check. It therefore also fixes which of the two is reported for this record.
  protect::Binding upper = bob.Binding();
  upper.email = "Bob@example.org";
  protect::Binding forged = bob.Binding();
  forged.display = "Someone Else";
  protect::Attestation tampered = bob.Attest({"carol@example.org"}, "hi", "body");
  // Picks a character that is certain to differ: a leading 'a' becomes 'b', anything else becomes
  // 'a'. The result still looks like a hash, and the id is untouched, so it is the signature check
  // that has to catch it.
  tampered.body_hash[0] = tampered.body_hash[0] == 'a' ? 'b' : 'a';
  protect::Attestation wrong_id = bob.Attest({"carol@example.org"}, "hi", "body");
  // Sixty-four zeros have the length of an id but do not belong to these contents, so this reaches
  // the comparison of the id with the record.
  wrong_id.id = std::string(64, '0');
  const std::vector<Case> cases = {
      {"capital letter", upper.ToJSON(), "/api/protect/publish",
       "protect: e-mail is not in canonical form"},
      {"changed display", forged.ToJSON(), "/api/protect/publish",
       "protect: binding signature verification failed"},
      {"changed body hash", tampered.ToJSON(), "/api/protect/attest",
       "protect: attestation signature verification failed"},
      {"wrong id", wrong_id.ToJSON(), "/api/protect/attest",
       "protect: attestation id does not match its contents"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Post(*node_, c.path, c.record)), c.want) << c.name;
  }
  // A refusal must also leave nothing behind: neither of Bob's two refused bindings may make him
  // known to the node, and the changed attestation may not be found under its id.
  EXPECT_FALSE(IdentityOf(*node_, "bob@example.org").as_object().at("found").as_bool());
  json::value answer;
  ASSERT_TRUE(
      node_->Client()->fetch("/api/protect/attestation?id=" + tampered.id, false, &answer).ok());
  EXPECT_FALSE(answer.as_object().at("found").as_bool());
}

// Follows a mailbox check from start to end: publish, request a code, use up wrong tries, confirm,
// then judge the proof the way an agent does. The order matters, because the proof is looked up in
// the identity that the confirmed code belongs to.
TEST_F(DevnodeE2ETest, MailboxCodeGivesAProofFromAnAuthorisedGateway) {
  auto ann = e2e::TestAccount::Make("ann@example.org");
  ASSERT_EQ(ErrorOf(Post(*node_, "/api/protect/publish", ann.Binding().ToJSON())), "");

  // The same path serves both steps. A request with an address asks for a code to be sent; the
  // later ones carry a code instead and ask for it to be checked.
  json::object request{{"email", ann.email}, {"address", ann.address}};
  json::value sent = Post(*node_, "/api/protect/verify", request);
  EXPECT_EQ(ErrorOf(sent), "");
  EXPECT_TRUE(sent.as_object().at("sent").as_bool());
  EXPECT_EQ(sent.as_object().at("expires_in_minutes").as_int64(), 30);

  json::value code = node_->Dev("/dev/codes?email=" + URLEscape(ann.email));
  ASSERT_TRUE(code.is_object());
  const std::string the_code(code.as_object().at("code").as_string());
  EXPECT_NE(node_->process().Out().find(the_code), std::string::npos);  // shown on the console

  // Putting "x" in front makes the code wrong whatever its digits are, so the test does not depend
  // on the code that was drawn.
  json::value wrong = Post(*node_, "/api/protect/verify",
                           json::object{{"email", ann.email}, {"code", "x" + the_code}});
  EXPECT_EQ(ErrorOf(wrong), "that code is not right; check it and try again (4 tries left)");
  // The first wrong code left 4 tries, and these three leave 3, 2 and 1. The right code below is
  // thus the fifth try and must still be accepted. The last text also checks the singular "1 try".
  for (const char* left : {"3 tries left", "2 tries left", "1 try left"}) {
    wrong = Post(*node_, "/api/protect/verify",
                 json::object{{"email", ann.email}, {"code", "x" + the_code}});
    EXPECT_NE(ErrorOf(wrong).find(left), std::string::npos) << ErrorOf(wrong);
  }
  json::value ok =
      Post(*node_, "/api/protect/verify", json::object{{"email", ann.email}, {"code", the_code}});
  EXPECT_EQ(ErrorOf(ok), "");
  EXPECT_TRUE(ok.as_object().at("verified").as_bool());
  json::value again =
      Post(*node_, "/api/protect/verify", json::object{{"email", ann.email}, {"code", the_code}});
  EXPECT_NE(ErrorOf(again), "");  // a code works once

  auto id = protect::Identity::FromJSON(IdentityOf(*node_, ann.email).as_object().at("identity"));
  ASSERT_TRUE(id.ok());
  // Two separate questions are asked of the proof. Verify needs no outside knowledge, while
  // TrustedBy further down asks whether the key that made it belongs to a gateway in the trust
  // cache. Both have to hold for the level to be the verified one.
  ASSERT_TRUE(id->proof);
  EXPECT_TRUE(id->proof->Verify().ok());
  EXPECT_EQ(id->proof->address, ann.address);

  size_t gateways = 0;
  auto trust = TrustFrom(*node_, &gateways);
  EXPECT_EQ(gateways, 1u);
  const int64_t now = corvane::NowUnixNano();
  EXPECT_TRUE(id->proof->TrustedBy(
      [&](corvane::ByteView key) { return corvane::app::GatewayTrusted(trust.get(), key); }, now));
  // Level gets the trust decision as a callback, here answered by the same cache as above, and the
  // same time, so both results rest on one gateway list and one moment.
  EXPECT_EQ(id->Level(now, [&](corvane::ByteView k) { return trust->TrustedPub(k); }),
            protect::kLevelVerified);
}

// Serves the list first with two forged entries and then with none. In the first case the genuine
// gateway must be kept and the others dropped one by one; the whole list must not be thrown away
// because of them.
TEST_F(DevnodeE2ETest, GatewayListFillsTheCacheAndForgedEntriesAreDropped) {
  json::value info = node_->Dev("/dev/info");
  ASSERT_TRUE(info.is_object());
  auto gateway = corvane::Base64Decode(info.as_object().at("gateway_pub").as_string().c_str());
  ASSERT_TRUE(gateway.ok());

  // The fault has to be set before the list is fetched. The size check that follows makes sure
  // that two extra entries were really served; without it, a count of 1 would prove nothing about
  // dropping them.
  node_->SetFaults({{"bad_gateways", true}});
  json::value answer;
  ASSERT_TRUE(node_->Client()->fetch("/api/protect/gateways", false, &answer).ok());
  EXPECT_EQ(answer.as_object().at("more_gateways").as_array().size(), 2u);
  size_t count = 0;
  auto trust = TrustFrom(*node_, &count);
  EXPECT_EQ(count, 1u);  // the forged two are not counted
  EXPECT_TRUE(trust->TrustedPub(*gateway));
  // The one gateway may send for both of these domains, so being trusted as a key and being
  // allowed for a domain are checked as separate things.
  EXPECT_TRUE(trust->SendsFrom(*gateway, "example.org"));
  EXPECT_TRUE(trust->SendsFrom(*gateway, "localhost"));
  for (const auto& forged : info.as_object().at("forged_gateway_pubs").as_array()) {
    auto key = corvane::Base64Decode(forged.as_string().c_str());
    ASSERT_TRUE(key.ok());
    EXPECT_FALSE(trust->TrustedPub(*key));
  }

  // The cache built here is a new one, so a count of 0 comes from the present answer alone and not
  // from a gateway remembered from the first part.
  node_->SetFaults({{"reset", true}, {"drop_gateways", true}});
  trust = TrustFrom(*node_, &count);
  EXPECT_EQ(count, 0u);
}

// Anchors six attestations in two epochs, five and then one, and checks each with the verification
// code agents use. The two epochs are needed to test the link from one master block to the one
// before it.
TEST_F(DevnodeE2ETest, AttestationsAreServedAndAnchoredAsAgentsVerifyThem) {
  auto ann = e2e::TestAccount::Make("ann@example.org");
  std::vector<protect::Attestation> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(ann.Attest({"bob@example.org", "carol@example.org"},
                              "subject " + std::to_string(i), "body " + std::to_string(i)));
    EXPECT_EQ(ErrorOf(Post(*node_, "/api/protect/attest", sent.back().ToJSON())), "");
  }
  // Before its epoch closes an attestation is served without an anchor.
  json::value answer;
  ASSERT_TRUE(
      node_->Client()->fetch("/api/protect/attestation?id=" + sent[0].id, false, &answer).ok());
  EXPECT_TRUE(answer.as_object().at("found").as_bool());
  EXPECT_FALSE(answer.as_object().contains("anchor"));

  // CloseEpoch returns how many records it anchored. The close with nothing to anchor must not add
  // a block: the sixth record is later expected at height 2 with the first block as its
  // predecessor.
  EXPECT_EQ(node_->CloseEpoch(), 5);
  EXPECT_EQ(node_->CloseEpoch(), 0);  // nothing left to anchor
  // One more record in a second epoch, chained to the first.
  sent.push_back(ann.Attest({"dave@example.org"}, "later", "later body"));
  EXPECT_EQ(ErrorOf(Post(*node_, "/api/protect/attest", sent.back().ToJSON())), "");
  EXPECT_EQ(node_->CloseEpoch(), 1);

  // The validators agents of this build trust are the ones the node votes with.
  std::vector<std::string> validators;
  for (std::string_view v : corvane::config::kValidatorList) validators.emplace_back(v);
  // The order of the two lists may differ, so sorted copies are compared. This is an ASSERT
  // because the anchors below are verified against the build's list; with another set of
  // validators each of those checks would fail without showing why.
  std::vector<std::string> node_validators = node_->Validators();
  std::sort(node_validators.begin(), node_validators.end());
  std::vector<std::string> sorted = validators;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(node_validators, sorted);
  std::string first_master;
  // Runs over all six records, 0 to 4 from the first epoch and 5 from the second. At the end of
  // each turn the anchor is tried against the next record's id; the modulo makes the last record
  // use the first one's id.
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(node_->Client()
                    ->fetch("/api/protect/attestation?id=" + URLEscape(sent[i].id), false, &answer)
                    .ok());
    auto a = protect::Attestation::FromJSON(answer.as_object().at("attestation"));
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->Verify(kHasher).ok());
    EXPECT_EQ(*a, sent[i]);
    ASSERT_TRUE(answer.as_object().contains("anchor")) << i;
    auto anchor = corvane::anchor::AnchorFromJSON(answer.as_object().at("anchor"));
    ASSERT_TRUE(anchor.ok()) << anchor.error().text();
    // Verifies the path from this attestation's id up to its master block. The returned block is
    // then used for the height and the link to the previous block.
    auto master = corvane::anchor::VerifyAnchor(&*anchor, "protect-attestation", a->id, validators);
    ASSERT_TRUE(master.ok()) << i << ": " << master.error().text();
    auto votes = corvane::anchor::VerifyCommit(&*anchor->anchor, validators, 3);
    EXPECT_EQ(votes.count, 4);
    // Kept from the first record, so it is filled in before record 5 compares it with its
    // previous_hash.
    if (i == 0) first_master = master->hash;
    if (i + 1 < sent.size()) {
      EXPECT_EQ(master->height, 1u);
    } else {
      EXPECT_EQ(master->height, 2u);
      EXPECT_EQ(master->previous_hash, first_master);
    }
    // The anchor names its own record: it does not stand for another one.
    EXPECT_FALSE(corvane::anchor::VerifyAnchor(&*anchor, "protect-attestation",
                                               sent[(i + 1) % sent.size()].id, validators)
                     .ok());
  }
}

// With the fault set, the node must turn down an attestation in the default form and still take
// one made with v2. The fault stays set for both posts, so the second acceptance is not due to it
// having been lifted.
TEST_F(DevnodeE2ETest, RefusingV3LeavesV2) {
  auto ann = e2e::TestAccount::Make("ann@example.org");
  node_->SetFaults({{"refuse_v3", true}});
  EXPECT_NE(ErrorOf(Post(*node_, "/api/protect/attest",
                         ann.Attest({"bob@example.org"}, "s", "b").ToJSON())),
            "");
  EXPECT_EQ(ErrorOf(Post(*node_, "/api/protect/attest",
                         ann.Attest({"bob@example.org"}, "s", "b", /*v2=*/true).ToJSON())),
            "");
}

// Sends requests that a client library would not produce over bare sockets. Each must get a 4xx
// answer, and at the end an ordinary fetch shows that the same node still serves.
TEST_F(DevnodeE2ETest, MalformedRequestsAreAnsweredNotFatal) {
  // Plain HTTP on a second node, so that raw bytes can be sent.
  std::string why;
  // This node is separate from the fixture's node_, which is started for this test as well but
  // takes no part in it.
  auto plain = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(/*plain=*/true), &why);
  ASSERT_NE(plain, nullptr) << why;
  // The cases fail at different stages. The first is not HTTP at all. The second is complete as
  // HTTP, since its body {"a": is exactly the 5 bytes announced, but it is cut-off JSON. The third
  // announces a huge body and sends none of it, and the fourth has a bad percent escape in its
  // query.
  const std::vector<std::string> raw = {
      "GARBAGE\r\n\r\n",
      "POST /api/protect/attest HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{\"a\":",
      "POST /api/protect/publish HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
      "GET /api/protect/identity?email=%zz%00 HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string(
          "POST /api/protect/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n\0\xff[", 70),
  };
  for (const auto& r : raw) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(plain->port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // MSG_NOSIGNAL turns a write to a connection the node has already closed into an error here,
    // where otherwise SIGPIPE would end the whole test program.
    ASSERT_EQ(send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
    // Closes just the sending half. The node then sees the end of the input, which matters for the
    // request whose announced body never comes, while the reply can still be read until the node
    // closes.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    std::string reply;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    // Searching backwards from position 0 tests for a prefix, so any 4xx status will do. An empty
    // reply, as from a node that hung up or died, does not match and fails.
    EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << reply;
  }
  json::value answer;
  EXPECT_TRUE(plain->Client()->fetch("/version.json", false, &answer).ok());
}

// The port is the one thing the two nodes share, as both run in memory. The second must end by
// itself with a message that names the port, and the first must go on serving.
TEST(DevnodeStartE2ETest, SecondNodeOnTheSamePortFailsClearly) {
  std::string why;
  auto first = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
  ASSERT_NE(first, nullptr) << why;
  // Started as a bare process because here the node is expected to fail, and its exit status and
  // error output are what the test looks at.
  e2e::Process second({CORVANE_DEVNODE_BIN, "--memory", "--port", std::to_string(first->port())});
  EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(second.Err().find("port " + std::to_string(first->port()) +
                              " on 127.0.0.1 is already in use"),
            std::string::npos)
      << second.Err();
  json::value answer;
  EXPECT_TRUE(first->Client()->fetch("/version.json", false, &answer).ok());
}

// The counterpart for the data folder: the second node gets a free port of its own, so the folder
// already in use is what must stop it.
TEST(DevnodeStartE2ETest, SecondNodeOnTheSameFolderFailsClearly) {
  std::string why;
  auto first = e2e::Devnode::Start({}, &why);
  ASSERT_NE(first, nullptr) << why;
  e2e::Process second({CORVANE_DEVNODE_BIN, "--data", first->data_dir(), "--port",
                       std::to_string(e2e::FreePort())});
  EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(second.Err().find("is in use by another corvane-devnode"), std::string::npos)
      << second.Err();
}

TEST(DevnodeStartE2ETest, HelpNamesEveryOption) {
  e2e::Process help({CORVANE_DEVNODE_BIN, "--help"});
  EXPECT_EQ(help.Wait(), 0);
  for (const char* option : {"--port", "--plain", "--data", "--memory", "--epoch-seconds", "--smtp",
                             "--orgs", "--keys", "--max-body", "--help"}) {
    EXPECT_NE(help.Out().find(option), std::string::npos) << option;
  }
  // A value that is not a number is a usage error with status 2, distinct from the status 1 of a
  // node that could not start on a taken port or folder. The message has to name the option
  // concerned.
  e2e::Process bad({CORVANE_DEVNODE_BIN, "--port", "http"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Err().find("--port"), std::string::npos);
}

// Acknowledged records are on disk before the answer: a kill -9 in the middle of a stream of
// writes loses none of them, and the node starts again on the same folder.
TEST(DevnodeDurabilityE2ETest, KillDuringWritesLosesNoAcknowledgedRecord) {
  std::string why;
  auto node = e2e::Devnode::Start({}, &why);
  ASSERT_NE(node, nullptr) << why;
  // Copied now because the folder is opened again by a second node after this one has been killed.
  const std::string dir = node->data_dir();
  auto ann = e2e::TestAccount::Make("ann@example.org");

  std::mutex mu;
  // The four writers append to it and the main thread reads its size while they run. After the
  // threads have been joined it is read without the lock.
  std::vector<std::string> acknowledged;  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer number is captured by value because the loop variable changes and goes away. The
    // rest is captured by reference, which holds as the threads are joined before those locals
    // end.
    writers.emplace_back([&, w] {
      corvane::app::NodeClientOptions o;
      // Bounds how long a writer can sit in a call to a node that has been killed, and with it how
      // long the joins below may take.
      o.call_timeout = std::chrono::seconds(5);
      auto client = node->Client(o);
      // The limit of 2000 per writer, 8000 in all, ends the threads even if the kill never comes.
      for (int i = 0; !stop && i < 2000; ++i) {
        // The body holds the writer and the turn, for example "2/17", so no two attestations have
        // the same contents.
        auto a = ann.Attest({"bob@example.org"}, "s", std::to_string(w) + "/" + std::to_string(i));
        json::value answer;
        // A call that fails brings no acknowledgement, so its record is not listed, whether or not
        // the node had stored it. After the kill this is the way a writer usually ends.
        if (!client->post("/api/protect/attest", a.ToJSON(), &answer).ok()) break;
        if (ErrorOf(answer).empty()) {
          std::lock_guard<std::mutex> l(mu);
          acknowledged.push_back(a.id);
        }
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {  // up to 10 s on a slow machine
    {
      // The lock covers just the size check and is released before the sleep, so the writers are
      // not held up while this thread waits for 40 acknowledgements.
      std::lock_guard<std::mutex> l(mu);
      if (acknowledged.size() >= 40) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The kill comes before stop is set. The other way round the writers could finish first, and the
  // node would be killed while idle instead of in the middle of writes.
  node->Kill();
  stop = true;
  // Joined before the next ASSERT, since leaving the function with a running thread object would
  // terminate the test program.
  for (auto& t : writers) t.join();
  // Without a minimum number of records the search for missing ones could pass with nothing to
  // look for.
  ASSERT_GE(acknowledged.size(), 40u);

  auto again = e2e::Devnode::Start(e2e::DevnodeOptions::InFolder(dir), &why);
  ASSERT_NE(again, nullptr) << why;
  auto client = again->Client();
  size_t missing = 0;
  for (const auto& id : acknowledged) {
    json::value answer;
    ASSERT_TRUE(client->fetch("/api/protect/attestation?id=" + id, false, &answer).ok());
    if (!answer.as_object().at("found").as_bool()) ++missing;
  }
  // The number anchored afterwards may be higher than the number acknowledged, because a record
  // can be stored and its answer lost in the kill. That is why the last check uses "at least" and
  // not equality.
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size();
  // The kept records are anchored after the restart.
  EXPECT_GE(again->CloseEpoch(), static_cast<int64_t>(acknowledged.size()));
}

}  // namespace

namespace {

// Organisation records from --orgs: the domain record, the verified-organisation chain, and
// escrows and device records checked against the published key.
TEST(DevnodeOrgE2ETest, OrganisationsEscrowsAndDevices) {
  // The admin's key pair is kept so that its public half can be compared with what the node
  // serves. Of the recovery key just the public half is needed, so the scalar is not stored.
  auto admin = corvane::crypto::Ed25519Key::Generate();
  auto recovery = corvane::crypto::X25519PublicFromScalar(corvane::crypto::RandomOrDie(32));
  const std::string dir = e2e::TempDir("devnode-orgs");
  const std::string orgs = dir + "/orgs.json";
  json::object org{
      {"domain", "example.org"},
      {"name", "Example Ltd"},
      {"admin_pub", corvane::Base64Encode(admin->Public())},
      {"recovery_pub", corvane::Base64Encode(*recovery)},
      {"days", 30},
      {"verified",
       json::object{{"legal_name", "Example Limited"}, {"country", "GB"}, {"reg_no", "01234567"}}}};
  {
    // The file must be closed before the node starts, since fclose is what flushes the text for
    // the other process to read.
    FILE* f = fopen(orgs.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(json::serialize(json::object{{"orgs", json::array{org}}}).c_str(), f);
    fclose(f);
  }
  e2e::DevnodeOptions o = e2e::DevnodeOptions::InMemory();
  o.extra_args = {"--orgs", orgs};
  std::string why;
  auto node = e2e::Devnode::Start(o, &why);
  ASSERT_NE(node, nullptr) << why;
  const int64_t now = corvane::NowUnixNano();

  json::value answer;
  // The domain is asked for with a capital letter although the file has it in lower case, so the
  // lookup must not depend on case.
  ASSERT_TRUE(node->Client()->fetch("/api/protect/org?domain=Example.org", false, &answer).ok());
  ASSERT_TRUE(answer.as_object().at("found").as_bool());
  auto record = protect::OrgDomain::FromJSON(answer.as_object().at("org"));
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(record->Verify().ok());
  EXPECT_TRUE(record->InForce(now));
  EXPECT_EQ(record->admin_pub, admin->Public());
  size_t gateways = 0;
  auto trust = TrustFrom(*node, &gateways);
  // Ties two answers together: the gateway key named in the domain record must be one that the
  // separately fetched gateway list makes trusted.
  EXPECT_TRUE(trust->TrustedPub(record->gateway_pub));
  ASSERT_TRUE(node->Client()->fetch("/api/protect/org?domain=other.org", false, &answer).ok());
  EXPECT_FALSE(answer.as_object().at("found").as_bool());

  auto ann = e2e::TestAccount::Make("ann@example.org");
  ASSERT_EQ(ErrorOf(Post(*node, "/api/protect/publish", ann.Binding().ToJSON())), "");
  json::value id = IdentityOf(*node, ann.email);
  // The verified-organisation state stands beside "identity" in the answer, not inside it.
  // VerifiedOrg then looks for an organisation matching this domain, this admin key and this time,
  // and gives null when there is none.
  auto state = protect::VerifiedState::FromJSON(id.as_object().at("org_verified"));
  ASSERT_TRUE(state.ok()) << state.error().text();
  auto verified = state->VerifiedOrg("example.org", admin->Public(), now);
  ASSERT_NE(verified, nullptr);
  EXPECT_EQ(verified->legal_name, "Example Limited");

  // Escrow: accepted from the published key for a domain with a recovery key.
  auto escrow = [](const e2e::TestAccount& signer, const std::string& email) {
    // Builds an escrow signed by the given account. The signature comes last because
    // EscrowSignable is computed from the record, so the other fields have to be in place first.
    protect::RecoveryEscrow e;
    e.email = email;
    e.address = signer.address;
    e.domain = protect::DomainOf(email);
    e.sealed = "sealed phrase";
    e.ts_nano = corvane::NowUnixNano();
    e.ed_pub = signer.key.Public();
    e.signature = signer.key.Sign(protect::EscrowSignable(e));
    return e;
  };
  EXPECT_EQ(ErrorOf(Post(*node, "/api/protect/escrow", escrow(ann, ann.email).ToJSON())), "");
  // Its escrow is correctly signed for Ann's address, but by a key that is not the published one,
  // so a good signature alone must not be enough.
  auto other = e2e::TestAccount::Make("ann@example.org");  // not the published key
  EXPECT_NE(ErrorOf(Post(*node, "/api/protect/escrow", escrow(other, ann.email).ToJSON())), "");
  // Bob shows the other condition: his key is published and signs his own escrow, but other.org is
  // not in the organisations file and so has no recovery key.
  auto bob = e2e::TestAccount::Make("bob@other.org");
  ASSERT_EQ(ErrorOf(Post(*node, "/api/protect/publish", bob.Binding().ToJSON())), "");
  EXPECT_NE(ErrorOf(Post(*node, "/api/protect/escrow", escrow(bob, bob.email).ToJSON())), "");

  // A device of Ann's account, and a withdrawal of it.
  auto device = corvane::crypto::Ed25519Key::Generate();
  protect::DeviceCert cert;
  cert.email = ann.email;
  cert.account = ann.address;
  cert.account_pub = ann.key.Public();
  cert.ed_pub = device->Public();
  // The recovery public key is reused here as a well-formed encryption key; nothing in this test
  // decrypts with it.
  cert.enc_pub = *recovery;
  cert.name = "laptop";
  cert.ts_nano = corvane::NowUnixNano();
  cert.signature = ann.key.Sign(protect::DeviceSignable(cert));
  EXPECT_EQ(ErrorOf(Post(*node, "/api/protect/device", cert.ToJSON())), "");
  // The copy keeps Ann's e-mail but names the other account and is signed anew by it. Key and
  // signature therefore agree with each other, and what remains to refuse is that this account is
  // not the one published for the address.
  protect::DeviceCert foreign = cert;  // signed by another account for Ann's address
  foreign.account = other.address;
  foreign.account_pub = other.key.Public();
  foreign.signature = other.key.Sign(protect::DeviceSignable(foreign));
  EXPECT_NE(ErrorOf(Post(*node, "/api/protect/device", foreign.ToJSON())), "");
  protect::DeviceRevocation revocation;
  revocation.email = ann.email;
  revocation.account = ann.address;
  revocation.account_pub = ann.key.Public();
  revocation.ed_pub = device->Public();
  // One nanosecond after the certificate, so that the withdrawal is later than what it withdraws
  // even when both are made within the same clock reading.
  revocation.ts_nano = cert.ts_nano + 1;
  revocation.signature = ann.key.Sign(protect::DeviceRevocationSignable(revocation));
  EXPECT_EQ(ErrorOf(Post(*node, "/api/protect/device/revoke", revocation.ToJSON())), "");

  auto full = protect::Identity::FromJSON(IdentityOf(*node, ann.email).as_object().at("identity"));
  ASSERT_TRUE(full.ok()) << full.error().text();
  ASSERT_TRUE(full->escrow);
  EXPECT_TRUE(full->escrow->Verify(kHasher).ok());
  // A withdrawn device stays in the list with its certificate still valid, and the withdrawal is
  // kept in a list beside it. ActiveDevices combines the two, so code that asks which devices
  // count must use it and not the plain list.
  ASSERT_EQ(full->devices.size(), 1u);
  EXPECT_TRUE(full->devices[0]->Verify(kHasher).ok());
  ASSERT_EQ(full->device_revocations.size(), 1u);
  EXPECT_TRUE(full->ActiveDevices().empty());
  std::filesystem::remove_all(dir);
}

// A minimal SMTP server that takes one message.
class OneMailServer {
 public:
  // Binds with port 0, so the system picks a free port, and getsockname then reads which one. The
  // socket listens before the constructor returns, so a client may connect at once, even if the
  // thread has not reached accept yet.
  OneMailServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 1);
    // Started in the constructor's body, when the members declared after thread_ that serve() uses
    // are constructed as well.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still waiting in accept, which happens when no client ever came;
  // the join would otherwise not return. With a client connected, the join waits until that
  // conversation ends.
  ~OneMailServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because the server thread may still be appending.
  std::string Transcript() {
    MutexLock l(mu_);
    return transcript_;
  }

 private:
  // Handles a single connection, on thread_. Before DATA it answers line by line; after it, it
  // collects text until the closing dot line.
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    auto say = [c](const std::string& s) { send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    say("220 test ESMTP\r\n");
    std::string buf;
    bool data = false;
    char chunk[4096];
    ssize_t n;
    while ((n = read(c, chunk, sizeof chunk)) > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      {
        MutexLock l(mu_);
        // The raw bytes are recorded before they are parsed or answered, so once the client has
        // had a reply, what it sent is already in the transcript.
        transcript_.append(chunk, static_cast<size_t>(n));
      }
      size_t eol;
      // Takes complete lines and leaves a partial one in buf for the next read. The loop stops as
      // soon as DATA is seen, so message text that arrived together with it stays in buf and is
      // not taken for commands.
      while (!data && (eol = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        if (line.rfind("DATA", 0) == 0) {
          data = true;
          say("354 go on\r\n");
        } else if (line.rfind("QUIT", 0) == 0) {
          say("221 bye\r\n");
          close(c);
          return;
        } else {
          // Other commands, such as the greeting, sender and recipient, are all accepted without a
          // look at them; the test examines them later in the transcript.
          say("250 ok\r\n");
        }
      }
      // Searches the whole buffer and not just the latest chunk, so an end marker split between
      // two reads is found. The marker is 5 bytes long, hence the + 5 when it is removed with the
      // message.
      if (data && buf.find("\r\n.\r\n") != std::string::npos) {
        buf.erase(0, buf.find("\r\n.\r\n") + 5);
        data = false;
        say("250 queued\r\n");
      }
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  std::string transcript_ GUARDED_BY(mu_);
};

// Runs one node against a server that takes the mail and another against a port where nobody
// listens. The first must deliver the code, the second must report the failure to the one who
// asked.
TEST(DevnodeMailE2ETest, CodesAreMailedThroughTheGivenServer) {
  OneMailServer smtp;
  e2e::DevnodeOptions o = e2e::DevnodeOptions::InMemory();
  o.extra_args = {"--smtp", "127.0.0.1:" + std::to_string(smtp.port())};
  std::string why;
  auto node = e2e::Devnode::Start(o, &why);
  ASSERT_NE(node, nullptr) << why;
  auto ann = e2e::TestAccount::Make("ann@example.org");
  ASSERT_EQ(ErrorOf(Post(*node, "/api/protect/publish", ann.Binding().ToJSON())), "");
  json::value sent = Post(*node, "/api/protect/verify",
                          json::object{{"email", ann.email}, {"address", ann.address}});
  EXPECT_EQ(ErrorOf(sent), "");
  json::value code = node->Dev("/dev/codes?email=" + URLEscape(ann.email));
  ASSERT_TRUE(code.is_object());
  // Read without waiting, so this also requires the node to have handed the mail over before it
  // answers the verify request.
  const std::string transcript = smtp.Transcript();
  EXPECT_NE(transcript.find("RCPT TO:<ann@example.org>"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find(std::string(code.as_object().at("code").as_string())),
            std::string::npos);

  // No server there: the request fails and says why.
  e2e::DevnodeOptions dead = e2e::DevnodeOptions::InMemory();
  corvane::test::ClosedPort nobody;
  dead.extra_args = {"--smtp", nobody.HostPort()};
  auto node2 = e2e::Devnode::Start(dead, &why);
  ASSERT_NE(node2, nullptr) << why;
  // The second node holds nothing from the first, so Ann's binding has to be published there as
  // well before a code can be requested.
  ASSERT_EQ(ErrorOf(Post(*node2, "/api/protect/publish", ann.Binding().ToJSON())), "");
  json::value failed = Post(*node2, "/api/protect/verify",
                            json::object{{"email", ann.email}, {"address", ann.address}});
  // Compares just the beginning, since the rest is the cause of the failed connection and depends
  // on the system. The answer must also say "sent": false next to the error.
  EXPECT_EQ(ErrorOf(failed).rfind("the verification mail could not be sent: ", 0), 0u)
      << ErrorOf(failed);
  EXPECT_FALSE(failed.as_object().at("sent").as_bool());
}

}  // namespace

namespace {

// Puts a signed pairing message together. The signature is made over `signable`, which the caller
// has built beforehand, so account, id, nonce and ts must be the same values there and here or the
// node will not accept the message.
protect::PairSigned SignedPair(const e2e::TestAccount& a, const std::string& id,
                               const corvane::Bytes& nonce, const corvane::Bytes& signable,
                               int64_t ts) {
  protect::PairSigned s;
  s.account = a.address;
  s.account_pub = a.key.Public();
  s.id = id;
  s.nonce = nonce;
  s.ts_nano = ts;
  s.signature = a.key.Sign(signable);
  return s;
}

// The linking exchange through the node: request, signed answer, reveal, equal codes, certificate.
TEST(DevnodePairingE2ETest, DeviceLinksThroughTheNode) {
  std::string why;
  auto node = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
  ASSERT_NE(node, nullptr) << why;
  auto ann = e2e::TestAccount::Make("ann@example.org");
  ASSERT_EQ(ErrorOf(Post(*node, "/api/protect/publish", ann.Binding().ToJSON())), "");

  // The new device commits to its keys and a secret.
  auto device = corvane::crypto::Ed25519Key::Generate();
  auto device_enc = corvane::crypto::X25519PublicFromScalar(corvane::crypto::RandomOrDie(32));
  // Kept back by the device until the account computer has answered. The commitment below covers
  // the account, both public keys and this value, so none of them can be changed afterwards
  // without the mismatch showing.
  const corvane::Bytes r = corvane::crypto::RandomOrDie(32);
  protect::PairRequest req;
  req.account = ann.address;
  req.email = ann.email;
  req.name = "laptop";
  req.ed_pub = device->Public();
  req.enc_pub = *device_enc;
  req.commit = protect::PairCommit(ann.address, req.ed_pub, req.enc_pub, r);
  json::value made = Post(*node, "/api/protect/pair/request", req.ToJSON());
  ASSERT_EQ(ErrorOf(made), "");
  const std::string id(made.as_object().at("id").as_string());
  ASSERT_FALSE(id.empty());
  // Same e-mail, but the account address of an unrelated key. It must be refused now, and the list
  // fetched below must accordingly hold one request, not two.
  protect::PairRequest stranger = req;  // not an account published for that address
  stranger.account = e2e::TestAccount::Make("x@example.org").address;
  EXPECT_NE(ErrorOf(Post(*node, "/api/protect/pair/request", stranger.ToJSON())), "");

  // Asks for an account's open requests. The time is read anew for each call and goes into both
  // the signed text and the message. Id and nonce stay empty because the query concerns no single
  // request.
  auto pending_of = [&](const e2e::TestAccount& who) {
    const int64_t t = corvane::NowUnixNano();
    return Post(*node, "/api/protect/pair/pending",
                SignedPair(who, "", {}, protect::PairListSignable(who.address, t), t).ToJSON());
  };
  json::value list = pending_of(ann);
  ASSERT_EQ(list.as_object().at("requests").as_array().size(), 1u);
  auto other = e2e::TestAccount::Make("ann@example.org");  // another key: sees nothing of Ann's
  EXPECT_TRUE(pending_of(other).as_object().at("requests").as_array().empty());
  {
    int64_t t = corvane::NowUnixNano();
    // Here the account is altered after signing while the key stays the other one's. The previous
    // query was honest and got an empty list; this one claims an account that does not belong to
    // its key and must get an error.
    auto s = SignedPair(other, "", {}, protect::PairListSignable(other.address, t), t);
    s.account = ann.address;  // claims Ann's account with another key
    EXPECT_NE(ErrorOf(Post(*node, "/api/protect/pair/pending", s.ToJSON())), "");
  }

  // Revealing before any answer is refused; then the account computer answers.
  json::object reveal{{"id", id}, {"reveal", corvane::Base64Encode(r)}};
  EXPECT_NE(ErrorOf(Post(*node, "/api/protect/pair/reveal", reveal)), "");
  const corvane::Bytes nonce = corvane::crypto::RandomOrDie(32);
  int64_t t = corvane::NowUnixNano();
  EXPECT_EQ(ErrorOf(Post(
                *node, "/api/protect/pair/answer",
                SignedPair(ann, id, nonce, protect::PairNonceSignable(ann.address, id, nonce, t), t)
                    .ToJSON())),
            "");
  // The second answer is correctly signed by the same account, so what it is refused for is its
  // different nonce. If the nonce could be replaced, the two sides could end up computing
  // different codes.
  const corvane::Bytes other_nonce = corvane::crypto::RandomOrDie(32);
  EXPECT_NE(ErrorOf(Post(*node, "/api/protect/pair/answer",
                         SignedPair(ann, id, other_nonce,
                                    protect::PairNonceSignable(ann.address, id, other_nonce, t), t)
                             .ToJSON())),
            "");

  // The device asks by id alone and signs nothing. The answer decodes as a pair request, from
  // which the device takes the account computer's nonce.
  json::value status = Post(*node, "/api/protect/pair/status", json::object{{"id", id}});
  auto seen = protect::PairRequest::FromJSON(status);
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  EXPECT_EQ(seen->nonce, nonce);
  json::object bad_reveal{{"id", id},
                          {"reveal", corvane::Base64Encode(corvane::crypto::RandomOrDie(32))}};
  // A value that does not fit the commitment is refused and does not use up the reveal: the right
  // value is accepted straight after it, and a further one is then turned down.
  EXPECT_NE(ErrorOf(Post(*node, "/api/protect/pair/reveal", bad_reveal)), "");
  EXPECT_EQ(ErrorOf(Post(*node, "/api/protect/pair/reveal", reveal)), "");
  EXPECT_EQ(ErrorOf(Post(*node, "/api/protect/pair/reveal", reveal)), "already revealed");

  // Both sides compute the same code from what the node holds.
  list = pending_of(ann);
  auto ready = protect::PairRequest::FromJSON(list.as_object().at("requests").as_array()[0]);
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(ready->reveal, r);
  // The account computer's own check: it recomputes the commitment from the revealed value and the
  // keys it was given. If it fits, the keys are those the device committed to before it saw the
  // nonce.
  EXPECT_EQ(protect::PairCommit(ann.address, ready->ed_pub, ready->enc_pub, ready->reveal),
            ready->commit);
  // The left side uses what the account computer has, the revealed value and its own nonce; the
  // right side uses the device's own keys and secret with the nonce it read from the status. Equal
  // codes mean that the node passed everything on unchanged.
  EXPECT_EQ(protect::PairCode(ann.address, ready->ed_pub, ready->enc_pub, ready->reveal, nonce),
            protect::PairCode(ann.address, req.ed_pub, req.enc_pub, r, seen->nonce));

  // The answer to closing is not examined here. Its effect is: the status must say closed, and the
  // request must be gone from the account's list.
  t = corvane::NowUnixNano();
  Post(*node, "/api/protect/pair/close",
       SignedPair(ann, id, {}, protect::PairCloseSignable(ann.address, id, t), t).ToJSON());
  status = Post(*node, "/api/protect/pair/status", json::object{{"id", id}});
  EXPECT_TRUE(status.as_object().at("closed").as_bool());
  EXPECT_TRUE(pending_of(ann).as_object().at("requests").as_array().empty());
  // An unknown id is answered with an empty "id", so a caller can tell it from a request that
  // exists and was closed.
  status = Post(*node, "/api/protect/pair/status", json::object{{"id", "unknown"}});
  EXPECT_EQ(status.as_object().at("id").as_string(), "");
}

}  // namespace

namespace {

// A private Postfix that accepts mail for example.test from loopback and delivers it into
// maildirs under DIR/mail (no Dovecot needed). Stopped by its master's PID.
class Postfix {
 public:
  // Returns a running server or null with the cause in *why. The wording matters: the test skips
  // itself when it contains "not installed" and fails for any other cause.
  static std::unique_ptr<Postfix> Start(std::string* why) {
    if (access("/usr/sbin/postfix", X_OK) != 0) {
      *why = "postfix is not installed";
      return nullptr;
    }
    // The constructor is private, so make_unique cannot be used. From here on an early return
    // destroys p, and its destructor removes the folder and stops whatever was started.
    std::unique_ptr<Postfix> p(new Postfix());
    p->dir_ = e2e::TempDir("devnode-postfix");
    const std::string& d = p->dir_;
    chmod(d.c_str(), 0755);  // postfix drops root and must reach its folders
    for (const char* sub : {"/pf", "/pf/spool", "/pf/data", "/mail"}) {
      std::filesystem::create_directories(d + sub);
    }
    struct passwd* pw = getpwnam("postfix");
    if (!pw) {
      *why = "there is no postfix user";
      return nullptr;
    }
    // Handing folders to other users needs the rights to do so; without them the start ends here
    // with a reason. The mail folder goes to 65534, the same id that the configuration below sets
    // for delivery.
    if (chown((d + "/pf/data").c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        chown((d + "/mail").c_str(), 65534, 65534) != 0) {
      *why = "cannot hand folders to postfix";
      return nullptr;
    }
    const std::string pf = d + "/pf";
    // Everything is kept under the private folder, and the server listens on loopback alone. The
    // mailbox map uses texthash, which Postfix reads as plain text, so no lookup table has to be
    // built first.
    write(pf + "/main.cf",
          "compatibility_level = 3.6\nqueue_directory = " + pf + "/spool\ndata_directory = " + pf +
              "/data\nmail_owner = postfix\nsetgid_group = postdrop\n"
              "myhostname = upstream.example.test\nmydestination =\n"
              "inet_interfaces = loopback-only\ninet_protocols = ipv4\n"
              "mynetworks = 127.0.0.1/32\nmaillog_file = " +
              pf +
              "/maillog\n"
              "maillog_file_prefixes = " +
              pf +
              "\n"
              "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
              "virtual_mailbox_domains = example.test\n"
              "virtual_mailbox_maps = texthash:" +
              pf +
              "/vmailbox\n"
              "virtual_mailbox_base = " +
              d +
              "/mail\n"
              "virtual_uid_maps = static:65534\nvirtual_gid_maps = static:65534\n"
              "virtual_transport = virtual\nalias_maps =\nalias_database =\n"
              "smtputf8_enable = no\n");
    // The path is relative to virtual_mailbox_base, and the slash at its end selects the maildir
    // format, one file per message. It is the folder that Mailbox() reads.
    write(pf + "/vmailbox", "ann@example.test ann/\n");
    std::string services;
    // The services that do not depend on the port. The smtpd line is left out because it holds the
    // port, and is put in front anew for each attempt below.
    for (const char* line : {"pickup unix n - n 60 1 pickup",
                             "cleanup unix n - n - 0 cleanup",
                             "qmgr unix n - n 300 1 qmgr",
                             "tlsmgr unix - - n 1000? 1 tlsmgr",
                             "rewrite unix - - n - - trivial-rewrite",
                             "bounce unix - - n - 0 bounce",
                             "defer unix - - n - 0 bounce",
                             "trace unix - - n - 0 bounce",
                             "verify unix - - n - 1 verify",
                             "flush unix n - n 1000? 0 flush",
                             "proxymap unix - - n - - proxymap",
                             "smtp unix - - n - - smtp",
                             "relay unix - - n - - smtp",
                             "showq unix n - n - - showq",
                             "error unix - - n - - error",
                             "retry unix - - n - - error",
                             "discard unix - - n - - discard",
                             "virtual unix - n n - - virtual",
                             "anvil unix - - n - 1 anvil",
                             "scache unix - - n - 1 scache",
                             "postlog unix-dgram n - n - 1 postlogd"}) {
      services += std::string(line) + "\n";
    }
    // A free port may be taken before the master binds it: then the master ends, saying so, and
    // the next attempt takes another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      p->port_ = e2e::FreePort();
      write(pf + "/master.cf",
            "127.0.0.1:" + std::to_string(p->port_) + " inet n - n - - smtpd\n" + services);
      e2e::Process check({"/usr/sbin/postfix", "-c", pf, "check"});
      if (check.Wait() != 0) {
        *why = "postfix check failed: " + check.Err();
        return nullptr;
      }
      // start-fg keeps the master in the foreground, so its process object shows directly whether
      // the server is still alive.
      p->proc_ = std::make_unique<e2e::Process>(
          std::vector<std::string>{"/usr/sbin/postfix", "-c", pf, "start-fg"});
      // Up to 400 pauses of 50 ms, about 20 seconds, plus the time the greetings take. The loop
      // ends at once when the process has ended, since then no greeting can come from it.
      for (int i = 0; i < 400 && !p->proc_->Exited(); ++i) {
        // Our own Postfix greets with its own name; anything else on the port is not it.
        if (greeting(p->port_).rfind("220 upstream.example.test ", 0) == 0) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The error output and the log are joined, because Postfix may write the cause to either,
      // and the text is searched just below.
      std::ifstream log(pf + "/maillog");
      *why = "postfix did not start: " + p->proc_->Err() +
             std::string(std::istreambuf_iterator<char>(log), {});
      // A further attempt makes sense just when the master has ended and the text speaks of an
      // address in use. One that is still running without a proper greeting, or that ended for
      // another cause, would not be helped by a new port.
      if (!p->proc_->Exited() || why->find("in use") == std::string::npos) return nullptr;
    }
    return nullptr;
  }

  ~Postfix() {
    // The master runs under start-fg; it is stopped by the PID it wrote.
    std::ifstream pid_file(dir_ + "/pf/spool/pid/master.pid");
    // Stays 0 when the file is missing or unreadable, and then no signal is sent: kill with 0
    // would reach the test's own process group.
    pid_t master = 0;
    if (pid_file >> master && master > 0) kill(master, SIGTERM);
    // Waits for the master to end before the folders are removed, so that it is not still writing
    // in them. proc_ is null when the start failed before a process was made.
    if (proc_) proc_->Wait(std::chrono::seconds(15));
    std::error_code ec;
    // The form with an error code does not throw, which matters in a destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  // Every delivered message for ann@example.test, concatenated.
  std::string Mailbox() const {
    std::string all;
    std::error_code ec;
    // Before the first delivery the folder may not exist. With the error code the iterator is then
    // simply at its end, and the result is "" instead of an exception, so callers can poll.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/mail/ann", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path());
      all += std::string(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }

 private:
  Postfix() = default;
  static void write(const std::string& path, const std::string& text) {
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before Postfix reads it. An existing file is overwritten, which each new attempt
    // relies on for master.cf.
    std::ofstream(path) << text;
  }
  // The first line an SMTP server on `port` sends, or "" (nothing listens, or it said nothing
  // within a second).
  static std::string greeting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    // Limits the read to the one second set above, so that a program which accepts the connection
    // but stays silent cannot stall the start loop.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      char buf[512];
      // One read is enough, as the caller compares just the beginning of the text.
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) line.assign(buf, static_cast<size_t>(n));
      (void)!::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    }
    close(fd);
    return line;
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<e2e::Process> proc_;
};

// Sends a code through a real mail server into a maildir and confirms the mailbox with it. It
// needs Postfix on the machine and is skipped where that is not installed.
TEST(DevnodePostfixE2ETest, CodeArrivesInTheMailboxThroughPostfix) {
  std::string why;
  auto postfix = Postfix::Start(&why);
  if (!postfix && why.find("not installed") != std::string::npos) {
    CORVANE_SKIP_WITHOUT_PEER(why);
  }
  ASSERT_NE(postfix, nullptr) << why;
  e2e::DevnodeOptions o = e2e::DevnodeOptions::InMemory();
  o.extra_args = {"--smtp", "127.0.0.1:" + std::to_string(postfix->port())};
  auto node = e2e::Devnode::Start(o, &why);
  ASSERT_NE(node, nullptr) << why;
  auto ann = e2e::TestAccount::Make("ann@example.test");
  ASSERT_EQ(ErrorOf(Post(*node, "/api/protect/publish", ann.Binding().ToJSON())), "");
  EXPECT_EQ(ErrorOf(Post(*node, "/api/protect/verify",
                         json::object{{"email", ann.email}, {"address", ann.address}})),
            "");
  json::value code = node->Dev("/dev/codes?email=" + URLEscape(ann.email));
  ASSERT_TRUE(code.is_object());
  const std::string the_code(code.as_object().at("code").as_string());
  std::string mail;
  // Postfix delivers after it has accepted the mail, so the node's answer does not mean that the
  // message has arrived. The mailbox is read again up to 200 times at 50 ms, about 10 seconds,
  // until the code appears in it.
  for (int i = 0; i < 200 && mail.find(the_code) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mail = postfix->Mailbox();
  }
  EXPECT_NE(mail.find("Your Corvane verification code is " + the_code), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Your Corvane verification code"), std::string::npos);
  // The code from the mail confirms the mailbox.
  json::value ok =
      Post(*node, "/api/protect/verify", json::object{{"email", ann.email}, {"code", the_code}});
  EXPECT_TRUE(ok.as_object().at("verified").as_bool()) << ErrorOf(ok);
}

}  // namespace
