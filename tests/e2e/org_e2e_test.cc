// Organisation membership and recovery escrow against a real development node that serves
// organisation records (--orgs): the agent shows its organisation, deposits its recovery phrase
// sealed for the organisation's recovery key after set-up and unlock, and ignores records that
// are forged, meant for another domain, or vouched for by a gateway nobody authorised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/org.h"
#include "app/node/node_client.h"
#include "app/server/session.h"
#include "base/encoding.h"
#include "devnode/http_server.h"
#include "devnode_fixture.h"
#include "mail/envelope.h"
#include "process.h"
#include "protect/org.h"

namespace {

using corvane::json::object;
using corvane::json::value;
namespace app = corvane::app;
namespace protect = corvane::protect;

constexpr char kPass[] = "correct horse battery";
constexpr char kExampleOrg[] =
    R"({"name":"Example Ltd","domain":"example.org","recovers":true,"escrowed":true})";

std::string Text(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// The "organisation" member as JSON text, or "" when there is none.
std::string Organisation(const object& status) {
  auto it = status.find("organisation");
  return it == status.end() ? "" : corvane::ToJSON(it->value());
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

using Agent = e2e::Agent;

// A node serving two organisations: example.org with a recovery key, example.net without.
class OrgE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    recovery_scalar_ = corvane::crypto::RandomOrDie(32);
    recovery_pub_ = *corvane::crypto::X25519PublicFromScalar(recovery_scalar_);
    const std::string dir = e2e::TempDir("org-e2e-node");
    dirs_.push_back(dir);
    const std::string orgs = dir + "/orgs.json";
    auto admin = [] { return corvane::Base64Encode(corvane::crypto::RandomOrDie(32)); };
    object with_key{{"domain", "example.org"},
                    {"name", "Example Ltd"},
                    {"admin_pub", admin()},
                    {"recovery_pub", corvane::Base64Encode(recovery_pub_)}};
    object without_key{{"domain", "example.net"}, {"name", "Example Net"}, {"admin_pub", admin()}};
    std::ofstream(orgs) << corvane::ToJSON(
        object{{"orgs", corvane::json::array{with_key, without_key}}});
    e2e::DevnodeOptions o = e2e::DevnodeOptions::InMemory();
    o.extra_args = {"--orgs", orgs};
    std::string why;
    node_ = e2e::Devnode::Start(o, &why);
    ASSERT_TRUE(node_) << why;
  }
  void TearDown() override {
    app::SetVaultKDFParamsForTest({});
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }

  // The escrow the node holds for `email`, when it has one.
  std::optional<protect::RecoveryEscrow> EscrowAtNode(const std::string& email) {
    auto v = node_->Dev("/api/protect/identity?email=" + app::URLEscape(email));
    if (!v.is_object() || !v.as_object().contains("identity")) return std::nullopt;
    const object& id = v.as_object().at("identity").as_object();
    if (!id.contains("escrow")) return std::nullopt;
    auto e = protect::RecoveryEscrow::FromJSON(id.at("escrow"));
    if (!e.ok()) return std::nullopt;
    return *e;
  }

  // What the organisation gets back from an escrow with its recovery key alone.
  std::string OpenEscrow(const protect::RecoveryEscrow& e) {
    auto digest = corvane::crypto::SHA512(recovery_pub_);
    const std::string reader =
        "recovery:" + corvane::HexEncode(corvane::ByteView(digest.data(), 32));
    auto body = corvane::mail::OpenBody(e.sealed, reader, recovery_scalar_, recovery_pub_);
    return body.ok() ? std::string(corvane::AsString(*body))
                     : "open failed: " + body.error().text();
  }

  // An App in this process with a fresh home folder, its background task off: the tests run
  // EscrowIfAsked themselves and look at the result when it returns.
  std::shared_ptr<app::App> InProcessApp(const std::string& base) {
    const std::string home = e2e::TempDir("org-e2e-app");
    dirs_.push_back(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    auto a = app::App::New(base, true);
    a->SetEscrowTask(nullptr);
    return a;
  }

  corvane::Bytes recovery_scalar_, recovery_pub_;
  std::vector<std::string> dirs_;  // removed after each test
  std::unique_ptr<e2e::Devnode> node_;
};

// A node in the middle: passes everything on to the development node, but may answer the
// organisation question with a record of its own making.
class Relay {
 public:
  enum Mode { kUnchanged, kForged, kForeign, kOutsideGateway };

  explicit Relay(const std::string& upstream) : upstream_(upstream, true) {
    corvane::devnode::ServerOptions o;
    o.port = 0;
    o.tls = false;
    o.threads = 2;
    auto s = corvane::devnode::HTTPServer::Start(
        o, [this](const corvane::devnode::Request& r) { return handle(r); });
    if (!s.ok()) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Run(false); });
  }
  ~Relay() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
  }
  bool started() const { return server_ != nullptr; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void SetMode(Mode m) { mode_ = m; }
  // How many escrows were posted through the relay.
  int escrow_posts() const { return escrow_posts_; }

 private:
  corvane::devnode::Response handle(const corvane::devnode::Request& r) {
    const Mode mode = mode_;
    if (r.path == "/api/protect/escrow") ++escrow_posts_;
    std::string target = r.target;
    if (r.path == "/api/protect/org" && mode == kForeign)
      target = "/api/protect/org?domain=example.net";  // another organisation's genuine record
    value v;
    corvane::Status st =
        r.method == "GET" ? upstream_.fetch(target, !r.Header("cache-control").empty(), &v)
                          : upstream_.PostRaw(app::NodeClient::Client::kHTTP, r.path, r.body, &v);
    if (!st.ok()) return corvane::devnode::ErrorResponse(502, st.error().text());
    if (r.path == "/api/protect/org" && v.is_object() && v.as_object().contains("org")) {
      value& rec = v.as_object()["org"];
      if (mode == kForged) {
        rec.as_object()["name"] = "Forged Ltd";  // the gateway's signature no longer covers it
      } else if (mode == kOutsideGateway) {
        // Signed properly, but by a gateway no validator authorised.
        auto o = protect::OrgDomain::FromJSON(rec);
        auto key = corvane::crypto::Ed25519Key::Generate();
        o->gateway_pub = key->Public();
        o->signature = key->Sign(protect::OrgDomainSignable(*o));
        rec = o->ToJSON();
      }
    }
    corvane::devnode::Response out;
    out.body = corvane::ToJSON(v);
    return out;
  }

  app::NodeClient upstream_;
  std::atomic<Mode> mode_{kUnchanged};
  std::atomic<int> escrow_posts_{0};
  std::unique_ptr<corvane::devnode::HTTPServer> server_;
  std::thread thread_;
};

