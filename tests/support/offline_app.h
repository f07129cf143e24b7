// An App in the test's own process with a fresh home folder and a node address that refuses
// every connection: publication and look-ups fail at once, with the node's "could not reach"
// text, and nothing leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/core/app.h"
#include "app/core/familiar.h"
#include "app/core/vault.h"
#include "support/ports.h"

namespace corvane::test {

// Cheap key stretching, so that the many vault writes of a test stay fast.
inline constexpr app::VaultKDFParams kFastKDF{1, 64, 4, 1000};

// A new temporary folder as HOME (XDG_CONFIG_HOME unset) with cheap key stretching, for one
// test; the folder is removed and the variables and parameters are put back at the end.
class TestHome {
 public:
  explicit TestHome(const std::string& tag = "corvane-test");
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& path() const { return path_; }
  // The data folder an App uses under this home.
  std::string DataDir() const { return path_ + "/.config/Corvane"; }

 private:
  std::string path_;
  std::optional<std::string> old_home_, old_xdg_;
};

// The text a node client gives for a node that refuses the connection.
std::string UnreachableNodeText(const std::string& base);

class OfflineAppTest : public ::testing::Test {
 protected:
  static constexpr char kPass[] = "passphrase one";
  static constexpr char kEmail[] = "ann@example.org";

  void SetUp() override;
  void TearDown() override;

  // Creates the identity (a new phrase) for ann@example.org.
  void SetUpIdentity(const std::string& display = "Ann");
  // A second App on the same home folder and the same closed node, as after a restart.
  std::shared_ptr<app::App> NewApp() const;
  // What every network step of app_ fails with.
  std::string unreachable() const { return UnreachableNodeText(node_.http()); }

  ClosedPort node_;
  std::unique_ptr<TestHome> home_;
  std::shared_ptr<app::App> app_;
  std::shared_ptr<app::Familiar> familiar_;
};

}  // namespace corvane::test
