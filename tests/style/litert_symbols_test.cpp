// Every LiteRt* function our declaration header names must be exported by the
// installed runtime library; a missing one is reported by name.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "style/litert_c_api.h"

#ifndef TAMBORIL_LITERT_LIBRARY
#error "TAMBORIL_LITERT_LIBRARY must name the installed libLiteRt.so"
#endif

namespace {

// Taking each function's address makes the compiler check that every listed
// name is actually declared in the header.
#define TAMBORIL_LITERT_ADDRESS(fn) reinterpret_cast<const void*>(&fn),
const void* const kDeclared[] = {TAMBORIL_LITERT_FUNCTIONS(TAMBORIL_LITERT_ADDRESS)};
#undef TAMBORIL_LITERT_ADDRESS

TEST(LiteRtSymbols, EveryDeclaredFunctionIsExported) {
  ASSERT_EQ(std::size(kDeclared), std::size(tamboril::litert_api::kFunctionNames));
  for (const void* address : kDeclared) EXPECT_NE(address, nullptr);
  void* lib = dlopen(TAMBORIL_LITERT_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << "cannot open " << TAMBORIL_LITERT_LIBRARY << ": " << dlerror();
  std::vector<std::string> missing;
  for (const char* name : tamboril::litert_api::kFunctionNames) {
    if (dlsym(lib, name) == nullptr) missing.emplace_back(name);
  }
  for (const auto& name : missing) ADD_FAILURE() << "libLiteRt.so does not export " << name;
  EXPECT_TRUE(missing.empty());
  dlclose(lib);
}

TEST(LiteRtSymbols, ListHasNoDuplicates) {
  std::vector<std::string> names(std::begin(tamboril::litert_api::kFunctionNames),
                                 std::end(tamboril::litert_api::kFunctionNames));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