TEST_F(OrgE2E, AgentShowsItsOrganisationAndDepositsThePhrase) {
  Agent agent(node_->base());
  ASSERT_TRUE(agent.started()) << agent.err();

  // Capitals in the domain still find the record of the lower-case domain.
  object setup = agent.post("/api/setup", {{"email", "Ann@Example.ORG"}, {"passphrase", kPass}});
  ASSERT_FALSE(setup.contains("error")) << Text(setup, "error");
  ASSERT_FALSE(setup.contains("warning")) << Text(setup, "warning");
  const std::string phrase = Text(setup, "phrase");
  ASSERT_FALSE(phrase.empty());

  object st;
  EXPECT_TRUE(WaitFor([&] { return Organisation(st = agent.status()) == kExampleOrg; }))
      << Organisation(st);
  auto first = EscrowAtNode("ann@example.org");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Verify(corvane::crypto::SHA512Hasher()).ok());
  EXPECT_EQ(first->domain, "example.org");
  EXPECT_EQ(first->address, Text(st, "address"));
  EXPECT_EQ(OpenEscrow(*first), phrase);

  // Locked, the status shows no organisation; each unlock deposits a freshly signed escrow.
  agent.call("/api/lock");
  EXPECT_EQ(Organisation(agent.status()), "");
  object unlocked = agent.post("/api/unlock", {{"passphrase", kPass}});
  ASSERT_FALSE(unlocked.contains("error")) << Text(unlocked, "error");
  EXPECT_TRUE(WaitFor([&] {
    auto e = EscrowAtNode("ann@example.org");
    return e && e->ts_nano > first->ts_nano;
  }));
  EXPECT_TRUE(WaitFor([&] { return Organisation(agent.status()) == kExampleOrg; }));
  EXPECT_EQ(OpenEscrow(*EscrowAtNode("ann@example.org")), phrase);

  // The same identity restored under an address outside any organisation: the status clears.
  object moved = agent.post(
      "/api/setup", {{"email", "ann@example.com"}, {"passphrase", kPass}, {"phrase", phrase}});
  ASSERT_FALSE(moved.contains("error")) << Text(moved, "error");
  EXPECT_TRUE(WaitFor([&] { return Organisation(st = agent.status()).empty(); }))
      << Organisation(st);
  EXPECT_TRUE(st.contains("unlocked") && st.at("unlocked").as_bool());
  EXPECT_FALSE(EscrowAtNode("ann@example.com"));

  // The phrase is never written to the log.
  EXPECT_EQ(agent.err().find(phrase), std::string::npos);
}

