// The node client against a real corvane-devnode: answers by status and body, the busy back-off,
// the answer limit, certificates, escaping and connection failures.
#include <gtest/gtest.h>

#include "app/node/node_client.h"
#include "devnode_fixture.h"

namespace {

using corvane::Status;
using corvane::app::NodeClient;
using corvane::app::NodeClientOptions;
namespace json = corvane::json;
using std::chrono::milliseconds;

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

TEST_F(NodeClientE2ETest, FoundAndNotFoundBothDecode) {
  auto client = node_->Client();
  auto ann = e2e::TestAccount::Make("ann@example.org");
  json::value answer;
  ASSERT_TRUE(client->post("/api/protect/publish", ann.Binding().ToJSON(), &answer).ok());
  EXPECT_FALSE(answer.as_object().contains("error")) << json::serialize(answer);

  ASSERT_TRUE(
      client
          ->fetch("/api/protect/identity?email=" + corvane::app::urlEscape("ANN@example.org "),
                  true, &answer)
          .ok());
  EXPECT_TRUE(answer.as_object().at("found").as_bool());

  // The node answers 404 with {"found": false}; the client decodes it all the same.
  Status st = client->fetch("/api/protect/identity?email=nobody%40example.org", false, &answer);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(answer.as_object().at("found").as_bool());
}

TEST_F(NodeClientE2ETest, HTMLErrorPageIsJudgedByItsStatus) {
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

TEST_F(NodeClientE2ETest, UploadsBackOffWhileTheNodeIsBusy) {
  std::vector<milliseconds> waits;
  NodeClientOptions o;
  o.sleep = [&](milliseconds d) { waits.push_back(d); };
  auto client = node_->Client(o);
  auto ann = e2e::TestAccount::Make("busy@example.org");
  json::value answer;

  node_->SetFaults({{"busy", 3}, {"busy_path", "/api/protect/attest"}});
  Status st = client->postUpload("/api/protect/attest",
                                 ann.Attest({"bob@example.org"}, "s", "b").ToJSON(), &answer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "the network is busy right now; try again in a minute");
  EXPECT_EQ(waits, (std::vector<milliseconds>{std::chrono::seconds(5), std::chrono::seconds(15)}));

  waits.clear();
  node_->SetFaults({{"busy", 1}, {"busy_path", "/api/protect/attest"}});
  st = client->postUpload("/api/protect/attest", ann.Attest({"bob@example.org"}, "s", "b").ToJSON(),
                          &answer);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(answer.as_object().at("ok").as_bool());
  EXPECT_EQ(waits, (std::vector<milliseconds>{std::chrono::seconds(5)}));
}

TEST_F(NodeClientE2ETest, AnswersUpTo24MiBAreRead) {
  auto client = node_->Client();
  json::value answer;
  Status st = client->fetch("/dev/blob?bytes=25165824", false, &answer);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(answer.as_string().size(), 25165822u);
  st = client->fetch("/dev/blob?bytes=25165825", false, &answer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "the network's answer is larger than this application reads");
}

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

TEST_F(NodeClientE2ETest, QueryValuesArriveAsWritten) {
  auto client = node_->Client();
  json::value answer;
  const std::string value = "a b+c/é";
  EXPECT_EQ(corvane::app::urlEscape(value), "a%20b%2Bc%2F%C3%A9");
  ASSERT_TRUE(client->fetch("/dev/echo?v=" + corvane::app::urlEscape(value), false, &answer).ok());
  EXPECT_EQ(answer.as_object().at("query").as_object().at("v").as_string(), value);
  EXPECT_EQ(answer.as_object().at("target").as_string(), "/dev/echo?v=a%20b%2Bc%2F%C3%A9");
}

TEST_F(NodeClientE2ETest, SlowNodeTimesOut) {
  NodeClientOptions o;
  o.call_timeout = milliseconds(400);
  auto client = node_->Client(o);
  node_->SetFaults({{"delay_ms", 1500}});
  json::value answer;
  Status st = client->fetch("/api/protect/gateways", false, &answer);
  node_->SetFaults({{"reset", true}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "the node at " + node_->base() + " did not answer in time. It may be busy or offline");
}

TEST(NodeClientStoppedNodeE2ETest, StoppedNodeCannotBeReached) {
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

}  // namespace
