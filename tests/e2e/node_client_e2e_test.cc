// The node client against a real corvane-devnode, and where an answer the development node
// never gives matters, against a stand-in node in this process: answers by status and body, the
// busy back-off, the answer limit, certificates, escaping and connection failures. (Request
// details of the client are tested in src/app/node/node_client_test.cc.)
#include <gtest/gtest.h>

#include <atomic>

#include "app/node/node_client.h"
#include "devnode_fixture.h"
#include "net/test_http_server.h"
#include "support/ports.h"

namespace {

using corvane::Status;
using corvane::app::kAnswerLimit;
using corvane::app::NodeClient;
using corvane::app::NodeClientOptions;
using corvane::app::URLEscape;
using corvane::net::internal::TestHTTPServer;
using corvane::net::internal::TestReply;
using corvane::net::internal::TestRequest;
namespace json = corvane::json;
namespace test = corvane::test;
using std::chrono::milliseconds;

TestReply JSONReply(int status, std::string body) {
  TestReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

class NodeClientE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why).release();
    ASSERT_NE(node_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(node_, nullptr);
    node_->SetFaults({{"reset", true}});
  }

  static e2e::Devnode* node_;
};
e2e::Devnode* NodeClientE2ETest::node_ = nullptr;

TEST_F(NodeClientE2ETest, SelfSignedCertificateNeedsInsecureMode) {
  json::value answer;
  NodeClient strict(node_->base() + "/", false);
  Status st = strict.fetch("/version.json", false, &answer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "the node at " + node_->base() +
                " uses a certificate this computer does not trust. If it is your own test node, "
                "start Corvane with -insecure-node to accept it; otherwise check the address");
  NodeClient insecure(node_->base() + "/", true);
  st = insecure.fetch("/version.json", false, &answer);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(answer.as_object().contains("desktop"));
}

// Answers are judged by their JSON first, then by their status: a stand-in node with each kind
// of answer, then the development node's own 404s and HTML error pages.
TEST_F(NodeClientE2ETest, AnswersAreJudgedByTheirJSONFirst) {
  // Each kind of answer from a stand-in node.
  {
    struct Case {
      int status;
      std::string body;
      bool get;
      bool with_target;
      std::string want_error;  // empty: success
    };
    const std::string html = "<html><body>Bad gateway</body></html>";
    const std::string busy =
        "the network could not take this right now (HTTP 502); try again in "
        "a moment";
    const std::vector<Case> cases = {
        {404, "{\"found\":false}", true, true, ""},
        {404, "{\"found\":false}", false, true, ""},
        {502, html, false, true, busy},
        {502, html, false, false, ""},  // without a target the answer is only read
        {200, html, false, true, "?decoder"},
        {502, html, true, true, "?decoder"},  // GET never looks at the status
        {500, "{\"error\":\"refused\"}", false, true, ""},
    };
    for (const auto& c : cases) {
      TestHTTPServer server([&](const TestRequest&) { return JSONReply(c.status, c.body); });
      NodeClient client(server.base(), false);
      json::value v;
      json::value* target = c.with_target ? &v : nullptr;
      Status st =
          c.get ? client.fetch("/x", false, target) : client.post("/x", json::object{}, target);
      SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
      if (c.want_error.empty()) {
        EXPECT_TRUE(st.ok()) << st.error().text();
        if (c.with_target) {
          EXPECT_TRUE(v.is_object());
        }
      } else if (c.want_error == "?decoder") {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text().find("could not take"), std::string::npos);
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), c.want_error);
      }
    }
  }

  // Found and not found both decode.
  {
    auto client = node_->Client();
    auto ann = e2e::TestAccount::Make("ann@example.org");
    json::value answer;
    ASSERT_TRUE(client->post("/api/protect/publish", ann.Binding().ToJSON(), &answer).ok());
    EXPECT_FALSE(answer.as_object().contains("error")) << json::serialize(answer);

    ASSERT_TRUE(
        client
            ->fetch("/api/protect/identity?email=" + corvane::app::URLEscape("ANN@example.org "),
                    true, &answer)
            .ok());
    EXPECT_TRUE(answer.as_object().at("found").as_bool());

    // The node answers 404 with {"found": false}; the client decodes it all the same.
    Status st = client->fetch("/api/protect/identity?email=nobody%40example.org", false, &answer);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_FALSE(answer.as_object().at("found").as_bool());
  }

  // An HTML error page is judged by its status.
  {
    auto client = node_->Client();
    json::value answer;
    node_->SetFaults({{"html_errors", 2}});
    Status post = client->post("/api/protect/attest", json::object{}, &answer);
    ASSERT_FALSE(post.ok());
    EXPECT_EQ(post.error().text(),
              "the network could not take this right now (HTTP 502); try again in a moment");
    Status get = client->fetch("/api/protect/gateways", false, &answer);
    ASSERT_FALSE(get.ok());  // GET does not look at the status: the decoder's error
    EXPECT_EQ(get.error().text().find("HTTP 502"), std::string::npos);
    // The switch is used up: the node answers JSON again.
    EXPECT_TRUE(client->fetch("/api/protect/gateways", false, &answer).ok());
  }
}

