/*
 * Returns the KOVIRA_VERSION macro, so the value is fixed at build time.
 */
#include "kovira/version.hpp"

namespace kovira {
std::string_view version() {
  return KOVIRA_VERSION;
}
}  // namespace kovira
