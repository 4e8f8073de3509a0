// Reading the numbers of a raw token override.
#include "style/tonalis_override.h"

#include <gtest/gtest.h>

namespace {

using quillon::core::parse_tonalis_override;

struct Case {
  const char* rest;
  bool ok;
  std::vector<int> values;
};

TEST(TonalisOverride, ReadsLikeStoi) {
  const std::vector<Case> cases = {
      {"1,2,3,4,5,6,7,8,9,10,11,12", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {" 1 ,\t2\r\n, -3", true, {1, 2, -3}},
      {"1,2,", true, {1, 2}},      // no piece after a final comma
      {"1,,2", true, {1, 2}},      // empty pieces are skipped
      {"12abc,7", true, {12, 7}},  // trailing characters ignored
      {"+5,0010", true, {5, 10}},
      {"1,2,x,4", false, {1, 2}},       // no number ends the reading
      {"1, \t ,3", false, {1}},         // blanks only: no number
      {"1,99999999999,3", false, {1}},  // outside the int range
      {"", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    std::vector<int> values = {42};
    EXPECT_EQ(parse_tonalis_override(c.rest, &values), c.ok);
    EXPECT_EQ(values, c.values);
  }
}

}  // namespace
