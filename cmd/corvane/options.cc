#include "options.h"

#include <charconv>

namespace corvane {

std::string Usage(const std::string& default_api) {
  return "Usage of corvane:\n"
         "  -api string\n"
         "    \tKelvora node or gateway endpoint (default \"" + default_api + "\")\n"
         "  -insecure-node\n"
         "    \taccept a self-signed certificate from the node (test networks only)\n"
         "  -no-browser\n"
         "    \tdo not open a browser window\n"
         "  -port int\n"
         "    \tlocal port for the interface (default 8731)\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

namespace {

bool ParseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

bool ParseInt(const std::string& v, int& out) {
  const char* b = v.data();
  const char* e = b + v.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& default_api) {
  ParseOutcome out;
  out.options.api = default_api;
  auto bad = [&](std::string msg) {
    out.kind = ParseOutcome::kBad;
    out.message = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends parsing
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends parsing
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::kHelp;
      return out;
    }
    bool* flag = name == "no-browser"      ? &out.options.no_browser
                 : name == "version"       ? &out.options.version
                 : name == "insecure-node" ? &out.options.insecure_node
                                           : nullptr;
    if (flag) {
      if (has_value && !ParseBool(value, *flag))
        return bad("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      if (!has_value) *flag = true;
      continue;
    }
    if (name != "api" && name != "port") return bad("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "api") {
      out.options.api = value;
    } else if (!ParseInt(value, out.options.port)) {
      return bad("invalid value \"" + value + "\" for flag -port: parse error");
    }
  }
  return out;
}

}  // namespace corvane