TEST_F(OrgE2E, WithoutARecoveryKeyOrOutsideAnyOrganisation) {
  struct Case {
    std::string email, organisation;
  } cases[] = {
      {"bob@example.net",
       R"({"name":"Example Net","domain":"example.net","recovers":false,"escrowed":false})"},
      {"carol@example.com", ""},
  };
  Relay relay(node_->base());
  ASSERT_TRUE(relay.started());
  for (const auto& c : cases) {
    auto a = InProcessApp(relay.base());
    auto setup = a->Setup("", kPass, c.email, "");
    ASSERT_TRUE(setup.ok()) << setup.error().text();
    ASSERT_TRUE(setup->warning.empty()) << setup->warning;
    app::EscrowIfAsked(*a, setup->phrase);
    EXPECT_EQ(Organisation(a->Status().as_object()), c.organisation) << c.email;
    EXPECT_EQ(relay.escrow_posts(), 0) << c.email;
  }
}

TEST_F(OrgE2E, ARefusedDepositLeavesEscrowedFalse) {
  auto a = InProcessApp(node_->base());
  auto setup = a->Setup("", kPass, "fay@example.org", "");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  node_->SetFaults({{"busy", 1}, {"busy_path", "/api/protect/escrow"}});
  app::EscrowIfAsked(*a, setup->phrase);
  EXPECT_EQ(Organisation(a->Status().as_object()),
            R"({"name":"Example Ltd","domain":"example.org","recovers":true,"escrowed":false})");
  EXPECT_FALSE(EscrowAtNode("fay@example.org"));
  app::EscrowIfAsked(*a, setup->phrase);
  EXPECT_EQ(Organisation(a->Status().as_object()), kExampleOrg);
  ASSERT_TRUE(EscrowAtNode("fay@example.org"));
}

TEST_F(OrgE2E, NoOrganisationOnceItsGatewayIsNoLongerAuthorised) {
  node_->SetFaults({{"drop_gateways", true}});
  auto a = InProcessApp(node_->base());
  auto setup = a->Setup("", kPass, "dave@example.org", "");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  app::EscrowIfAsked(*a, setup->phrase);
  EXPECT_EQ(Organisation(a->Status().as_object()), "");
  EXPECT_FALSE(EscrowAtNode("dave@example.org"));
}

TEST_F(OrgE2E, ForgedAndForeignRecordsAreIgnored) {
  Relay relay(node_->base());
  ASSERT_TRUE(relay.started());
  auto a = InProcessApp(relay.base());
  auto setup = a->Setup("", kPass, "erin@example.org", "");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  ASSERT_TRUE(setup->warning.empty()) << setup->warning;

  for (Relay::Mode mode : {Relay::kForged, Relay::kForeign, Relay::kOutsideGateway}) {
    relay.SetMode(mode);
    a->identity().SetOrg(app::OrgStatus{"Earlier", "example.org", true, true});
    app::EscrowIfAsked(*a, setup->phrase);
    EXPECT_EQ(Organisation(a->Status().as_object()), "") << "mode " << mode;
    EXPECT_FALSE(EscrowAtNode("erin@example.org")) << "mode " << mode;
  }
  EXPECT_EQ(relay.escrow_posts(), 0);
  // The same path with the node's own answer finds the organisation and deposits.
  relay.SetMode(Relay::kUnchanged);
  app::EscrowIfAsked(*a, setup->phrase);
  EXPECT_EQ(Organisation(a->Status().as_object()), kExampleOrg);
  EXPECT_EQ(relay.escrow_posts(), 1);
  auto e = EscrowAtNode("erin@example.org");
  ASSERT_TRUE(e);
  EXPECT_EQ(OpenEscrow(*e), setup->phrase);
}

}  // namespace
