/*
 * Redirects the process environment to a temporary home, then builds an App there against a closed
 * port. SetUp must create the home before the App, and TearDown undoes both in reverse. The
 * environment is process-wide, so such tests cannot overlap within one process.
 */
#include "support/offline_app.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "support/temp_dir.h"

namespace corvane::test {

namespace {

// Copies the value, since a later setenv may invalidate getenv's pointer; nullopt keeps unset
// distinct from empty.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void PutEnv(const char* name, const std::optional<std::string>& v) {
  v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
}

}  // namespace

TestHome::TestHome(const std::string& tag)
    : old_home_(GetEnv("HOME")), old_xdg_(GetEnv("XDG_CONFIG_HOME")) {
  path_ = MakeTempDir(tag);
  ::setenv("HOME", path_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  app::SetVaultKDFParamsForTest(kFastKDF);
}

// The parameters, unlike the variables, go back to a value-initialized set, not to a saved one.
TestHome::~TestHome() {
  RemoveTempDir(path_);
  PutEnv("HOME", old_home_);
  PutEnv("XDG_CONFIG_HOME", old_xdg_);
  app::SetVaultKDFParamsForTest({});
}

std::string UnreachableNodeText(const std::string& base) {
  return "could not reach the Kelvora node at " + base +
         ". Check your connection, or point Corvane at a different node with -api";
}

void OfflineAppTest::SetUp() {
  home_ = std::make_unique<TestHome>("corvane-offline");
  app_ = NewApp();
  familiar_ = std::make_shared<app::Familiar>();
  app_->stores().SetFamiliar(familiar_);
  app_->stores().SetSeen(std::make_shared<app::SeenMessages>());
  app_->stores().SetActivity(std::make_shared<app::Activity>());
}

// The App goes first, while its folder and HOME still exist.
void OfflineAppTest::TearDown() {
  app_.reset();
  home_.reset();
}

// A failed ASSERT_TRUE returns only from this helper; the calling test body runs on.
void OfflineAppTest::SetUpIdentity(const std::string& display) {
  auto r = app_->Setup("", kPass, kEmail, display);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

std::shared_ptr<app::App> OfflineAppTest::NewApp() const {
  return app::App::New(node_.http(), false);
}

}  // namespace corvane::test
