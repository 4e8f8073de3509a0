// Escapers, abbreviation, byte-count text, version order and name rules.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/model_names.h"
#include "library/text_format.h"
#include "library/version_compare.h"

namespace tamboril::library {
namespace {

// The three escapers differ in a few characters. A slash survives in paths and query values but
// not in hosts, a question mark only in query values, square brackets only in hosts, and @
// everywhere except in hosts. A percent sign is itself escaped, so text that is already escaped
// would be escaped twice. Non-ASCII text is escaped byte by byte, so the two bytes of é give
// %C3%A9.
TEST(TextFormat, Escapers) {
  struct Case {
    std::string in, path, host, query;
  } cases[] = {
      {"models/zentra3 base/a.bin", "models/zentra3%20base/a.bin", "models%2Fzentra3%20base%2Fa.bin",
       "models/zentra3%20base/a.bin"},
      {"a?b#c%d", "a%3Fb%23c%25d", "a%3Fb%23c%25d", "a?b%23c%25d"},
      {"[x]{y}\"<>\\^`|", "%5Bx%5D%7By%7D%22%3C%3E%5C%5E%60%7C", "[x]%7By%7D%22%3C%3E%5C%5E%60%7C",
       "%5Bx%5D%7By%7D%22%3C%3E%5C%5E%60%7C"},
      {"!$'()*,-.:;_~@", "!$'()*,-.:;_~@", "!$'()*,-.:;_~%40", "!$'()*,-.:;_~@"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9", "caf%C3%A9"},
      {"items(name,updated),nextPageToken", "items(name,updated),nextPageToken", "items(name,updated),nextPageToken",
       "items(name,updated),nextPageToken"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePath(c.in), c.path) << c.in;
    EXPECT_EQ(escapeHost(c.in), c.host) << c.in;
    EXPECT_EQ(escapeQueryValue(c.in), c.query) << c.in;
  }
  // A query value cannot end or split the query.
  EXPECT_EQ(escapeQueryValue("a&b=c+d"), "a%26b%3Dc%2Bd");
  EXPECT_EQ(escapePath("a&b=c+d"), "a&b=c+d");
}

// Text longer than 25 UTF-16 units becomes its first ten units, three dots and its last ten, 23 in
// all. In the 26-unit row the tail is therefore 6789klmnop.
TEST(TextFormat, Abbreviation) {
  // After nine letters this pair fills units ten and eleven, so a cut after ten would split it and
  // the head keeps only the nine letters.
  const std::string emoji = "\xF0\x9F\x8E\xB5";  // U+1F3B5, two UTF-16 units
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcdefghij0123456789klmnopqrst", "abcdefghij...klmnopqrst"},  // 30 -> 23
      {"abcdefghij0123456789klmno", "abcdefghij0123456789klmno"},     // 25: unchanged
      {"abcdefghij0123456789klmnop", "abcdefghij...6789klmnop"},      // 26
      // A pair that would be cut is left out on that side.
      {"abcdefghi" + emoji + "0123456789klmnopqrstu", "abcdefghi...lmnopqrstu"},
      {"abcdefghij0123456789klmnopqrst" + emoji + "xyzabcde", "abcdefghij..." + emoji + "xyzabcde"},
      {"abcdefghij0123456789klmnopqrs" + emoji + "xyzabcdef", "abcdefghij...xyzabcdef"},
      // Invalid bytes count as U+FFFD and never produce invalid text.
      {"\xFF"
       "bcdefghij0123456789klmnopqrst",
       "\xEF\xBF\xBD"
       "bcdefghij...klmnopqrst"},
  };
  for (const auto& c : cases) {
    std::string got = stringByAbbreviatingWithMaxLength(c.in, 25);
    EXPECT_EQ(got, c.out) << c.in;
    // Reads as an implication: valid input must give valid output. For the row with a bad byte,
    // the exact comparison above does the work.
    EXPECT_TRUE(isValidUtf8(got) || !isValidUtf8(c.in)) << c.in;
    // By default dump throws on invalid UTF-8, so this shows that the shortened text can go into a
    // JSON message.
    EXPECT_NO_THROW((void)nlohmann::json(got).dump()) << c.in;
  }
}

TEST(TextFormat, ByteCountAndOrder) {
  // Units are decimal: 1500000 divided by 1000000 gives 1.5. Megabytes keep one decimal even when
  // it is zero, while plain bytes have none.
  EXPECT_EQ(byteCountText(1500000), "1.5 MB");
  EXPECT_EQ(byteCountText(40), "40 bytes");
  EXPECT_EQ(byteCountText(200000000), "200.0 MB");
  std::vector<std::string> names = {"zentra3_b", "Zentra3_a", "zentra3_A", "zentra3_a", ".hidden", "loose.mlxfn"};
  // Plain byte order would put Zentra3_a ahead of loose.mlxfn, because capitals come before small
  // letters.
  sortCaseInsensitive(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{".hidden", "loose.mlxfn", "Zentra3_a", "zentra3_A", "zentra3_a", "zentra3_b"}));
  EXPECT_EQ(lastPathComponent("models/zentra3_base"), "zentra3_base");
  // A trailing slash is ignored instead of yielding an empty name.
  EXPECT_EQ(lastPathComponent("models/zentra3_base/"), "zentra3_base");
  EXPECT_EQ(lastPathComponent("x"), "x");
}

// Runs of digits compare by value, so 10 is above 2 and 02 equals 2. The rows with very long runs
// exceed a 64-bit integer and must still order correctly. When one text is the start of the other,
// the longer is newer, so 1.2 is below 1.2.0.
TEST(VersionCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"1.10.0", "1.2.0", 1},
      {"1.2.0.1", "1.2.0", 1},
      {"1.2.0", "1.2.0", 0},
      {"1.2", "1.2.0", -1},
      {"1.3.0-beta", "1.3.0", 1},  // the longer text is the newer
      {"1.02", "1.2", 0},
      {"0", "0.0.1", -1},
      {"1.4", "1.3", 1},
      {"99999999999999999999999999999.0", "99999999999999999999999999998.9", 1},
      {"1.100000000000000000000000000000", "1.99999999999999999999999999999", 1},
      {"1.a", "1.b", -1},
  };
  for (const auto& c : cases) {
    int got = compareVersions(c.a, c.b);
    // Only the sign of the result is checked, so it is reduced to -1, 0 or 1 first.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign.
    int back = compareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

// The prefix is case-sensitive and may stand alone. Slashes and control characters are refused,
// but a space is allowed.
TEST(ModelNames, Rules) {
  struct Case {
    std::string name;
    bool ok;
  } names[] = {
      {"zentra3_base", true},  {"zentra3_", true},    {"", false},          {"zentra3_a/b", false},
      {".zentra3_a", false},   {"zentra2_a", false},  {"Zentra3_a", false}, {std::string("zentra3_\x7f"), false},
      {"zentra3_a\nb", false}, {"zentra3_a b", true},
  };
  for (const auto& c : names) EXPECT_EQ(isAcceptableModelName(c.name, "zentra3_"), c.ok) << c.name;

  // A file name comes back only for a path of the exact form models/zentra3_a/file. Deeper paths,
  // other models, a leading slash, backslashes and the dot folders give nullopt, yet .hidden is
  // accepted. The explicit length of 19 keeps the NUL byte in its row; without it the string would
  // end early and look like an ordinary name.
  struct Path {
    std::string path;
    std::optional<std::string> file;
  } paths[] = {
      {"models/zentra3_a/x.bin", "x.bin"},
      {"models/zentra3_a/sub/x.bin", std::nullopt},
      {"models/zentra3_a/..", std::nullopt},
      {"models/zentra3_a/.", std::nullopt},
      {"models/zentra3_a/", std::nullopt},
      {"models/zentra3_a/a\\b", std::nullopt},
      {std::string("models/zentra3_a/a\0b", 19), std::nullopt},
      {"models/zentra3_b/x.bin", std::nullopt},
      {"/models/zentra3_a/x.bin", std::nullopt},
      {"resources/sondrel/x.mlxfn", std::nullopt},
      {"models/zentra3_a/.hidden", ".hidden"},
  };
  for (const auto& c : paths) EXPECT_EQ(modelFileComponent(c.path, "zentra3_a"), c.file) << c.path;
}

}  // namespace
}  // namespace tamboril::library
