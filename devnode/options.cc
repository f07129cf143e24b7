#include "devnode/options.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

namespace corvane::devnode {
namespace {

Result<long long> ParseInt(const std::string& name, const std::string& v, long long lo,
                           long long hi) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) {
    return Error("--" + name + " wants a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ", not \"" + v + "\"");
  }
  return n;
}

std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string item =
        v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string HelpText() {
  return R"(corvane-devnode: a development node of the Kelvora network on this computer.

It answers every node endpoint the Corvane agent uses, checks each posted record with the
agent's own record code, and plays the network's gateway and validators with public
development keys. Never use it for real mail.

Usage: corvane-devnode [options]

  --port N             listen on 127.0.0.1 port N (default 8732; 0 picks a free port)
  --plain              serve plain HTTP instead of HTTPS
  --data DIR           keep records, keys and the TLS certificate in DIR (default
                       $XDG_DATA_HOME/corvane-devnode or ~/.local/share/corvane-devnode)
  --memory             keep nothing on disk: a throw-away run
  --epoch-seconds S    close an anchoring epoch every S seconds (default 5; 0.1 to 3600)
  --smtp HOST:PORT     also mail verification codes through this plain SMTP server
  --mail-from ADDRESS  the sender of those mails (default devnode@localhost)
  --orgs FILE          serve the organisation records described in FILE (JSON; see README)
  --gateway-domains L  comma-separated mail domains the gateway is authorised for
                       (default example.org,example.com,example.net,localhost)
  --keys DIR           the development validator and root seeds (default: the
                       devnode/dev_keys folder of the source tree this was built from)
  --desktop-version V  the "desktop" version that /version.json announces
  --max-body BYTES     largest request body accepted (default 33554432)
  --threads N          worker threads (default 4)
  --verbose            log every request
  --version            print this program's version and exit
  --help               show this text and exit

Verification codes are printed in the log. The address, the port and, for HTTPS, the
certificate's file are printed when the node is ready.
)";
}

Result<Options> ParseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return Error("unexpected argument \"" + arg + "\"; see --help");
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto flag = [&](bool& target) -> Status {
      if (has_value) return Error("--" + name + " takes no value");
      target = true;
      return Ok();
    };
    auto take = [&]() -> Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= argc) return Error("--" + name + " needs a value; see --help");
      return std::string(argv[++i]);
    };
    Status st = Ok();
    if (name == "help") {
      st = flag(o.help);
    } else if (name == "version") {
      st = flag(o.version);
    } else if (name == "plain") {
      st = flag(o.plain);
    } else if (name == "memory") {
      st = flag(o.memory);
    } else if (name == "verbose") {
      st = flag(o.verbose);
    } else if (name == "port" || name == "threads" || name == "max-body") {
      auto v = take();
      if (!v.ok()) return v.error();
      if (name == "port") {
        auto n = ParseInt(name, *v, 0, 65535);
        if (!n.ok()) return n.error();
        o.port = static_cast<uint16_t>(*n);
      } else if (name == "threads") {
        auto n = ParseInt(name, *v, 1, 64);
        if (!n.ok()) return n.error();
        o.threads = static_cast<int>(*n);
      } else {
        auto n = ParseInt(name, *v, 1024, 1LL << 31);
        if (!n.ok()) return n.error();
        o.max_body = static_cast<size_t>(*n);
      }
    } else if (name == "epoch-seconds") {
      auto v = take();
      if (!v.ok()) return v.error();
      char* end = nullptr;
      double d = std::strtod(v->c_str(), &end);
      if (v->empty() || end != v->c_str() + v->size() || !(d >= 0.1 && d <= 3600)) {
        return Error("--epoch-seconds wants a number of seconds from 0.1 to 3600, not \"" + *v +
                     "\"");
      }
      o.epoch_period = std::chrono::milliseconds(static_cast<int64_t>(d * 1000.0));
    } else if (name == "data" || name == "smtp" || name == "orgs" || name == "mail-from" ||
               name == "keys" || name == "gateway-domains" || name == "desktop-version") {
      auto v = take();
      if (!v.ok()) return v.error();
      if (v->empty()) return Error("--" + name + " needs a non-empty value");
      if (name == "data") o.data_dir = *v;
      if (name == "smtp") {
        size_t colon = v->rfind(':');
        if (colon == std::string::npos || colon == 0) {
          return Error("--smtp wants HOST:PORT, not \"" + *v + "\"");
        }
        auto n = ParseInt(name, v->substr(colon + 1), 1, 65535);
        if (!n.ok()) return Error("--smtp wants HOST:PORT, not \"" + *v + "\"");
        o.smtp = *v;
      }
      if (name == "orgs") o.orgs_file = *v;
      if (name == "keys") o.keys_dir = *v;
      if (name == "mail-from") o.mail_from = *v;
      if (name == "desktop-version") o.desktop_version = *v;
      if (name == "gateway-domains") {
        o.gateway_domains = SplitList(*v);
        if (o.gateway_domains.empty()) return Error("--gateway-domains names no domain");
      }
    } else {
      return Error("unknown option \"--" + name + "\"; see --help");
    }
    if (!st.ok()) return st.error();
  }
  if (o.memory && !o.data_dir.empty()) {
    return Error("--memory and --data exclude each other: a throw-away run keeps no folder");
  }
  return o;
}

Result<std::string> DefaultDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    return std::string(x) + "/corvane-devnode";
  }
  const char* home = std::getenv("HOME");
  std::string h = home && home[0] ? home : "";
  if (h.empty()) {
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return Error("no home folder is known; give the data folder with --data");
  return h + "/.local/share/corvane-devnode";
}

}  // namespace corvane::devnode
