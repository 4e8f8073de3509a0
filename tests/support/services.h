#pragma once
// Tests that need a display or the sound server (and the tools that drive
// them) skip without one when a developer runs them alone, and fail when the
// environment variable CI is set: there a missing service means a broken
// run, which must not pass as a green one. scripts/test-all sets CI for its
// runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tamboril::testing {

// CI is set, and not to "false" or "0".
inline bool servicesRequired() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

}  // namespace tamboril::testing

// In a test body or SetUp: unless `available`, skips with `why` (anything
// that streams into a test message), or fails with it under CI.
#define TAMBORIL_NEED_SERVICE(available, why)                           \
  switch (0)                                                            \
  case 0:                                                               \
  default:                                                              \
    if (available) {                                                    \
    } else if (::tamboril::testing::servicesRequired()) {               \
      FAIL() << why << " (CI is set: a missing service fails the run)"; \
    } else                                                              \
      GTEST_SKIP() << why
