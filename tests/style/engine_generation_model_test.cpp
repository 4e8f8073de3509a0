// The generation model: loading with its state file and signature, the input
// vector, seed rotation, and the current / checkpoint / factory states with
// their files. The echo stand-in reports every input it received.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "style/generation_test_support.h"
#include "support/captured_output.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::Captured;
using tamboril::testing::contains;
using tamboril::testing::flat_tokens;
using tamboril::testing::Frame;
using tamboril::testing::generate;
using tamboril::testing::GenerationFixtures;
namespace fs = std::filesystem;
namespace mx = mlx::core;

// The vector must hold at least n values; there is no bounds check.
std::vector<int> head(const std::vector<int>& v, size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The generated models are built once for the suite. Tests that save or copy files do so in a
// TempDir of their own, so the shared folder stays as generated.
class GenerationModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new GenerationFixtures(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static const GenerationFixtures& fx() { return *fixtures_; }

  // A new engine with the named echo model loaded (output swallowed).
  static std::unique_ptr<MLXEngine> loaded(const std::string& name) {
    auto engine = std::make_unique<MLXEngine>();
    Captured out, err(true);
    EXPECT_TRUE(engine->load_model(fx().model(name).c_str())) << err.take();
    return engine;
  }

  static GenerationFixtures* fixtures_;
};

GenerationFixtures* GenerationModel::fixtures_ = nullptr;

// A lower-case ".mlxfn" ending is cut off before "_state.safetensors" is appended; any other name
// is kept whole. So a.mlxfn reads a_state.safetensors, while b.MLXFN reads
// b.MLXFN_state.safetensors.
TEST_F(GenerationModel, StateFileFollowsTheModelPathEndingCaseSensitively) {
  tamboril::testing::TempDir dir;
  struct Case {
    std::string model;
    std::string state;  // where the state file is put
    std::string read;   // the state path the engine names
    bool loads;
  };
  // In the cases e and f the state file is put where the opposite rule would look, so the load
  // must fail. This shows that no second name is tried.
  const std::vector<Case> cases = {
      {"a.mlxfn", "a_state.safetensors", "a_state.safetensors", true},
      {"b.MLXFN", "b.MLXFN_state.safetensors", "b.MLXFN_state.safetensors", true},
      {"c.bin", "c.bin_state.safetensors", "c.bin_state.safetensors", true},
      {"d", "d_state.safetensors", "d_state.safetensors", true},
      {"e.mlxfn", "e.mlxfn_state.safetensors", "e_state.safetensors", false},
      {"f.MLXFN", "f_state.safetensors", "f.MLXFN_state.safetensors", false},
      {"g.mlxfn.bak", "g.mlxfn.bak_state.safetensors", "g.mlxfn.bak_state.safetensors", true},
  };
  for (const Case& c : cases) {
    fs::copy_file(fx().model("echo"), dir / c.model);
    fs::copy_file(fx().file("echo/model_state.safetensors"), dir / c.state);
    MLXEngine engine;
    Captured out, err(true);
    EXPECT_EQ(engine.load_model((dir / c.model).c_str()), c.loads) << c.model;
    const std::string printed = out.take();
    err.take();
    EXPECT_TRUE(contains(printed, "[MLXEngine] Loading mlxfn from: " + (dir / c.model) + "\n"));
    // The path is printed before the file is read, so it can be checked for failed loads too.
    EXPECT_TRUE(contains(printed, "[MLXEngine] Loading state from: " + (dir / c.read) + "\n")) << c.model << "\n"
                                                                                               << printed;
    EXPECT_EQ(engine.is_loaded(), c.loads) << c.model;
  }
}

TEST_F(GenerationModel, NegativesKeySetsTheInputVector) {
  struct Case {
    std::string model;
    int negatives;
  };
  // Three state arrays each: counter, key, previous_frame.
  for (const Case& c : std::vector<Case>{{"echo", 2}, {"echo_no_negatives_key", 2}, {"echo_n1", 1}, {"echo_n0", 0}}) {
    MLXEngine engine;
    Captured out, err(true);
    ASSERT_TRUE(engine.load_model(fx().model(c.model).c_str())) << c.model;
    const std::string printed = out.take();
    err.take();
    EXPECT_TRUE(contains(printed, "[MLXEngine] CFG negative inputs: " + std::to_string(c.negatives) + "\n"));
    EXPECT_TRUE(contains(printed, "[MLXEngine] Successfully loaded model and pre-allocated persistent args.\n"));
    auto& impl = MLXEngine::Impl::of(engine);
    EXPECT_EQ(impl.cfg_negative_inputs_, c.negatives);
    // Seven inputs do not depend on the negatives: the condition, five tuning values and the
    // forced-token row. With the negatives and three state arrays that makes 12 for "echo" and 10
    // for "echo_n0". A model without the key is treated as having two negatives.
    EXPECT_EQ(impl.persistent_args_.size(), static_cast<size_t>(7 + c.negatives + 3)) << c.model;
    // As built: zero condition and negatives, zero tuning values, a free row, the checkpoint.
    for (int i = 0; i < 6 + c.negatives; ++i) {
      // The scalar is broadcast, so one comparison covers an input of whatever shape.
      EXPECT_EQ(mx::all(mx::equal(impl.persistent_args_[i], mx::array(0))).item<bool>(), true) << i;
    }
    // The forced row follows the condition, the negatives and the tuning values, so its index
    // moves with the number of negatives: 8 with two, 6 with none.
    const mx::array& forced = impl.persistent_args_[6 + c.negatives];
    EXPECT_EQ(forced.shape(), (mx::Shape{1, 12}));
    EXPECT_EQ(mx::all(mx::equal(forced, mx::array(-1))).item<bool>(), true);
    EXPECT_EQ(impl.persistent_args_.back().shape(), (mx::Shape{1, 1, 1, 12}));
    // Both are positions within the state arrays, not within the argument vector: the key is state
    // 1 and previous_frame is state 2.
    EXPECT_EQ(impl.previous_frame_slot_, 2);
    EXPECT_EQ(impl.seed_state_index_, 1);

    Frame f = generate(engine);
    ASSERT_TRUE(f.ok);
    const auto echo = f.echo();
    EXPECT_TRUE(echo.right_is_negated);
    // Negatives the model does not take are not there for it to echo.
    EXPECT_EQ(echo.negative1[0], c.negatives >= 1 ? 6 : -1);
    EXPECT_EQ(echo.negative2[0], c.negatives >= 2 ? 325 + 7 : -1);
  }
}

TEST_F(GenerationModel, StateIndicesStopAtTheFirstGap) {
  auto engine = loaded("echo_gap");
  auto& impl = MLXEngine::Impl::of(*engine);
  // The arrays before the gap are loaded and whatever follows is ignored. The previous frame is
  // therefore not found and its slot is -1, which must not keep frames from being generated.
  EXPECT_EQ(impl.checkpoint_state_.size(), 2u);
  EXPECT_EQ(impl.previous_frame_slot_, -1);
  EXPECT_TRUE(generate(*engine).ok);
}

TEST_F(GenerationModel, LoadFailuresLeaveTheEngineUnloaded) {
  tamboril::testing::TempDir dir;
  // A model without its state file. The junk file below is the reverse: a valid state next to
  // something that is not a model, so each failure has a single cause.
  fs::copy_file(fx().model("echo"), dir / "nostate.mlxfn");
  {
    std::ofstream junk(dir / "junk.mlxfn");
    junk << "not an exported function";
  }
  fs::copy_file(fx().file("echo/model_state.safetensors"), dir / "junk_state.safetensors");
  struct Case {
    std::string path;
    std::string message;
  };
  // Where the text ends in "Failed to load model: " the rest comes from a library and is left
  // open. The last two cases show that the outputs are checked during the load: 3840 values are
  // two channels of 1920 samples.
  const std::vector<Case> cases = {
      {fx().model("echo_no_state_arrays"), "[MLXEngine] Failed to load any state arrays\n"},
      {fx().model("echo_bad_negatives_key"), "[MLXEngine] Failed to load model: stoi\n"},
      {fx().model("echo_negative_negatives_key"),
       "[MLXEngine] Failed to load model: signature_num_negative_inputs must not be negative, got -1\n"},
      {dir / "nostate.mlxfn", "[MLXEngine] Failed to load model: "},
      {dir / "junk.mlxfn", "[MLXEngine] Failed to load model: "},
      {dir / "missing.mlxfn", "[MLXEngine] Failed to load model: "},
      {fx().model("echo_short_audio"),
       "[MLXEngine] Failed to load model: the model function's audio output has 2000 values; expected 3840\n"},
      {fx().model("echo_missing_output"),
       "[MLXEngine] Failed to load model: the model function returned 3 outputs; expected 4 (audio and 3 state "
       "arrays)\n"},
  };
  for (const Case& c : cases) {
    auto engine = loaded("echo");  // a failed load also drops what was loaded before
    Captured out, err(true);
    EXPECT_FALSE(engine->load_model(c.path.c_str())) << c.path;
    out.take();
    const std::string errors = err.take();
    EXPECT_TRUE(contains(errors, c.message)) << c.path << "\n" << errors;
    EXPECT_FALSE(engine->is_loaded());
    EXPECT_FALSE(generate(*engine).ok);
    auto& impl = MLXEngine::Impl::of(*engine);
    // No partial state may remain: with state and arguments emptied and the ready flag cleared, a
    // frame cannot run on what the earlier model left behind.
    EXPECT_TRUE(impl.current_state_.empty());
    EXPECT_TRUE(impl.persistent_args_.empty());
    EXPECT_FALSE(impl.args_ready_);
  }
}

TEST_F(GenerationModel, KeyArraysFoundByShape) {
  {
    MLXEngine engine;
    Captured out, err(true);
    ASSERT_TRUE(engine.load_model(fx().model("echo").c_str()));
    EXPECT_TRUE(contains(out.take(), "[MLXEngine] Seed tensor index identified dynamically: 1\n"));
    EXPECT_EQ(err.take().find("RNG key"), std::string::npos);
    EXPECT_EQ(engine.get_logs(), std::vector<std::string>{"[MLXEngine] Seed tensor index identified dynamically: 1"});
  }
  for (const auto& [name, count] : std::vector<std::pair<std::string, int>>{{"echo_two_keys", 2}, {"echo_no_key", 0}}) {
    MLXEngine engine;
    // Set before the load, because load_model performs a reset that tries to apply the rotation.
    // That is how the second message comes about without a call to reset_state.
    engine.set_seed_rotation(5);
    Captured out, err(true);
    ASSERT_TRUE(engine.load_model(fx().model(name).c_str())) << name;
    out.take();
    const std::string warning =
        "[MLXEngine] WARNING: Expected exactly one uint32 array of shape [..., 2] in model state (RNG key), but "
        "found " +
        std::to_string(count) + ". Seed rotation will be disabled.";
    const std::string error =
        "[MLXEngine] ERROR: Seed rotation requested mx.random.key(5), but no unique RNG key tensor was identified "
        "in the model state. Rotation was not applied.";
    const std::string errors = err.take();
    EXPECT_TRUE(contains(errors, warning + "\n")) << errors;
    EXPECT_TRUE(contains(errors, error + "\n")) << errors;  // the reset inside the load
    // The order matters: first the search for the key reports its count, then the reset reports
    // that the rotation was not applied.
    EXPECT_EQ(engine.get_logs(), (std::vector<std::string>{warning, error}));
    EXPECT_EQ(MLXEngine::Impl::of(engine).seed_state_index_, -1);
    // The key arrays stay as stored: (0, 7 + j + 10 a).
    Frame f = generate(engine);
    ASSERT_TRUE(f.ok);
    if (count == 2) {
      // Two key arrays of three rows each, one after the other: (0, 7), (0, 8), (0, 9), and then
      // (0, 17) as the first row of the second.
      EXPECT_EQ(head(f.echo().keys, 8), (std::vector<int>{0, 7, 0, 8, 0, 9, 0, 17}));
    }
  }
}

// A rotation r other than zero replaces row j of the key by (0, 42 + r + j): 5 gives 47, 48, 49,
// and -42 gives 0, 1, 2. Zero leaves the stored key of 7, 8, 9.
TEST_F(GenerationModel, SeedRotationRebuildsTheKeyFromSeedsAbove42) {
  auto engine = loaded("echo");
  tamboril::testing::TempDir dir;
  struct Case {
    int rotation;
    std::vector<int> keys;
  };
  for (const Case& c : std::vector<Case>{{5, {0, 47, 0, 48, 0, 49}},
                                         {0, {0, 7, 0, 8, 0, 9}},
                                         {-42, {0, 0, 0, 1, 0, 2}},
                                         {1, {0, 43, 0, 44, 0, 45}}}) {
    // Setting the rotation alone does not touch the key; the reset below applies it. The same
    // engine runs through all cases, so 0 after 5 shows that the reset starts from the
    // checkpoint's key and not from the one rotated before.
    engine->set_seed_rotation(c.rotation);
    Captured out;
    engine->reset_state();
    const std::string printed = out.take();
    EXPECT_EQ(contains(printed, "[MLXEngine] Applied seed rotation offset: " + std::to_string(c.rotation) + "\n"),
              c.rotation != 0);
    Frame f = generate(*engine);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(head(f.echo().keys, 6), c.keys) << c.rotation;
    EXPECT_EQ(f.echo().counter, 0.0f);  // the reset went back to the checkpoint
  }
  // The key as the state file holds it after a rotation of 5.
  engine->set_seed_rotation(5);
  {
    Captured out;
    engine->reset_state();
  }
  const std::string path = dir / "rotated.safetensors";
  ASSERT_TRUE(engine->save_state(path.c_str()));
  auto [arrays, meta] = mx::load_safetensors(path);
  const mx::array key = arrays.at("state_1");
  EXPECT_EQ(key.dtype(), mx::uint32);
  // The saved file holds the current state, so the rotated key is in it, still with its three rows
  // of two.
  EXPECT_TRUE(mx::array_equal(key, mx::array({0u, 47u, 0u, 48u, 0u, 49u}, {3, 2})).item<bool>());
  EXPECT_TRUE(meta.empty());
}

TEST_F(GenerationModel, SavedStateRoundTripsAndLoadsIntoTheCheckpointOnly) {
  auto engine = loaded("echo");
  tamboril::testing::TempDir dir;
  // Three frames bring the counter to 3, which the saved file then holds.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(generate(*engine).ok);
  const std::string saved = dir / "three.state";  // written to exactly this path
  ASSERT_TRUE(engine->save_state(saved.c_str()));
  ASSERT_TRUE(fs::exists(saved));
  // Moves the running state on to 5, so that it can be told apart from the saved one.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(generate(*engine).ok);

  ASSERT_TRUE(engine->load_state(saved.c_str()));
  // Nothing changes until the checkpoint is restored...
  EXPECT_EQ(generate(*engine).echo().counter, 5.0f);
  engine->reset_state();
  // ...then the saved state is back, with the tokens of the frame before it.
  Frame f = generate(*engine);
  EXPECT_EQ(f.echo().counter, 3.0f);
  // The last frame before the save was frame 2, whose tokens are 2 + k, hence 2 to 13.
  EXPECT_EQ(head(f.echo().previous, 12), flat_tokens({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  // A second reset gives 3 again: running a frame after the first reset did not alter the
  // checkpoint.
  engine->reset_state();
  EXPECT_EQ(generate(*engine).echo().counter, 3.0f);

  // The factory state is still the one from the file.
  engine->reset_to_factory();
  EXPECT_EQ(generate(*engine).echo().counter, 0.0f);
}

TEST_F(GenerationModel, LoadStateRefusesFilesThatDoNotFitTheModel) {
  tamboril::testing::TempDir dir;
  const std::string four = dir / "four.safetensors";
  const std::string rows3 = dir / "rows3.safetensors";
  {
    // Files that do not fit are made by saving the state of other models: one has an extra key
    // array, the other three rows in previous_frame.
    auto other = loaded("echo_two_keys");
    ASSERT_TRUE(other->save_state(four.c_str()));
    auto b3 = loaded("echo_b3");
    ASSERT_TRUE(b3->save_state(rows3.c_str()));
  }
  const std::string wrong_dtype = fx().file("states_wrong_dtype/states.safetensors");
  const std::string no_states = fx().file("echo_no_state_arrays/model_state.safetensors");
  const std::string missing = dir / "missing.safetensors";
  struct Case {
    std::string path;
    std::string message;
  };
  // One case for each kind of refusal: number of arrays, shape, type, no state arrays at all, and
  // an absent file.
  const std::vector<Case> cases = {
      {four, "[MLXEngine] State count mismatch in " + four + ": file has 4 arrays, model expects 3.\n"},
      {rows3,
       "[MLXEngine] State[2] shape mismatch in " + rows3 + ": file has [1, 3, 1, 12], model expects [1, 1, 1, 12].\n"},
      {wrong_dtype,
       "[MLXEngine] State[0] dtype mismatch in " + wrong_dtype + ": file has int32, model expects float32.\n"},
      {no_states, "[MLXEngine] Failed to load any state arrays from " + no_states + "\n"},
      {missing, "[MLXEngine] Failed to load state: "},
  };
  auto engine = loaded("echo");
  // Moves the counter away from 0, so that the 0 at the end must come from the checkpoint and not
  // from an engine that was never run.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(generate(*engine).ok);
  for (const Case& c : cases) {
    Captured err(true);
    EXPECT_FALSE(engine->load_state(c.path.c_str())) << c.path;
    const std::string errors = err.take();
    EXPECT_TRUE(contains(errors, c.message)) << errors;
  }
  // Nothing changed: the checkpoint is still the file's initial state.
  engine->reset_state();
  // One engine has gone through all five refusals; a file accepted even in part would show up here
  // as a different checkpoint.
  EXPECT_EQ(generate(*engine).echo().counter, 0.0f);
}

TEST_F(GenerationModel, UnloadedEngineSavesNothingAndExpectsNoState) {
  tamboril::testing::TempDir dir;
  MLXEngine engine;
  EXPECT_FALSE(engine.is_loaded());
  const std::string empty = dir / "empty.safetensors";
  // Saving without a model succeeds and writes a valid file with no arrays in it.
  ASSERT_TRUE(engine.save_state(empty.c_str()));
  EXPECT_TRUE(mx::load_safetensors(empty).first.empty());
  const std::string state = fx().file("echo/model_state.safetensors");
  Captured err(true);
  // An unloaded engine expects zero arrays, so even a good state file is turned down by the count
  // check.
  EXPECT_FALSE(engine.load_state(state.c_str()));
  engine.reset_state();  // nothing to reset
  engine.reset_to_factory();
  const std::string errors = err.take();
  EXPECT_TRUE(
      contains(errors, "[MLXEngine] State count mismatch in " + state + ": file has 3 arrays, model expects 0.\n"));
  EXPECT_TRUE(contains(errors, "[MLXEngine] reset_to_factory called before load_model; ignoring.\n"));
  float left[1920], right[1920];
  EXPECT_FALSE(engine.generate_frame(left, right, nullptr));

  auto loaded_engine = loaded("echo");
  Captured err2(true);
  // save_state does not create folders: a path whose parents are absent fails with a message.
  EXPECT_FALSE(loaded_engine->save_state((dir / "no/such/folder/s.safetensors").c_str()));
  EXPECT_TRUE(contains(err2.take(), "[MLXEngine] Failed to save state: "));
}

TEST_F(GenerationModel, ResetToFactoryDiscardsAPrefill) {
  auto engine = loaded("echo");
  const std::vector<int> codes = {
      1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  // frame 0
      20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,  // frame 1
  };
  {
    Captured out;
    // Two frames of 12 codes. The second becomes previous_frame, ready for the next frame, so a
    // prefill of two takes one model step and the counter reads 1.
    ASSERT_TRUE(engine->prefill_state_from_tokens(codes.data(), 2, nullptr, nullptr, nullptr, false));
  }
  // Runs twice to show that the prefill went into the checkpoint, from which a reset can restore
  // it repeatedly.
  for (int i = 0; i < 2; ++i) {
    engine->reset_state();  // back to the prefilled checkpoint
    Frame f = generate(*engine);
    EXPECT_EQ(f.echo().counter, 1.0f);  // one model step ran
    EXPECT_EQ(head(f.echo().previous, 12), flat_tokens({20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}));
  }
  engine->reset_to_factory();
  Frame f = generate(*engine);
  EXPECT_EQ(f.echo().counter, 0.0f);
  EXPECT_EQ(head(f.echo().previous, 12), flat_tokens({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // The factory reset has replaced the checkpoint as well; otherwise this reset would bring the
  // prefilled state back, with a counter of 1.
  engine->reset_state();
  EXPECT_EQ(generate(*engine).echo().counter, 0.0f);
}

// First the defaults, then values outside a sensible range. Nothing is clamped: a negative
// temperature and a top_k of 0 arrive as set, the integer top_k as a float.
TEST_F(GenerationModel, TuningValuesReachTheModelUnchanged) {
  auto engine = loaded("echo");
  Frame f = generate(*engine);
  EXPECT_EQ(f.echo().temperature, 1.0f);
  EXPECT_EQ(f.echo().top_k, 100.0f);
  EXPECT_EQ(f.echo().cfg_style, 3.0f);
  EXPECT_EQ(f.echo().cfg_notes, 5.0f);
  EXPECT_EQ(f.echo().cfg_drums, 1.0f);
  engine->set_temperature(-1.0f);
  engine->set_top_k(0);
  // This value and the two after it are exact in a float, so they can be compared without a
  // tolerance.
  engine->set_cfg_tonalis(0.25f);
  engine->set_cfg_notes(-7.5f);
  engine->set_cfg_drums(1e6f);
  EXPECT_EQ(engine->get_temperature(), -1.0f);
  EXPECT_EQ(engine->get_top_k(), 0);
  EXPECT_EQ(engine->get_cfg_tonalis(), 0.25f);
  EXPECT_EQ(engine->get_cfg_notes(), -7.5f);
  EXPECT_EQ(engine->get_cfg_drums(), 1e6f);
  f = generate(*engine);
  EXPECT_EQ(f.echo().temperature, -1.0f);
  EXPECT_EQ(f.echo().top_k, 0.0f);
  EXPECT_EQ(f.echo().cfg_style, 0.25f);
  EXPECT_EQ(f.echo().cfg_notes, -7.5f);
  EXPECT_EQ(f.echo().cfg_drums, 1e6f);
  // These settings are stored as given too, even a negative width and an onset mode other than 0
  // or 1.
  engine->set_unmask_width(-3);
  engine->set_onset_mode(9);
  engine->set_drumless(true);
  EXPECT_EQ(engine->get_unmask_width(), -3);
  EXPECT_EQ(engine->get_onset_mode(), 9);
  EXPECT_TRUE(engine->get_drumless());
}

// reset_state derives the statuses anew from the prompt slots: 0 when none is in use, 2 when one
// is ready.
TEST_F(GenerationModel, ResetStateRefreshesThePromptStatusView) {
  auto engine = loaded("echo");
  engine->set_tonalis_tokens_masked();  // done statuses, no slot in use
  EXPECT_EQ(engine->get_text_encoder_status(), 2);
  engine->reset_state();
  EXPECT_EQ(engine->get_text_encoder_status(), 0);
  EXPECT_EQ(engine->get_quantizer_status(), 0);
  std::vector<float> embedding(768, 0.5f);
  // An embedding supplied directly fills slot 3 with nothing left to compute, so the statuses stay
  // at 2 through the reset.
  engine->set_audio_embedding(3, embedding.data());
  engine->reset_state();
  EXPECT_EQ(engine->get_text_encoder_status(), 2);
  EXPECT_EQ(engine->get_quantizer_status(), 2);
  // Without a model nothing is reset.
  MLXEngine fresh;
  fresh.set_tonalis_tokens_masked();
  fresh.reset_state();
  // Still 2, because reset_state does nothing without a model; the loaded engine above went to 0
  // after the same calls.
  EXPECT_EQ(fresh.get_text_encoder_status(), 2);
}

}  // namespace