TEST_F(NodeClientE2ETest, UploadsBackOffFiveThenFifteenSecondsWhileBusy) {
  // A stand-in node busy once, then three times.
  {
    for (int busy_answers : {1, 3}) {
      std::atomic<int> calls{0};
      TestHTTPServer server([&](const TestRequest&) {
        if (calls.fetch_add(1) < busy_answers) return JSONReply(503, "{\"error\":\"busy\"}");
        return JSONReply(200, "{\"ok\":true}");
      });
      std::vector<milliseconds> waits;
      NodeClientOptions opts;
      opts.sleep = [&](milliseconds d) { waits.push_back(d); };
      NodeClient client(server.base(), false, opts);
      json::value v;
      Status st = client.PostUpload("/api/protect/secure/publish", json::object{}, &v);
      if (busy_answers == 1) {
        EXPECT_TRUE(st.ok());
        EXPECT_EQ(calls.load(), 2);
        EXPECT_EQ(waits, (std::vector<milliseconds>{std::chrono::seconds(5)}));
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), "the network is busy right now; try again in a minute");
        EXPECT_EQ(calls.load(), 3);
        EXPECT_EQ(waits,
                  (std::vector<milliseconds>{std::chrono::seconds(5), std::chrono::seconds(15)}));
      }
    }
  }

  // The development node busy three times, then once.
  {
    std::vector<milliseconds> waits;
    NodeClientOptions o;
    o.sleep = [&](milliseconds d) { waits.push_back(d); };
    auto client = node_->Client(o);
    auto ann = e2e::TestAccount::Make("busy@example.org");
    json::value answer;

    node_->SetFaults({{"busy", 3}, {"busy_path", "/api/protect/attest"}});
    Status st = client->PostUpload("/api/protect/attest",
                                   ann.Attest({"bob@example.org"}, "s", "b").ToJSON(), &answer);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "the network is busy right now; try again in a minute");
    EXPECT_EQ(waits,
              (std::vector<milliseconds>{std::chrono::seconds(5), std::chrono::seconds(15)}));

    waits.clear();
    node_->SetFaults({{"busy", 1}, {"busy_path", "/api/protect/attest"}});
    st = client->PostUpload("/api/protect/attest",
                            ann.Attest({"bob@example.org"}, "s", "b").ToJSON(), &answer);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_TRUE(answer.as_object().at("ok").as_bool());
    EXPECT_EQ(waits, (std::vector<milliseconds>{std::chrono::seconds(5)}));
  }
}

