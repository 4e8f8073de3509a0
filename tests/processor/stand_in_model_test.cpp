// The model step against the stand-in models, exported with MLX by the
// fixture tool: every input combination a signature allows, in each mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

#include "library/paths.h"
#include "processor/model_files.h"
#include "processor/model_step.h"
#include "processor/tamboril_processor.h"
#include "processor_test_support.h"

namespace tamboril {
namespace {

namespace mx = mlx::core;
using testing::shared_processor;
using testing::TempDir;

const std::vector<int> kSilence8(kSilenceCodecTokens.begin(), kSilenceCodecTokens.begin() + 8);

// The lambda holds the imported function through a shared pointer, so copies of the returned
// ModelFn share one import and keep it alive.
ModelFn import_fn(const std::string& path) {
  auto imported = std::make_shared<mx::ImportedFunction>(mx::import_function(path));
  return [imported](const std::vector<mx::array>& in) { return (*imported)(in); };
}

// Loads a model folder into the shared processor the way init does.
ModelFn load_model(const std::string& dir) {
  TamborilProcessor& p = shared_processor();
  // The processor is shared between tests, so the settings a previous model left behind are put
  // back before the new metadata is read. Models such as shape_mismatch change the token size to
  // 21.
  p.config_ = ProcessorConfig{};
  p.cond_token_size_ = 20;
  const std::string fn_path = quillon::paths::find_mlxfn_in_dir(dir);
  EXPECT_FALSE(fn_path.empty()) << dir;
  Metadata meta;
  auto loaded = load_state_arrays(state_path_for(fn_path), &meta);
  p.read_signature(meta);
  p.fill_initial_states(loaded);
  return import_fn(fn_path);
}

// Takes the optional inputs from the signature the processor holds now, so load_model must have
// run for the same model first. The temperature of 1.2 and the alpha of 0.9 come back in the
// expected sine amplitude: 0.25 * 1.2 = 0.3, or 0.27 with the alpha.
StepParams params_of(const TamborilProcessor& p, bool guided, bool force) {
  StepParams sp;
  sp.temperature = 1.2f;
  sp.top_k = 30;
  sp.has_dad_alpha = p.signature_has_dad_alpha_;
  sp.dad_alpha = 0.9f;
  sp.num_scales = p.signature_num_float_scales_;
  sp.style_scale = 1.4f;
  sp.audio_scale = 0.6f;
  sp.role_scale = 3.6f;
  sp.guided = guided;
  sp.coarse_style = -0.7f;
  sp.fine_style = -0.7f;
  sp.coarse_fine_cutoff = 3.0f;
  sp.force_tokens = force;
  return sp;
}

// What the sine stand-in plays for frame `frame` (sample counter 1920*frame).
void expect_sine(const std::vector<float>& l, const std::vector<float>& r, float amp, double f, long counter,
                 double tol) {
  // Stops after three bad samples, so a wrong phase does not print 1920 failures.
  int bad = 0;
  for (int t = 0; t < 1920 && bad < 3; ++t) {
    const double phase = 2.0 * M_PI * f * static_cast<double>(counter + t) / 48000.0;
    // The right channel runs at 1.5 times the left one's frequency, so swapped or duplicated
    // channels fail. The phase comes from the absolute sample counter, which makes a lost or
    // restarted state visible as well.
    const double el = amp * std::sin(phase), er = amp * std::sin(1.5 * phase);
    if (std::fabs(l[t] - el) > tol || std::fabs(r[t] - er) > tol) {
      ++bad;
      ADD_FAILURE() << "sample " << t << " of counter " << counter << ": got " << l[t] << "/" << r[t] << " expected "
                    << el << "/" << er;
    }
  }
}

class StandInModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Called before any function is imported, since the threading test below expects the
    // processor's stream to be the first CPU stream.
    shared_processor();
    dir_ = new TempDir();
    // The fixtures are made once for the whole suite, and the tests only read them.
    testing::make_fixtures(dir_->path(),
                           "sine,guided,guided_b1b2,dad,scales3,scales3_guided,cond21,stateless,int16,no_tokens,"
                           "gap_model,no_metadata,shape_mismatch,enc,enc_nostate,badenc,badenc_state");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { shared_processor(); }
  static std::string fx(const std::string& name) { return *dir_ / name; }
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. fx()
  // dereferences it, so it may be called only between the two.
  static TempDir* dir_;
};
TempDir* StandInModelTest::dir_ = nullptr;

TEST_F(StandInModelTest, EveryVariantInEveryModeCarriesItsState) {
  struct Case {
    const char* name;
    // b1 and b2 are the batch sizes the signature must report, and a mode the model lacks is
    // skipped below. A model that is not stateful has no state arrays and must play the same
    // opening frame each time.
    bool b1, b2, tokens, stateful, dad;
    size_t states;
    double tol;
  } cases[] = {
      {"sine", true, false, true, true, false, 1, 1e-3},
      {"guided", false, true, true, true, false, 1, 1e-3},
      {"guided_b1b2", true, true, true, true, false, 1, 1e-3},
      {"dad", true, false, true, true, true, 1, 1e-3},
      {"scales3", true, false, true, true, false, 1, 1e-3},
      {"scales3_guided", true, true, true, true, false, 1, 1e-3},
      {"cond21", true, false, true, true, false, 1, 1e-3},
      {"stateless", true, false, true, false, false, 0, 1e-3},
      {"int16", true, false, true, true, false, 1, 2e-3},
      {"no_tokens", true, false, false, true, false, 1, 1e-3},
      {"gap_model", true, false, true, true, false, 2, 1e-3},
      {"no_metadata", true, false, true, true, false, 1, 1e-3},
  };
  TamborilProcessor& p = shared_processor();
  std::vector<int> style(12, -1);
  style[0] = 100;  // cell 107: the pitch follows the style
  // Comes to 671 Hz. The other tests leave the style masked, which selects cell 6 instead of 107
  // and gives 570 Hz.
  const double f = 220.0 + 107.0 + 0.5 * 688.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFn fn = load_model(fx(c.name));
    EXPECT_EQ(p.signature_supports_batch1_, c.b1);
    EXPECT_EQ(p.signature_logit_guidance_, c.b2);
    const int role = p.role_number();
    // Only cond21 yields a role number; the others report -1, and that value is passed on to the
    // input builders.
    EXPECT_EQ(role, std::string(c.name) == "cond21" ? 6 : -1);
    const auto neg = make_neg_inputs(style, kSilence8, p.signature_num_negative_inputs_, 12, p.cond_token_size_, role);
    // Compiled once per model and used for both batch sizes, because MLX traces a compiled
    // function again when the input shapes change.
    ModelFn compiled = mx::compile(fn);
    for (bool guided : {false, true}) {
      if (guided ? !c.b2 : !c.b1) continue;
      SCOPED_TRACE(guided ? "batch 2" : "batch 1");
      // A copy of the initial state, so each mode starts at sample counter 0 and the processor's
      // own arrays stay available for the next.
      std::vector<mx::array> state = guided ? p.initial_state_b2_ : p.initial_state_b1_;
      ASSERT_EQ(state.size(), c.states);
      const mx::array cond = guided
                                 ? make_guided_cond_input(style, style, kSilence8, 12, p.cond_token_size_, role, false)
                                 : make_cond_input(style, kSilence8, 12, p.cond_token_size_, role);
      for (int frame = 0; frame < 4; ++frame) {
        // Uncompiled first, then the compiled function, as the warm-up does.
        StepResult r = run_step(frame < 2 ? fn : compiled, cond, params_of(p, guided, false), neg, state);
        std::vector<float> l(1920), rr(1920);
        read_audio_output(r.audio, l.data(), rr.data());
        const float amp = 0.25f * 1.2f * (c.dad ? 0.9f : 1.0f);
        // This is the check that state is carried: frame 3 of a stateful model must start at
        // sample 5760, while the stateless one starts at 0 each time.
        expect_sine(l, rr, amp, f, c.stateful ? 1920L * frame : 0L, c.tol);
        if (c.tokens) {
          EXPECT_EQ(read_tokens(r.tokens), kSilence8);
        } else {
          // A model without a token output still gives a result, with an empty array in that
          // place.
          EXPECT_EQ(r.tokens.size(), 0u);
        }
        ASSERT_EQ(r.new_state.size(), c.states);
        // MLX is lazy. Evaluating the state in each frame keeps the graph from growing across
        // frames.
        mx::eval(r.new_state);
        state = r.new_state;
      }
    }
  }
}

