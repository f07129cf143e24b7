// corvane-devnode: the development node service.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/node.h"
#include "devnode/options.h"
#include "devnode/store.h"
#include "devnode/tls_cert.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

namespace {

// Returns the exit status so that main can print and leave in one statement: 2 for a bad command
// line, 1 for the other failures.
int Fail(const std::string& text, int code = 1) {
  std::fprintf(stderr, "corvane-devnode: %s\n", text.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  using namespace corvane::devnode;

  auto parsed = ParseOptions(argc, argv);
  if (!parsed.ok()) return Fail(parsed.error().text(), 2);
  Options options = *parsed;
  // Both early exits come before a folder, lock or key is touched. --help wins when both are
  // given.
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("corvane-devnode %s\n", CORVANE_VERSION);
    return 0;
  }

  umask(077);  // the database and keys are for this user only
  ReturnLargeBlocksToTheSystem();
  std::string dir;
  if (!options.memory) {
    if (options.data_dir.empty()) {
      auto d = DefaultDataDir();
      if (!d.ok()) return Fail(d.error().text());
      options.data_dir = *d;
    }
    // dir stays empty for a memory run; the lock step below and Node::New both take an empty
    // folder name to mean nothing is kept on disk.
    dir = options.data_dir;
    if (auto st = MakeDirs(dir, 0700); !st.ok()) {
      return Fail("the data folder " + dir + " could not be made: " + st.error().text());
    }
  }

  // One node per data folder: two would close epochs of the same height on one chain.
  if (!dir.empty()) {
    const std::string lock_path = dir + "/devnode.lock";
    // The lock comes before the database and the keys are opened, so a second process stops before
    // it reaches them. The lock belongs to the open descriptor, not to the file's existence: a
    // file left by a crash does not block the next start.
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      return Fail("the data folder " + dir +
                  " is in use by another corvane-devnode; stop it, or give another folder with "
                  "--data");
    }
    // The descriptor stays open (and the lock held) until the process ends.
  }

  auto store = Store::Open(options.memory ? ":memory:" : dir + "/devnode.db");
  if (!store.ok()) return Fail(store.error().text());

  ServerOptions server_options;
  server_options.port = options.port;
  server_options.tls = !options.plain;
  server_options.max_body = options.max_body;
  server_options.body_limits = Viewer::BodyLimits(options.max_body);
  server_options.threads = options.threads;
  if (server_options.tls) {
    auto cert = options.memory ? MakeSelfSignedCertificate() : LoadOrMakeCertificate(dir);
    if (!cert.ok()) return Fail(cert.error().text());
    server_options.cert_pem = cert->cert_pem;
    server_options.key_pem = cert->key_pem;
  }

  auto keys = LoadDevKeys(options.keys_dir.empty() ? DefaultDevKeysDir() : options.keys_dir);
  if (!keys.ok()) return Fail(keys.error().text());
  WarnIfUntrusted(*keys);
  // The keys and the store move into the node, so neither local may be used after this call.
  auto node = Node::New(options, dir, std::move(*keys), std::move(*store));
  if (!node.ok()) return Fail(node.error().text());
  // The request handler keeps this raw pointer. node is declared before server, so the server is
  // destroyed first, while the node still exists.
  Node* n = node->get();
  auto server = HTTPServer::Start(server_options, [n](const Request& r) { return n->Handle(r); });
  if (!server.ok()) return Fail(server.error().text());

  const std::string scheme = options.plain ? "http" : "https";
  // The port is read back from the running server because --port 0 lets the system pick one.
  std::printf("corvane-devnode: listening on %s://127.0.0.1:%u\n", scheme.c_str(),
              static_cast<unsigned>((*server)->port()));
  if (!options.memory) std::printf("corvane-devnode: data folder %s\n", dir.c_str());
  if (!options.plain && !options.memory) {
    std::printf("corvane-devnode: TLS certificate %s/tls-cert.pem (self-signed)\n", dir.c_str());
  }
  std::printf("corvane-devnode: development keys only, never for real mail\n");
  // Output to a pipe or file is block-buffered, so without this flush a program waiting for the
  // listening line might not see it while the server runs.
  std::fflush(stdout);

  // Epochs start only once the server has started without error, and stop after Run returns,
  // before the node is destroyed.
  n->StartEpochs();
  (*server)->Run(/*handle_signals=*/true);
  n->StopEpochs();
  LogInfo("devnode: stopped");
  return 0;
}
