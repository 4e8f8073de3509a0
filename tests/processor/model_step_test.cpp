/*
 * Checks one model step from token lists to host buffers. Style, audio and role tokens become rows
 * of condition cells, build_step_inputs() puts them in a fixed order with the sampling values,
 * negatives, forced tokens and state, and run_step() splits what the model function returns into
 * audio, tokens and new state. The readers then copy audio and tokens out of mlx arrays of varying
 * type and layout. The model takes its inputs by position, so much of the checking is about order,
 * shape and type. The last test drives the row building through the shared processor and its
 * guidance mode.
 */
#include "processor/model_step.h"

#include <gtest/gtest.h>

#include <cmath>

#include "processor/tamboril_processor.h"
#include "processor_test_support.h"

namespace tamboril {
namespace {

namespace mx = mlx::core;
using testing::shared_processor;

// A token of -1 means masked; twelve of them make a style with nothing set.
const std::vector<int> kMasked(12, -1);
const std::vector<int> kSilence8(kSilenceCodecTokens.begin(), kSilenceCodecTokens.begin() + 8);

// Copies an array to the host in logical order. contiguous() is needed because data() exposes the
// raw buffer, which for a transposed or sliced array is not in row order, and eval() must run
// before data() since the array is lazy.
std::vector<int32_t> host_ints(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(a, mx::int32));
  mx::eval(c);
  return std::vector<int32_t>(c.data<int32_t>(), c.data<int32_t>() + c.size());
}

std::vector<float> host_floats(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Joins pieces of an expected row, so that the tables can show the style, audio and role parts
// separately.
std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The cells expected for kSilence8. A cell holds its code plus 7, so 688 stands for code 681.
const std::vector<int32_t> kSilenceCells{688, 893, 411, 464, 998, 126, 1030, 42};

class ModelStepTest : public ::testing::Test {
 protected:
  void SetUp() override { shared_processor(); }
};

// A row holds 12 style cells, then 8 audio cells, then the role in cell 20 if the row is long
// enough; cells left over are masked. Codes are stored as code + 7 and masked cells as 6, so 0
// gives 7, 1023 gives 1030 and role 6 gives 13. Codes are limited to 0..1023 first: 5000 becomes
// 1030. Only -1 masks, while -5 is clamped to 0 and gives 7.
TEST(CondRowTest, GoldenRowsAndEdgeCases) {
  struct Case {
    const char* name;
    std::vector<int> style, audio;
    int cond, role;
    std::vector<int32_t> row;
  } cases[] = {
      {"masked style, silence, no role", kMasked, kSilence8, 20, -1, cat({std::vector<int32_t>(12, 6), kSilenceCells})},
      {"role 6 with 21 cells", kMasked, kSilence8, 21, 6, cat({std::vector<int32_t>(12, 6), kSilenceCells, {13}})},
      {"role 6 with 20 cells has no role cell", kMasked, kSilence8, 20, 6,
       cat({std::vector<int32_t>(12, 6), kSilenceCells})},
      {"no role with 21 cells", kMasked, kSilence8, 21, -1, cat({std::vector<int32_t>(12, 6), kSilenceCells, {6}})},
      {"codes and masked levels",
       {0, 1023, -1, 5},
       {3, 0},
       20,
       -1,
       cat({{7, 1030, 6, 12}, std::vector<int32_t>(8, 6), {10, 7}, std::vector<int32_t>(6, 6)})},
      {"extra tokens are ignored", std::vector<int>(14, 1), std::vector<int>(10, 2), 20, -1,
       cat({std::vector<int32_t>(12, 8), std::vector<int32_t>(8, 9)})},
      {"cells past the role stay masked", kMasked, kSilence8, 23, 0,
       cat({std::vector<int32_t>(12, 6), kSilenceCells, {7, 6, 6}})},
      {"out-of-range codes are clamped",
       {5000},
       {2000, -5},
       20,
       -1,
       cat({{1030}, std::vector<int32_t>(11, 6), {1030, 7}, std::vector<int32_t>(6, 6)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_cond_row(c.style, c.audio, 12, c.cond, c.role), c.row);
  }
}

// The limits are inclusive: 20 and 64 pass, 19 and 65 do not. Rejecting a huge size before the row
// is built also avoids allocating it.
TEST(CondRowTest, UnsupportedSizesAreRejected) {
  for (int c : {0, 19, 65, 1000000}) {
    EXPECT_FALSE(cond_size_error(c).empty());
    EXPECT_THROW(make_cond_row(kMasked, kSilence8, 12, c, -1), std::invalid_argument) << c;
  }
  EXPECT_EQ(cond_size_error(19),
            "Unsupported model signature: signature_cond_size=19 (tamboril supports 20 to 64 cells)");
  EXPECT_TRUE(cond_size_error(64).empty());
  EXPECT_EQ(make_cond_row(kMasked, kSilence8, 12, 64, 6).size(), 64u);
  // With 13 style levels and 8 audio cells a row would need 21 cells, one more than the 20 asked
  // for.
  EXPECT_THROW(make_cond_row(kMasked, kSilence8, 13, 20, -1), std::invalid_argument);
}

// A guided input stacks two rows: the first uses the wanted style, the second the style of the
// live input, and both carry the same audio. The second row's role cell is masked unless mirror is
// set. The negatives are single rows that each leave out one kind of conditioning.
TEST_F(ModelStepTest, PlainGuidedAndNegativeArrays) {
  const mx::array plain = make_cond_input(kMasked, kSilence8, 12, 20, -1);
  EXPECT_EQ(plain.dtype(), mx::int32);
  EXPECT_EQ(plain.shape(), (mx::Shape{1, 1, 20}));
  EXPECT_EQ(host_ints(plain), cat({std::vector<int32_t>(12, 6), kSilenceCells}));

  const std::vector<int> style{1, 2, 3}, live{10, 20};
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror);
    const mx::array g = make_guided_cond_input(style, live, kSilence8, 12, 21, 2, mirror);
    EXPECT_EQ(g.shape(), (mx::Shape{2, 1, 21}));
    // Flattened, the second row starts at 21, so its audio cells begin at 21 + 12 and its role
    // cell is at 21 + 20.
    const auto v = host_ints(g);
    EXPECT_EQ(v[20], 9);
    EXPECT_EQ(v[21 + 20], mirror ? 9 : 6);
    EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + 3), (std::vector<int32_t>{8, 9, 10}));
    EXPECT_EQ(std::vector<int32_t>(v.begin() + 21, v.begin() + 24), (std::vector<int32_t>{17, 27, 6}));
    EXPECT_EQ(std::vector<int32_t>(v.begin() + 21 + 12, v.begin() + 21 + 20), kSilenceCells);
  }
  // Fewer audio tokens leave masked audio cells in both guided rows.
  const auto short_audio = host_ints(make_guided_cond_input(style, live, {1, 2}, 12, 20, -1, false));
  // With two audio tokens, cells 12 and 13 are filled and cell 14 is the first masked one.
  EXPECT_EQ(short_audio[14], 6);
  EXPECT_EQ(short_audio[20 + 12], 8);
  EXPECT_EQ(short_audio[20 + 13], 9);
  EXPECT_EQ(short_audio[20 + 14], 6);