// The model is loaded on one thread and run on another, as init (background
// queue) and the inference thread do: the imported function must be bound to
// the processor's stream, the first CPU stream of the process.
TEST_F(StandInModelTest, LoadedOnOneThreadRunOnAnother) {
  TamborilProcessor& p = shared_processor();
  // Only the first CPU stream in the list counts, so the loop stops there.
  for (const mx::Stream& s : mx::get_streams()) {
    if (s.device == mx::Device::cpu) {
      EXPECT_EQ(s, p.cpu_stream_);
      break;
    }
  }
  ModelFn fn = mx::compile(load_model(fx("sine")));
  const std::vector<int> style(12, -1);
  const auto neg = make_neg_inputs(style, kSilence8, 2, 12, 20, -1);
  const mx::array cond = make_cond_input(style, kSilence8, 12, 20, -1);
  std::vector<mx::array> state = p.initial_state_b1_;
  std::string error;
  std::vector<float> l(1920), r(1920);
  std::thread worker([&] {
    // An exception that left the thread function would end the whole process, so its text is kept
    // and compared after the join.
    try {
      // Puts the arrays this thread creates on the stream the imported function is bound to.
      mx::set_default_stream(p.cpu_stream_);
      for (int frame = 0; frame < 3; ++frame) {
        StepResult res = run_step(fn, cond, params_of(p, false, false), neg, state);
        read_audio_output(res.audio, l.data(), r.data());
        mx::eval(res.new_state);
        state = res.new_state;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  worker.join();
  EXPECT_EQ(error, "");
  // The buffers hold the last of three frames, which starts at sample 3840. They are read only
  // after the join.
  expect_sine(l, r, 0.3f, 220.0 + 6.0 + 344.0, 1920L * 2, 1e-3);
}

TEST_F(StandInModelTest, ForcedSilenceMutesButStateAdvances) {
  TamborilProcessor& p = shared_processor();
  ModelFn fn = load_model(fx("sine"));
  const std::vector<int> style(12, -1);
  const auto neg = make_neg_inputs(style, kSilence8, 2, 12, 20, -1);
  const mx::array cond = make_cond_input(style, kSilence8, 12, 20, -1);
  std::vector<mx::array> state = p.initial_state_b1_;
  std::vector<float> l(1920), r(1920);
  StepResult forced = run_step(fn, cond, params_of(p, false, true), neg, state);
  read_audio_output(forced.audio, l.data(), r.data());
  for (int t = 0; t < 1920; ++t) ASSERT_EQ(l[t], 0.0f);
  // Continues from the forced frame's state. The sine must start at sample 1920, not 0, so muting
  // cannot have skipped or reset the counter.
  StepResult next = run_step(fn, cond, params_of(p, false, false), neg, forced.new_state);
  read_audio_output(next.audio, l.data(), r.data());
  expect_sine(l, r, 0.3f, 220.0 + 6.0 + 344.0, 1920, 1e-3);
}

// The decoder stand-in of a chosen size runs through the model step with
// the real calling convention: the conditional row and both negative rows
// run through the network, each with an attention cache of its own in every
// block, into which each frame writes its slot; the guidance scales steer
// the tokens; its counter advances, and forced tokens come back as they
// went in.
TEST_F(StandInModelTest, DecoderOfAnySizeRunsEveryGuidanceRowThroughTheModelStep) {
  TempDir dir;
  // The three numbers are the width, the number of blocks and the cache slots, as the folder name
  // and the cache shapes below show.
  const testing::ProcessResult made = testing::run_process({TAMBORIL_MAKE_FIXTURES, dir.path(), "--decoder", "32,2,8"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // For width 32 and two blocks this is 24,576 + 581,632 = 606,208 parameters.
  EXPECT_NE(made.out.find("parameters=" + std::to_string(12 * 2 * 32 * 32 + 32 * (2048 + 12 * 1024 + 2 * 1920))),
            std::string::npos)
      << made.out;
  TamborilProcessor& p = shared_processor();
  ModelFn fn = load_model(dir / "decoder_32x2");
  ASSERT_EQ(p.signature_num_negative_inputs_, 2);
  ASSERT_EQ(p.initial_state_b1_.size(), 5u);  // keys and values of two blocks, then the counter
  // The first dimension is the guidance row: one conditional and two negative. Then come eight
  // slots of width 32.
  for (int cache = 0; cache < 4; ++cache) EXPECT_EQ(p.initial_state_b1_[cache].shape(), (mx::Shape{3, 8, 32}));
  const std::vector<int> style = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};
  const mx::array cond = make_cond_input(style, kSilence8, 12, 20, -1);
  const auto neg = make_neg_inputs(style, kSilence8, 2, 12, 20, -1);
  std::vector<mx::array> state = p.initial_state_b1_;
  std::vector<float> l(1920), r(1920);
  for (int frame = 1; frame <= 3; ++frame) {
    // Only the middle frame is forced, so the frames after it also show that forcing did not
    // disturb the caches or the counter.
    const bool force = frame == 2;
    StepResult out = run_step(fn, cond, params_of(p, false, force), neg, state);
    read_audio_output(out.audio, l.data(), r.data());
    // Unlike the sine model, this one has to give some sound on the forced frame too.
    EXPECT_GT(*std::max_element(l.begin(), l.end()), 0.0f);
    // Cast first, because data<int32_t>() reads the raw buffer and needs the element type to
    // match.
    const mx::array tokens = mx::astype(out.tokens, mx::int32);
    mx::eval(tokens);
    const auto forced = forced_token_values(true);
    for (int i = 0; i < 12; ++i) {
      const int32_t t = tokens.data<int32_t>()[i];
      if (force) {
        EXPECT_EQ(t, forced[static_cast<size_t>(i)]) << "level " << i;
      } else {
        EXPECT_TRUE(t >= 0 && t < 1024) << t;
      }
    }
    state = out.new_state;
    // Evaluated here so that the slices below, and the data pointers taken after the loop, refer
    // to finished buffers.
    mx::eval(state);
    // The frames each row's caches have seen fill their first slots; later
    // slots are still zero. The rows differ: each holds what its own
    // conditioning gave.
    for (int cache : {0, 3}) {  // the first block's keys, the second block's values
      for (int row = 0; row < 3; ++row) {
        for (int slot = 0; slot < 8; ++slot) {
          const float magnitude =
              mx::max(mx::abs(mx::slice(state[cache], {row, slot, 0}, {row + 1, slot + 1, 32}))).item<float>();
          // After frame 2, slots 0 and 1 must hold something and slots 2 to 7 must still be zero,
          // in each row. This catches a write to the wrong slot as well as a missing one.
          EXPECT_EQ(magnitude > 0.0f, slot < frame) << "frame " << frame << " cache " << cache << " row " << row;
        }
      }
      // Picks the slot the current frame has just written for one row. Comparing older slots would
      // not show whether this frame kept the rows apart.
      const auto newest = [&](int row) { return mx::slice(state[cache], {row, frame - 1, 0}, {row + 1, frame, 32}); };
      EXPECT_FALSE(mx::array_equal(newest(0), newest(1)).item<bool>());
      EXPECT_FALSE(mx::array_equal(newest(0), newest(2)).item<bool>());
    }
    EXPECT_EQ(state[4].item<float>(), static_cast<float>(frame));
  }

  // A step that takes the state over lets the caches be written in place:
  // the fourth frame lands in the same buffers, in its own slot.
  std::vector<const float*> buffers;
  // Only addresses are kept. Another array handle on the same buffer would count as a second owner
  // and prevent MLX from writing in place.
  for (int cache = 0; cache < 4; ++cache) buffers.push_back(state[cache].data<float>());
  // The move hands over the last references, since the loop's result has already gone out of
  // scope. Passing a copy would keep the old buffers in use and force new ones.
  StepResult in_place = run_step(fn, cond, params_of(p, false, false), neg, std::move(state));
  EXPECT_TRUE(state.empty());
  mx::eval(in_place.new_state);
  for (int cache = 0; cache < 4; ++cache) {
    EXPECT_EQ(in_place.new_state[cache].data<float>(), buffers[cache]) << "cache " << cache;
    // Slot 3 is the fourth frame's own. The maximum is taken over all three rows, so the check
    // needs a value in at least one of them.
    EXPECT_GT(mx::max(mx::abs(mx::slice(in_place.new_state[cache], {0, 3, 0}, {3, 4, 32}))).item<float>(), 0.0f);
  }
  EXPECT_EQ(in_place.new_state[4].item<float>(), 4.0f);

  // The guidance scales reach the tokens: without them the tokens are the
  // conditional row's own; strong scales move the guided arg-max.
  auto tokens_with_scales = [&](float scale) {
    StepParams sp = params_of(p, false, false);
    sp.style_scale = scale;
    sp.audio_scale = scale;
    // Both calls start from the same initial state, passed as a copy, so the scales are the only
    // difference between them.
    mx::array t = mx::astype(run_step(fn, cond, sp, neg, p.initial_state_b1_).tokens, mx::int32);
    mx::eval(t);
    return std::vector<int32_t>(t.data<int32_t>(), t.data<int32_t>() + 12);
  };
  EXPECT_NE(tokens_with_scales(0.0f), tokens_with_scales(20.0f));

  // A size that does not parse must end the tool with exit code 2.
  const testing::ProcessResult bad = testing::run_process({TAMBORIL_MAKE_FIXTURES, dir.path(), "--decoder", "32,x"});
  EXPECT_EQ(bad.exit_code, 2);
}

TEST_F(StandInModelTest, SwitchingBatchKeepsThePhase) {
  TamborilProcessor& p = shared_processor();
  ModelFn fn = mx::compile(load_model(fx("guided_b1b2")));
  // Lists the state arrays that have a batch dimension. Only these are widened or narrowed on a
  // switch, and here it is the single counter.
  ASSERT_EQ(p.logit_guidance_batch_state_indices_, std::vector<int>{0});
  const std::vector<int> style(12, -1);
  const auto neg = make_neg_inputs(style, kSilence8, 2, 12, 20, -1);
  const mx::array c1 = make_cond_input(style, kSilence8, 12, 20, -1);
  const mx::array c2 = make_guided_cond_input(style, style, kSilence8, 12, 20, -1, false);
  const double f = 220.0 + 6.0 + 344.0;
  std::vector<mx::array> state = p.initial_state_b1_;
  std::vector<float> l(1920), r(1920);
  // batch 1, batch 1, batch 2, batch 2, batch 1.
  const bool modes[] = {false, false, true, true, false};
  bool current = false;
  for (int frame = 0; frame < 5; ++frame) {
    if (modes[frame] != current) {
      if (modes[frame]) {
        // Going to batch 2 repeats the row, so both rows continue from the same sample.
        state = expand_state_to_b2(state, p.logit_guidance_batch_state_indices_);
      } else {
        // Going back keeps row 0 and drops the second row. Starting from a fresh state instead
        // would restart the sine.
        for (int i : p.logit_guidance_batch_state_indices_) state[i] = mx::slice(state[i], {0, 0}, {1, 1});
      }
      current = modes[frame];
    }
    StepResult res = run_step(fn, current ? c2 : c1, params_of(p, current, false), neg, state);
    read_audio_output(res.audio, l.data(), r.data());
    // The expected counter ignores the switches: the first batch 2 frame starts at 3840, and the
    // return to batch 1 at 7680.
    expect_sine(l, r, 0.3f, f, 1920L * frame, 1e-3);
    mx::eval(res.new_state);
    state = res.new_state;
  }
}

TEST_F(StandInModelTest, TracedShapesThatDisagreeWithTheMetadataDoNotRun) {
  TamborilProcessor& p = shared_processor();
  ModelFn fn = load_model(fx("shape_mismatch"));
  // The metadata asks for 21 tokens, so the inputs below are built to that size and match none of
  // the traced shapes.
  EXPECT_EQ(p.cond_token_size_, 21);
  const std::vector<int> style(12, -1);
  const auto neg = make_neg_inputs(style, kSilence8, 2, 12, 21, -1);
  // The message is checked as well as the throw, so a failure for some other reason does not pass
  // as the shape mismatch.
  try {
    run_step(fn, make_cond_input(style, kSilence8, 12, 21, -1), params_of(p, false, false), neg, p.initial_state_b1_);
    ADD_FAILURE() << "expected an exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("No imported function found"), std::string::npos) << e.what();
  }
}

TEST_F(StandInModelTest, EncoderTurnsLoudnessIntoTokens) {
  std::vector<float> frame(1920 * 2, 0.0f);
  // Samples are interleaved: frame t has its left value at 2t and its right value at 2t + 1.
  frame[2 * 10] = 0.25f;      // left peak
  frame[2 * 20 + 1] = -1.5f;  // right peak, clamped
  const mx::array in = mx::array(frame.data(), {1, 1920, 2});

  ModelFn streaming = mx::compile(import_fn(fx("enc/enc.mlxfn")));
  auto state = load_state_arrays(state_path_for(fx("enc/enc.mlxfn")), nullptr);
  ASSERT_EQ(state.size(), 1u);
  for (int k = 0; k < 2; ++k) {
    std::vector<mx::array> args{in};
    // The state arrays follow the audio in the argument list, and the new state comes back after
    // the tokens in the same way.
    args.insert(args.end(), state.begin(), state.end());
    auto out = streaming(args);
    ASSERT_EQ(out.size(), 2u);
    // A peak of 0.25 gives 0.25 * 1024 = 256. A peak of 1.5 would give 1536 and is held at 1023;
    // its sign does not matter.
    EXPECT_EQ(read_tokens(out[0], 3), (std::vector<int>{256, 1023, 1023}));
    // The counter reads 1 and then 2, which shows that the second call used the state returned by
    // the first.
    EXPECT_EQ(out[1].item<float>(), static_cast<float>(k + 1));
    state = {out[1]};
  }
  // Broken encoder files fail where the processor would report them.
  EXPECT_ANY_THROW(import_fn(fx("badenc/enc.mlxfn")));
  // This one imports without error and fails only when its state file is loaded, so a successful
  // import alone does not prove an encoder usable.
  EXPECT_NO_THROW(import_fn(fx("badenc_state/enc.mlxfn")));
  EXPECT_ANY_THROW(load_state_arrays(state_path_for(fx("badenc_state/enc.mlxfn")), nullptr));

  ModelFn plain = import_fn(fx("enc_nostate/enc.mlxfn"));
  auto out = plain({mx::zeros({1, 1920, 2})});
  // Without a state file the tokens are the only output, and silence maps to token 0 at all eight
  // levels.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read_tokens(out[0]), std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tamboril
