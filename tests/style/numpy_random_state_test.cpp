// The mapper's noise generator against NumPy's legacy RandomState.
#include "style/numpy_random_state.h"

#include <gtest/gtest.h>

#include <random>

#include "style/prompt_test_support.h"

namespace {

using quillon::core::detail::NumpyRandomState;

TEST(NumpyRandomState, WordsAreThoseOfMt19937) {
  // Both generators start from the same seed and must stay in step: the first word is checked
  // against a literal, so the reference discards its own first word before the loop compares from
  // index 1.
  NumpyRandomState state(0);
  std::mt19937 reference(0);
  EXPECT_EQ(state.next_uint32(), 2357136044u);
  reference();
  // Past the first regeneration of the 624 words.
  for (int i = 1; i < 2000; ++i) ASSERT_EQ(state.next_uint32(), reference()) << i;
}

TEST(NumpyRandomState, FirstGaussiansOfSeedZero) {
  NumpyRandomState state(0);
  // Successive draws of one state, so a word too many or too few shifts every later value.
  const double expected[] = {1.764052345967664,    0.4001572083672233, 0.9787379841057392, 2.240893199201458,
                             1.8675579901499675,   -0.977277879876411, 0.9500884175255894, -0.1513572082976979,
                             -0.10321885179355784, 0.41059850193837233};
  for (double e : expected) EXPECT_DOUBLE_EQ(state.next_gauss(), e);
}

TEST(NumpyRandomState, MatchesNumpyOverManyDraws) {
  constexpr int kCount = 5000;
  const std::vector<double> reference = tamboril::testing::numpy_randn(kCount);
  // numpy_randn returns an empty vector when the command fails; stopping here keeps the loop from
  // indexing it.
  ASSERT_EQ(reference.size(), static_cast<size_t>(kCount)) << "python3 with numpy failed";
  NumpyRandomState state(0);
  for (int i = 0; i < kCount; ++i) {
    const double v = state.next_gauss();
    // Equality is exact after narrowing to float, while the double may differ by up to 1e-14.
    EXPECT_EQ(static_cast<float>(v), static_cast<float>(reference[static_cast<size_t>(i)])) << i;
    EXPECT_NEAR(v, reference[static_cast<size_t>(i)], 1e-14) << i;
  }
}

}  // namespace
