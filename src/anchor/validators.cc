#include "anchor/validators.h"

#include "corvane_config.h"

namespace corvane::anchor {

const std::vector<std::string>& BuiltinValidators() {
  static const std::vector<std::string> kSet(std::begin(config::kValidatorList),
                                             std::end(config::kValidatorList));
  return kSet;
}

}  // namespace corvane::anchor