TEST_F(NodeClientE2ETest, AnswerLimitIs24MiB) {
  // A stand-in node answering one byte under and at the limit.
  {
    for (size_t size : {kAnswerLimit - 1, kAnswerLimit}) {
      std::string body = "\"" + std::string(size - 2, 'a') + "\"";  // a JSON string of that size
      TestHTTPServer server([&](const TestRequest&) { return JSONReply(200, body); });
      NodeClient client(server.base(), false);
      json::value v;
      Status st = client.fetch("/big", false, &v);
      if (size < kAnswerLimit) {
        EXPECT_TRUE(st.ok()) << st.error().text();
        EXPECT_EQ(v.as_string().size(), size - 2);
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), "the network's answer is larger than this application reads");
      }
    }
  }

  // The development node's blobs around the limit.
  {
    auto client = node_->Client();
    json::value answer;
    Status st = client->fetch("/dev/blob?bytes=25165824", false, &answer);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(answer.as_string().size(), 25165822u);
    st = client->fetch("/dev/blob?bytes=25165825", false, &answer);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "the network's answer is larger than this application reads");
  }
}

TEST_F(NodeClientE2ETest, ConnectionFailuresBecomeSentences) {
  // Refused, redirected to where nothing listens, silent.
  {
    test::ClosedPort nobody;
    const std::string dead = nobody.http();
    NodeClient refused(dead + "/", false);
    json::value v;
    Status st = refused.fetch("/x", false, &v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "could not reach the Kelvora node at " + dead +
                                     ". Check your connection, or "
                                     "point Corvane at a different node with -api");

    // A redirect to a dead address is no answer either.
    TestHTTPServer redirect([&](const TestRequest&) {
      TestReply r;
      r.status = 307;
      r.headers = {{"Location", dead + "/x"}};
      return r;
    });
    NodeClient redirected(redirect.base(), false);
    st = redirected.fetch("/x", false, &v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "could not reach the Kelvora node at " + redirect.base() +
                                     ". Check your connection, or point Corvane at a different "
                                     "node with -api");

    TestReply hang;
    hang.hang = true;
    TestHTTPServer server([&](const TestRequest&) { return hang; });
    NodeClientOptions opts;
    opts.call_timeout = milliseconds(300);
    NodeClient slow(server.base(), false, opts);
    st = slow.post("/x", json::object{}, &v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "the node at " + server.base() +
                                     " did not answer in time. It may be busy or offline");
    server.Stop();
  }

  // The development node answering too slowly.
  {
    NodeClientOptions o;
    o.call_timeout = milliseconds(400);
    auto client = node_->Client(o);
    node_->SetFaults({{"delay_ms", 1500}});
    json::value answer;
    Status st = client->fetch("/api/protect/gateways", false, &answer);
    node_->SetFaults({{"reset", true}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "the node at " + node_->base() +
                                     " did not answer in time. It may be busy or offline");
  }

  // A development node that was stopped.
  {
    std::string why;
    auto node = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(/*plain=*/true), &why);
    ASSERT_NE(node, nullptr) << why;
    auto client = node->Client();
    json::value answer;
    ASSERT_TRUE(client->fetch("/version.json", false, &answer).ok());
    EXPECT_EQ(node->Stop(), 0);
    Status st = client->fetch("/version.json", false, &answer);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "could not reach the Kelvora node at " + node->base() +
                                     ". Check your connection, or point Corvane at a different "
                                     "node with -api");
  }
}

TEST_F(NodeClientE2ETest, QueryValuesAreEscapedAndArriveAsWritten) {
  // Only unreserved characters stay.
  {
    EXPECT_EQ(URLEscape("a b+c/é"), "a%20b%2Bc%2F%C3%A9");
    EXPECT_EQ(URLEscape("ann@example.org"), "ann%40example.org");
    EXPECT_EQ(URLEscape("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(URLEscape("?&=#%"), "%3F%26%3D%23%25");
    EXPECT_EQ(URLEscape(""), "");
  }

  // The development node reads them back.
  {
    auto client = node_->Client();
    json::value answer;
    const std::string value = "a b+c/é";
    EXPECT_EQ(corvane::app::URLEscape(value), "a%20b%2Bc%2F%C3%A9");
    ASSERT_TRUE(
        client->fetch("/dev/echo?v=" + corvane::app::URLEscape(value), false, &answer).ok());
    EXPECT_EQ(answer.as_object().at("query").as_object().at("v").as_string(), value);
    EXPECT_EQ(answer.as_object().at("target").as_string(), "/dev/echo?v=a%20b%2Bc%2F%C3%A9");
  }
}

}  // namespace