  // The count is limited to 0..3: -1 gives no rows and 5 gives three.
  for (auto [count, expected] : {std::pair{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 3}}) {
    EXPECT_EQ(make_neg_inputs(style, kSilence8, count, 12, 21, 2).size(), static_cast<size_t>(expected)) << count;
  }
  const auto neg = make_neg_inputs(style, kSilence8, 3, 12, 21, 2);
  const std::vector<int32_t> style_cells = cat({{8, 9, 10}, std::vector<int32_t>(9, 6)});
  EXPECT_EQ(neg[0].shape(), (mx::Shape{1, 1, 21}));
  // In order, the negatives drop the style, the audio and the role. Asking for two therefore gives
  // the first two, and the one without a role appears only with a count of 3.
  EXPECT_EQ(host_ints(neg[0]), cat({std::vector<int32_t>(12, 6), kSilenceCells, {9}}));
  EXPECT_EQ(host_ints(neg[1]), cat({style_cells, std::vector<int32_t>(8, 6), {9}}));
  EXPECT_EQ(host_ints(neg[2]), cat({style_cells, kSilenceCells, {6}}));
}

// Forcing gives a fixed token for each of the 12 levels. Without forcing the input is still
// present, filled with -1, so the input list keeps its length.
TEST_F(ModelStepTest, ForcedTokens) {
  EXPECT_EQ(host_ints(make_forced_tokens(true)),
            (std::vector<int32_t>{687, 1916, 2458, 3535, 5093, 5245, 7173, 7209, 8246, 9343, 10446, 11276}));
  EXPECT_EQ(host_ints(make_forced_tokens(false)), std::vector<int32_t>(12, -1));
  EXPECT_EQ(make_forced_tokens(true).shape(), (mx::Shape{1, 12}));
}

