// Byte counts from listings: what is taken, and what is refused before any
// conversion.

#include "library/listing_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamboril::library {
namespace {

// Parses each row's JSON item, passes it to listedFileSize and compares the answer with the
// expected optional. The accepted forms are whole numbers from 0 to INT64_MAX, written as an
// integer, as a float with no fraction such as 4096.0, or as a string made of digits alone.
TEST(ListedFileSize, TakesByteCountsAndRefusesTheRest) {
  using nlohmann::json;
  struct Case {
    const char* item;  // JSON text
    // Zero and nullopt are different answers: an item without the key gives 0, while a null or an
    // empty string under the key is refused.
    std::optional<int64_t> size;
  } cases[] = {
      {R"({"path": "a"})", 0},  // no size: unknown
      {R"({"size": 0})", 0},
      {R"({"size": 1500000})", 1500000},
      {R"({"size": 9223372036854775807})", INT64_MAX},
      {R"({"size": "7000"})", 7000},  // the object store's form
      {R"({"size": "9223372036854775807"})", INT64_MAX},
      {R"({"size": 4096.0})", 4096},
      {R"({"size": 9223372036854775808})", std::nullopt},  // 2^63
      {R"({"size": 18446744073709551615})", std::nullopt},
      {R"({"size": 1e300})", std::nullopt},
      {R"({"size": -1e300})", std::nullopt},
      {R"({"size": 9.3e18})", std::nullopt},
      {R"({"size": -5})", std::nullopt},
      {R"({"size": 1.5})", std::nullopt},
      {R"({"size": "-5"})", std::nullopt},
      {R"({"size": "+5"})", std::nullopt},
      {R"({"size": "12 "})", std::nullopt},
      {R"({"size": "1e3"})", std::nullopt},
      {R"({"size": ""})", std::nullopt},
      {R"({"size": "9223372036854775808"})", std::nullopt},
      {R"({"size": "99999999999999999999"})", std::nullopt},
      {R"({"size": null})", std::nullopt},
      {R"({"size": true})", std::nullopt},
      {R"({"size": [1]})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share this line, so the item's text is printed to tell which one failed.
    EXPECT_EQ(listedFileSize(json::parse(c.item)), c.size) << c.item;
  }
}

}  // namespace
}  // namespace tamboril::library