// What one model input should look like. Comparing the first element tells apart inputs that share
// a type and shape.
struct Desc {
  mx::Dtype dtype;
  mx::Shape shape;
  float value;  // first element, as float
};

// The order is condition, temperature, top-k, the optional dad alpha, scales, negatives, the three
// coarse/fine values when guided, forced tokens and state. An optional input is left out rather
// than filled with a placeholder, so everything after it moves up by one: dad alpha turns the
// first scale from input 4 into input 5.
TEST_F(ModelStepTest, InputListForEverySignature) {
  const mx::array cond1 = make_cond_input(kMasked, kSilence8, 12, 20, -1);
  const mx::array cond2 = make_guided_cond_input(kMasked, kMasked, kSilence8, 12, 20, -1, false);
  const auto neg = make_neg_inputs(kMasked, kSilence8, 2, 12, 20, -1);
  // The two arrays differ in type, shape and first value, so a swapped or converted state would
  // show.
  const std::vector<mx::array> state1{mx::array({100.0f}, {1, 1}), mx::zeros({1, 4}, mx::int16)};
  const std::vector<mx::array> state2{mx::array({100.0f, 100.0f}, {2, 1})};

  // Every float here has a different value, so two inputs in the wrong order cannot pass
  // unnoticed.
  StepParams p;
  p.temperature = 0.5f;
  p.top_k = 40;
  p.dad_alpha = 0.9f;
  p.style_scale = 1.4f;
  p.audio_scale = 0.6f;
  p.role_scale = 3.6f;
  p.coarse_style = -0.7f;
  p.fine_style = -0.6f;
  p.coarse_fine_cutoff = 3.0f;

  const Desc c1{mx::int32, {1, 1, 20}, 6}, c2{mx::int32, {2, 1, 20}, 6}, t{mx::float32, {1}, 0.5f},
      k{mx::int32, {1}, 40}, d{mx::float32, {1}, 0.9f}, n{mx::int32, {1, 1, 20}, 6}, fo{mx::int32, {1, 12}, -1},
      ff{mx::int32, {1, 12}, 687}, s0{mx::float32, {1, 1}, 100}, s1{mx::int16, {1, 4}, 0}, g0{mx::float32, {2, 1}, 100};
  // A guidance scale has one element per batch row, hence b is 2 for guided cases. The coarse,
  // fine and cutoff values keep a single element even then.
  auto sc = [](float v, int b) { return Desc{mx::float32, {b}, v}; };
  struct Case {
    const char* name;
    bool guided, dad, force;
    int scales, negs;
    std::vector<Desc> expect;
  } cases[] = {
      {"default signature", false, false, false, 2, 2, {c1, t, k, sc(1.4f, 1), sc(0.6f, 1), n, n, fo, s0, s1}},
      {"no scales, no negatives, forced", false, false, true, 0, 0, {c1, t, k, ff, s0, s1}},
      {"dad alpha and three scales",
       false,
       true,
       false,
       3,
       1,
       {c1, t, k, d, sc(1.4f, 1), sc(0.6f, 1), sc(3.6f, 1), n, fo, s0, s1}},
      {"guided, two scales",
       true,
       false,
       false,
       2,
       2,
       {c2, t, k, sc(1.4f, 2), sc(0.6f, 2), n, n, Desc{mx::float32, {1}, -0.7f}, Desc{mx::float32, {1}, -0.6f},
        Desc{mx::float32, {1}, 3.0f}, fo, g0}},
      {"guided, dad, one scale, forced",
       true,
       true,
       true,
       1,
       0,
       {c2, t, k, d, sc(1.4f, 2), Desc{mx::float32, {1}, -0.7f}, Desc{mx::float32, {1}, -0.6f},
        Desc{mx::float32, {1}, 3.0f}, ff, g0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.guided = c.guided;
    p.has_dad_alpha = c.dad;
    p.force_tokens = c.force;
    p.num_scales = c.scales;
    // Takes the first negatives only; build_step_inputs() adds as many as it is handed, since
    // StepParams is given no count for them here.
    std::vector<mx::array> negs(neg.begin(), neg.begin() + c.negs);
    const auto& state = c.guided ? state2 : state1;
    const auto in = build_step_inputs(c.guided ? cond2 : cond1, p, negs, state);
    ASSERT_EQ(in.size(), c.expect.size());
    for (size_t i = 0; i < in.size(); ++i) {
      SCOPED_TRACE("input " + std::to_string(i + 1));
      EXPECT_EQ(in[i].dtype(), c.expect[i].dtype);
      EXPECT_EQ(in[i].shape(), c.expect[i].shape);
      const auto values = host_floats(in[i]);
      ASSERT_FALSE(values.empty());
      EXPECT_FLOAT_EQ(values[0], c.expect[i].value);
      // One-dimensional inputs are scalars or per-row scales, so a guided scale must hold its
      // value in both elements, not just the first.
      if (in[i].ndim() == 1) {
        for (float v : values) EXPECT_FLOAT_EQ(v, c.expect[i].value) << "every element of a scale";
      }
    }
  }
}

// Whether the model returned tokens follows from the number of outputs. With two state arrays,
// four outputs mean audio, tokens and state, and three mean audio and state; any other count
// throws. New state must match the old in type and shape, because it is the input of the next
// step.
TEST_F(ModelStepTest, OutputSplitAndValidation) {
  const std::vector<mx::array> state{mx::zeros({1, 1}), mx::zeros({2}, mx::int32)};
  const mx::array audio = mx::zeros({1, 2, 1920});
  const mx::array tokens = mx::zeros({1, 12}, mx::int32);
  auto run = [&](std::vector<mx::array> outs) {
    ModelFn fn = [outs](const std::vector<mx::array>&) { return outs; };
    return run_step(fn, make_cond_input(kMasked, kSilence8, 12, 20, -1), StepParams{}, {}, state);
  };
  StepResult with_tokens = run({audio, tokens, state[0], state[1]});
  EXPECT_EQ(with_tokens.tokens.size(), 12u);
  ASSERT_EQ(with_tokens.new_state.size(), 2u);
  EXPECT_EQ(with_tokens.new_state[1].dtype(), mx::int32);

  StepResult without = run({audio, state[0], state[1]});
  // Missing tokens come back as an empty int32 array, which read_tokens() accepts and turns into
  // zeros.
  EXPECT_EQ(without.tokens.shape(), (mx::Shape{0}));
  EXPECT_EQ(without.tokens.dtype(), mx::int32);
  EXPECT_EQ(without.new_state.size(), 2u);

  struct Bad {
    const char* name;
    std::vector<mx::array> outs;
  } bad[] = {
      {"too few outputs", {audio, state[0]}},
      {"too many outputs", {audio, tokens, tokens, state[0], state[1]}},
      {"short audio", {mx::zeros({1, 2, 1919}), tokens, state[0], state[1]}},
      {"short tokens", {audio, mx::zeros({1, 7}, mx::int32), state[0], state[1]}},
      {"state dtype changed", {audio, tokens, state[0], mx::zeros({2}, mx::float32)}},
      {"state shape changed", {audio, tokens, mx::zeros({2, 1}), state[1]}},
  };
  // The short audio case has 2 * 1919 = 3838 samples instead of 3840, which would leave the end of
  // a channel unfilled.
  for (const auto& b : bad) EXPECT_THROW(run(b.outs), std::runtime_error) << b.name;
}

// Audio must hold 3840 values, 1920 left and then 1920 right, in any of the tried types and
// layouts. Tokens are limited to 0..1023 and filled up with zeros to the requested count. The
// limit applies at full width: 1 << 40 has to give 1023, while cutting it to 32 bits first would
// give 0.
TEST_F(ModelStepTest, ReadingOutputsFromHostMemory) {
  std::vector<float> host(3840);
  // Dividing by 4096, a power of two, keeps each value exact in a float, and every sample is
  // different, so a wrong index shows.
  for (int i = 0; i < 3840; ++i) host[i] = static_cast<float>(i) / 4096.0f;
  std::vector<float> l(1920), r(1920);

  read_audio_output(mx::array(host.data(), {1, 2, 1920}), l.data(), r.data());
  EXPECT_FLOAT_EQ(l[5], 5 / 4096.0f);
  EXPECT_FLOAT_EQ(r[0], 1920 / 4096.0f);

  // A transposed (strided) array must be read in logical order.
  const mx::array strided = mx::transpose(mx::array(host.data(), {1920, 2}), {1, 0});
  // After the transpose, left sample i is host[2i] and right sample i is host[2i + 1], so l[1] is
  // host[2] and r[1] is host[3]. Reading the raw buffer in order would give host[1] for l[1].
  read_audio_output(strided, l.data(), r.data());
  EXPECT_FLOAT_EQ(l[1], 2 / 4096.0f);
  EXPECT_FLOAT_EQ(r[1], 3 / 4096.0f);

  std::vector<int16_t> pcm(3840, 0);
  pcm[0] = 16384;
  pcm[1920] = -32768;
  // 16-bit samples are divided by 32768: 16384 becomes 0.5 and -32768 becomes exactly -1.
  // Floating-point samples are not scaled.
  read_audio_output(mx::array(pcm.data(), {1, 2, 1920}, mx::int16), l.data(), r.data());
  EXPECT_FLOAT_EQ(l[0], 0.5f);
  EXPECT_FLOAT_EQ(r[0], -1.0f);

  read_audio_output(mx::astype(mx::full({1, 2, 1920}, 0.25f), mx::float16), l.data(), r.data());
  EXPECT_FLOAT_EQ(r[1919], 0.25f);

  // One value short is an error, not a partly filled buffer.
  EXPECT_THROW(read_audio_output(mx::zeros({3839}), l.data(), r.data()), std::runtime_error);

  // Of the four tokens, -3 is raised to 0 and 2000 lowered to 1023; the other four places up to
  // the default of 8 are zeros.
  EXPECT_EQ(read_tokens(mx::array({5, -3, 2000, 1023}, {1, 4}, mx::int32)),
            (std::vector<int>{5, 0, 1023, 1023, 0, 0, 0, 0}));
  EXPECT_EQ(read_tokens(mx::zeros({0}, mx::int32)), std::vector<int>(8, 0));
  EXPECT_EQ(read_tokens(mx::array({7.0f, 8.0f}, {2})), (std::vector<int>{7, 8, 0, 0, 0, 0, 0, 0}));

  // Layouts a model may return, read in logical row-major order: 64-bit
  // codes, a transposed token matrix, audio that is a view into a larger
  // buffer, and lazy outputs that are still to be computed.
  EXPECT_EQ(read_tokens(mx::array({int64_t{4}, int64_t{1} << 40, int64_t{-1}}, {3}, mx::int64), 3),
            (std::vector<int>{4, 1023, 0}));
  // The buffer holds 1, 2, 3, 4, but the transposed matrix has the rows 1, 3 and 2, 4, and that is
  // the order to return.
  const mx::array by_column = mx::transpose(mx::array({1, 2, 3, 4}, {2, 2}, mx::int32), {1, 0});
  EXPECT_EQ(read_tokens(by_column, 4), (std::vector<int>{1, 3, 2, 4}));
  std::vector<float> longer(3840 + 7);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<float>(i);
  // The slice holds 3847 - 7 = 3840 values and starts 7 into the buffer, so the last right sample
  // is 7 + 3839 = 3846. Ignoring the offset would give 3839.
  mx::array view = mx::slice(mx::array(longer.data(), {static_cast<int>(longer.size())}), {7}, {3847});
  mx::eval(view);
  read_audio_output(view, l.data(), r.data());
  EXPECT_FLOAT_EQ(l[0], 7.0f);
  EXPECT_FLOAT_EQ(r[1919], 3846.0f);
  // The product has not been computed yet, so the reader itself has to evaluate it before touching
  // its memory.
  read_audio_output(mx::multiply(mx::array(host.data(), {1, 2, 1920}), mx::array(2.0f)), l.data(), r.data());
  EXPECT_FLOAT_EQ(r[0], 2 * 1920 / 4096.0f);
  EXPECT_EQ(read_tokens(mx::add(mx::array({1, 2}, {2}, mx::int32), mx::array(3, mx::int32)), 2),
            (std::vector<int>{4, 5}));
}

// rebuild_cond() takes the styles, row size and mirror flag from the processor and only audio and
// role as arguments. The guidance mode chooses between one row and two, and the audio tokens used
// are remembered in last_audio_tokens_, cut to 8 at most.
TEST_F(ModelStepTest, RebuildCondFollowsTheMode) {
  TamborilProcessor& p = shared_processor();
  p.style_tokens_ = std::vector<int>(12, -1);
  p.style_tokens_[0] = 3;
  p.live_input_style_tokens_ = std::vector<int>(12, 9);
  p.cond_token_size_ = 21;
  p.mirror_obeys_role_ = false;
  std::vector<int> audio(kSilenceCodecTokens.begin(), kSilenceCodecTokens.end());  // 12 given, 8 kept

  p.active_logit_guidance_mode_ = false;
  p.rebuild_cond(audio, 4);
  EXPECT_EQ(p.last_audio_tokens_, kSilence8);
  ASSERT_TRUE(p.cond_.has_value());
  EXPECT_EQ(p.cond_->shape(), (mx::Shape{1, 1, 21}));
  // Style token 3 gives cell 10 and role 4 gives cell 11.
  EXPECT_EQ(host_ints(*p.cond_)[0], 10);
  EXPECT_EQ(host_ints(*p.cond_)[20], 11);

  p.active_logit_guidance_mode_ = true;
  p.rebuild_cond({1, 2}, 4);
  // A shorter list is remembered as it is, not padded to 8; the gap shows up only as masked cells.
  EXPECT_EQ(p.last_audio_tokens_, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.cond_->shape(), (mx::Shape{2, 1, 21}));
  const auto v = host_ints(*p.cond_);
  // The second row starts at 21 with live style 9 as 16. Its audio cell 12 holds token 1 as 8,
  // cell 14 has no token and is masked, and its role cell at 41 is masked because
  // mirror_obeys_role_ is off.
  EXPECT_EQ(v[21], 16);
  EXPECT_EQ(v[21 + 12], 8);
  EXPECT_EQ(v[21 + 14], 6);
  EXPECT_EQ(v[41], 6);
  // The processor is shared between tests, so the mode and row size are put back to unguided and
  // 20 cells.
  p.active_logit_guidance_mode_ = false;
  p.cond_token_size_ = 20;
}

}  // namespace
}  // namespace tamboril
