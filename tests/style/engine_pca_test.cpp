// PCA style offsets: the PCA file (components, skipped keys, named centroids),
// component data given directly, and re-blending the prompt slots with
// offsets, on the generated quantiser.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "style/generation_test_support.h"
#include "style/prompt_test_support.h"
#include "style/style_resources.h"
#include "support/captured_output.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::Captured;
using tamboril::testing::contains;
using tamboril::testing::GenerationFixtures;
using tamboril::testing::kStyleSubDir;
using tamboril::testing::StyleResources;
using tamboril::testing::wait_for_idle_worker;
using Embedding = std::array<float, 768>;

// The index is not checked, so `at` must lie in 0..767. The basic PCA file holds unit(0) and
// unit(1) as its components, so an offset along one of them changes a single element of a blend.
Embedding unit(int at) {
  Embedding e{};
  e[static_cast<size_t>(at)] = 1.0f;
  return e;
}

// The sum of squares is near 384, far from unit length, so the blend tests pass this through
// put_slot and calculate with what the engine holds. Different phases give different directions.
Embedding wave(float phase) {
  Embedding e{};
  for (size_t k = 0; k < e.size(); ++k) e[k] = std::sin(0.021f * static_cast<float>(k) + phase);
  return e;
}

// The Jazz centroid of the PCA fixture, at unit length.
Embedding jazz() {
  Embedding e{};
  double s = 0;
  for (size_t k = 0; k < e.size(); ++k) {
    e[k] = std::cos(0.05f * static_cast<float>(k)) * 3.0f;
    s += static_cast<double>(e[k]) * e[k];
  }
  // The factor 3.0 cancels out here: the squares sum to roughly 9 * 384 = 3456, so each value is
  // divided by about 59. The sum is kept in double to limit rounding over 768 terms.
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (float& v : e) v *= inv;
  return e;
}

// The generated files and style assets are built once for the suite and only read through these
// pointers, while each test creates its own engine, so components, slots and offsets do not carry
// over between tests. Where the public getters do not show enough, the tests read the engine's
// fields through MLXEngine::Impl.
class Pca : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new GenerationFixtures();
    resources_ = new StyleResources();
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete resources_;
    fixtures_ = nullptr;
    resources_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing resource is
  // reported here and not as wrong tokens later.
  void SetUp() override { ASSERT_TRUE(resources_->spm_ok); }

  static std::unique_ptr<MLXEngine> engine_with_assets() {
    return tamboril::testing::load_prompt_engine(resources_->root.path(), kStyleSubDir, false);
  }
  static std::string pca(const std::string& name) { return fixtures_->file("pca/" + name + ".safetensors"); }

  // Expected tokens come from the same engine's quantiser, so the tests compare blends without
  // hard-coding codes. EXPECT is used because ASSERT cannot return from a function with a result.
  static std::vector<int> quantized(MLXEngine& engine, const Embedding& e) {
    std::vector<int> tokens;
    EXPECT_TRUE(engine.quantize_tonalis_embedding(e.data(), tokens));
    return tokens;
  }

  // Slot `slot` holds `e` at unit length; returns what the slot holds.
  static Embedding put_slot(MLXEngine& engine, int slot, const Embedding& e) {
    engine.set_audio_embedding(slot, e.data());
    // Reading the slot back gives the engine's own normalised floats; blends calculated from the
    // raw input would differ.
    Embedding held{};
    EXPECT_TRUE(engine.get_audio_embedding(slot, held.data()));
    return held;
  }

  static GenerationFixtures* fixtures_;
  static StyleResources* resources_;
};

GenerationFixtures* Pca::fixtures_ = nullptr;
StyleResources* Pca::resources_ = nullptr;

TEST_F(Pca, FileGivesComponentsUpToTheFirstGapAndNamedCentroids) {
  MLXEngine engine;
  Captured out, err(true);
  ASSERT_TRUE(engine.load_pca_file(pca("basic").c_str()));
  // The whole text is compared, which also fixes the order: centroids are announced before the
  // component count.
  EXPECT_EQ(out.take(),
            "[Quillon] Loaded custom named centroid: jazz\n"
            "[Quillon] Loaded custom named centroid: silence\n"
            "[Quillon] Loaded PCA corpus mean and 2 components\n");
  // A centroid of the wrong size is skipped with a message while the load still succeeds, hence
  // two centroids below, not three.
  EXPECT_EQ(err.take(), "[Quillon] Custom centroid 'lofi' has wrong size: 512 (expected 768)\n");
  EXPECT_TRUE(engine.is_pca_loaded());
  EXPECT_EQ(engine.pca_component_count(), 2);
  EXPECT_EQ(engine.pca_centroid_count(), 2);

  auto& impl = MLXEngine::Impl::of(engine);
  ASSERT_EQ(impl.pca_components_.size(), 2u);
  const Embedding u0 = unit(0), u1 = unit(1);
  EXPECT_EQ(impl.pca_components_[0], std::vector<float>(u0.begin(), u0.end()));
  EXPECT_EQ(impl.pca_components_[1], std::vector<float>(u1.begin(), u1.end()));  // first 768 of 800
  const Embedding j = jazz();
  const std::vector<float>& stored = impl.pca_centroids_.at("jazz");
  // The tolerance allows for rounding differences between the stored centroid and the one
  // normalised in jazz().
  for (size_t k = 0; k < 768; ++k) EXPECT_NEAR(stored[k], j[k], 1e-6f) << k;
  EXPECT_EQ(impl.pca_centroids_.at("silence"), std::vector<float>(768, 0.0f));  // zeros stay zeros
  EXPECT_FALSE(impl.pca_centroids_.count("lofi"));
}

TEST_F(Pca, RefusedFilesChangeNothing) {
  MLXEngine engine;
  {
    // Loading a good file first gives the refused loads something to damage: two components and
    // two centroids must survive each case.
    Captured out, err(true);
    ASSERT_TRUE(engine.load_pca_file(pca("basic").c_str()));
  }
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {pca("no_component_0"), "[Quillon] PCA file missing required 'component_0' key (need at least one component)\n"},
      {pca("short_component"), "[Quillon] PCA component 'component_1' has 700 values (expected at least 768)\n"},
      {pca("missing"), "[Quillon] Failed to load PCA file: "},
  };
  for (const Case& c : cases) {
    Captured out, err(true);
    EXPECT_FALSE(engine.load_pca_file(c.path.c_str())) << c.path;
    EXPECT_EQ(out.take(), "");
    // The message is searched for, not compared whole, because the text after "Failed to load PCA
    // file: " is left open by the case.
    EXPECT_TRUE(contains(err.take(), c.message)) << c.path;
    EXPECT_EQ(engine.pca_component_count(), 2);
    EXPECT_EQ(engine.pca_centroid_count(), 2);
    EXPECT_TRUE(engine.is_pca_loaded());
  }
  // On an engine that had nothing loaded, a refused file must not set the loaded flag either.
  MLXEngine fresh;
  Captured err(true);
  EXPECT_FALSE(fresh.load_pca_file(pca("no_component_0").c_str()));
  EXPECT_FALSE(fresh.is_pca_loaded());
}

TEST_F(Pca, ComponentsGivenDirectly) {
  MLXEngine engine;
  std::vector<float> eight(8 * 768);
  // Integer division fills row r with the value r: indices 3840 to 4607 give 5, so component 5 is
  // all 5.0f.
  for (size_t i = 0; i < eight.size(); ++i) eight[i] = static_cast<float>(i / 768);
  {
    Captured out;
    ASSERT_TRUE(engine.load_pca_data(nullptr, eight.data(), 8));
    EXPECT_EQ(out.take(), "[Quillon] Loaded PCA corpus mean and principal components\n");
  }
  auto& impl = MLXEngine::Impl::of(engine);
  // Eight rows were given but six are kept, the same number as the stored offsets.
  EXPECT_EQ(engine.pca_component_count(), 6);
  ASSERT_EQ(impl.pca_components_.size(), 6u);
  EXPECT_EQ(impl.pca_components_[5], std::vector<float>(768, 5.0f));
  {
    Captured out, err(true);
    ASSERT_TRUE(engine.load_pca_file(pca("basic").c_str()));
    // Zero components with a null pointer is a valid request: it drops the two components from the
    // file. A null pointer with a positive count is refused below.
    ASSERT_TRUE(engine.load_pca_data(nullptr, nullptr, 0));
  }
  EXPECT_TRUE(engine.is_pca_loaded());
  EXPECT_EQ(engine.pca_component_count(), 0);
  EXPECT_EQ(engine.pca_centroid_count(), 2);  // the centroids stay
  Captured err(true);
  EXPECT_FALSE(engine.load_pca_data(nullptr, eight.data(), -1));
  EXPECT_FALSE(engine.load_pca_data(nullptr, nullptr, 2));
  EXPECT_EQ(err.take(),
            "[Quillon] Cannot load PCA data: -1 components\n"
            "[Quillon] Cannot load PCA data: 2 components from a null pointer\n");
}

TEST_F(Pca, ACentroidIsSelectedByItsNameInAnyCase) {
  auto engine = engine_with_assets();
  {
    Captured out, err(true);
    ASSERT_TRUE(engine->load_pca_file(pca("basic").c_str()));
  }
  const std::vector<int> expected = quantized(*engine, jazz());
  for (const std::string text : {":Jazz", ":jazz", ":JAZZ"}) {
    // Masking first removes the tokens of the previous spelling, which would otherwise satisfy the
    // comparison even if this prompt did nothing.
    engine->set_tonalis_tokens_masked();
    Captured out;
    engine->set_text_prompt(text);
    // The prompt is handled by a worker, so the output, tokens and cached text are read after it
    // has gone idle.
    ASSERT_TRUE(wait_for_idle_worker(*engine));
    EXPECT_TRUE(contains(out.take(), "[Quillon] Loaded custom named centroid 'jazz' into slot 0\n"));
    EXPECT_EQ(engine->get_tonalis_tokens(), expected) << text;
    EXPECT_EQ(engine->get_cached_text(0), ":jazz");
  }
}

TEST_F(Pca, ReblendWeighsTheSlotsAndAddsTheOffsets) {
  auto engine = engine_with_assets();
  auto& impl = MLXEngine::Impl::of(*engine);
  const Embedding a = put_slot(*engine, 0, wave(0.0f));
  const Embedding b = put_slot(*engine, 1, wave(1.3f));

  // Only positive weights of valid slots count, normalised to their sum.
  const float half_zero[] = {0.5f, 0.0f};
  // The single positive weight is divided by itself, 0.5 / 0.5 = 1, so slot 0 enters at full
  // strength.
  ASSERT_TRUE(engine->reblend_tonalis_tokens(half_zero, 2, nullptr, 0));
  Embedding only_a{};
  for (size_t k = 0; k < 768; ++k) only_a[k] += 1.0f * a[k];
  EXPECT_EQ(engine->get_tonalis_tokens(), quantized(*engine, only_a));

  const float mixed[] = {0.25f, 0.75f, 1.0f};  // slot 2 is not valid
  // The weights 0.25 and 0.75 already sum to 1. If the invalid slot 2 counted, the sum would be 2
  // and they would shrink to 0.125 and 0.375.
  ASSERT_TRUE(engine->reblend_tonalis_tokens(mixed, 3, nullptr, 0));
  Embedding ab{};
  // The slots are added one after the other in slot order, since another order of float operations
  // could round differently.
  for (size_t k = 0; k < 768; ++k) ab[k] += 0.25f * a[k];
  for (size_t k = 0; k < 768; ++k) ab[k] += 0.75f * b[k];
  EXPECT_EQ(engine->get_tonalis_tokens(), quantized(*engine, ab));

  // Offsets move along the loaded components.
  {
    Captured out, err(true);
    ASSERT_TRUE(engine->load_pca_file(pca("basic").c_str()));
  }
  const float offsets[] = {0.75f, -0.5f};
  ASSERT_TRUE(engine->reblend_tonalis_tokens(mixed, 2, offsets, 2));
  // Offsets that were not given are set to zero, so two values still fill an array of six.
  EXPECT_EQ(impl.pca_offsets_, (std::array<float, 6>{0.75f, -0.5f, 0, 0, 0, 0}));
  Embedding moved = ab;
  moved[0] += 0.75f * 1.0f;
  moved[1] += -0.5f * 1.0f;
  const std::vector<int> moved_tokens = quantized(*engine, moved);
  EXPECT_EQ(engine->get_tonalis_tokens(), moved_tokens);
  // Guards the check above: if the offsets did not change the tokens, equal tokens would prove
  // nothing.
  EXPECT_NE(moved_tokens, quantized(*engine, ab));

  // A null pointer keeps the stored offsets; more than six keep six.
  ASSERT_TRUE(engine->reblend_tonalis_tokens(mixed, 2, nullptr, 5));
  EXPECT_EQ(engine->get_tonalis_tokens(), moved_tokens);
  const float eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(engine->reblend_tonalis_tokens(mixed, 2, eight, 8));
  EXPECT_EQ(impl.pca_offsets_, (std::array<float, 6>{1, 2, 3, 4, 5, 6}));

  // Offsets stored by a failing call stay in effect; the tokens do not change.
  const std::vector<int> before = engine->get_tonalis_tokens();
  // The sum 0.00005 is positive but still refused, so a very small total weight counts as no
  // weight.
  const float tiny[] = {0.00005f, 0.0f};
  EXPECT_FALSE(engine->reblend_tonalis_tokens(tiny, 2, offsets, 2));
  EXPECT_EQ(impl.pca_offsets_, (std::array<float, 6>{0.75f, -0.5f, 0, 0, 0, 0}));
  EXPECT_EQ(engine->get_tonalis_tokens(), before);
  const float offsets2[] = {0.1f};
  EXPECT_FALSE(engine->reblend_tonalis_tokens(mixed, 0, offsets2, 1));
  // The single new offset replaces the whole array: the earlier -0.5 at index 1 becomes 0.
  EXPECT_EQ(impl.pca_offsets_, (std::array<float, 6>{0.1f, 0, 0, 0, 0, 0}));
  const float negative[] = {-1.0f, -2.0f};
  EXPECT_FALSE(engine->reblend_tonalis_tokens(negative, 2, nullptr, 0));
  EXPECT_EQ(engine->get_tonalis_tokens(), before);

  // The prompt worker's later passes use the stored offsets.
  ASSERT_TRUE(engine->reblend_tonalis_tokens(mixed, 2, offsets, 2));
  // Null embeddings take both waves out of the blend, leaving the jazz centroid as the one prompt.
  engine->set_audio_embedding(0, nullptr);
  engine->set_audio_embedding(1, nullptr);
  Captured out;
  engine->set_text_prompt(":jazz");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  Embedding jazz_moved = jazz();
  jazz_moved[0] += 0.75f;
  jazz_moved[1] += -0.5f;
  EXPECT_EQ(engine->get_tonalis_tokens(), quantized(*engine, jazz_moved));
}

TEST_F(Pca, ReblendNeverWaitsAndYieldsToNewerTokens) {
  {
    // The slot and weight are usable here, so the missing quantiser alone accounts for the
    // refusal.
    MLXEngine no_quantizer;
    no_quantizer.set_audio_embedding(0, wave(0).data());
    const float w[] = {1.0f};
    EXPECT_FALSE(no_quantizer.reblend_tonalis_tokens(w, 1, nullptr, 0));
  }
  auto engine = engine_with_assets();
  auto& impl = MLXEngine::Impl::of(*engine);
  put_slot(*engine, 0, wave(0.3f));
  const float w[] = {1.0f};
  const std::vector<int> before = engine->get_tonalis_tokens();

  // The prompt mutex is held by another thread: false at once.
  {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, done = false;
    std::thread holder([&] {
      // The prompt mutex is taken before `holding` is set, so the main thread cannot go on until
      // it is really held. Waiting on `cv` releases `m` but not the prompt mutex.
      std::lock_guard<std::mutex> held(impl.prompt_mutex_);
      std::unique_lock<std::mutex> lock(m);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return holding; });
    }
    EXPECT_FALSE(engine->reblend_tonalis_tokens(w, 1, nullptr, 0));
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    holder.join();
  }
  // A prompt worker runs: false.
  impl.inference_running_.store(true);
  EXPECT_FALSE(engine->reblend_tonalis_tokens(w, 1, nullptr, 0));
  // The flag must be cleared again, or the blends further down would be refused for this reason
  // too.
  impl.inference_running_.store(false);
  EXPECT_EQ(engine->get_tonalis_tokens(), before);

  // The quantiser runs without the prompt mutex: a mask arriving meanwhile
  // is not blocked, and it wins over the blend.
  std::unique_lock<std::mutex> quantizer(impl.quantizer_mutex_);
  // -1 means the blend has not returned, 0 that it gave way, 1 that it published.
  std::atomic<int> result{-1};
  // 0.625 is exactly 5/8 in binary, so the stored float can be compared with ==.
  const float marker[] = {0.625f};
  const auto offsets_stored = [&] {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    return impl.pca_offsets_[0] == 0.625f;
  };
  std::thread blend([&] {
    // The wait below takes the prompt mutex now and then; a blend that finds
    // it taken gives up at once without storing its offsets: try again.
    bool blended = false;
    do {
      // A false result with the marker stored ends the loop: that blend got past the prompt mutex
      // and was overtaken later, which is the outcome wanted here.
      blended = engine->reblend_tonalis_tokens(w, 1, marker, 1);
    } while (!blended && !offsets_stored());
    result = blended ? 1 : 0;
  });
  // Wait until the blend has stored its offsets (and so released the prompt mutex).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!offsets_stored()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  engine->set_tonalis_tokens_masked();
  EXPECT_EQ(result.load(), -1);  // still in the quantiser
  // The quantiser mutex must be released before the join, because the blend needs it to finish.
  quantizer.unlock();
  blend.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(engine->get_tonalis_tokens(), std::vector<int>(12, -1));
  // Without anything in between it publishes.
  EXPECT_TRUE(engine->reblend_tonalis_tokens(w, 1, nullptr, 0));
  EXPECT_NE(engine->get_tonalis_tokens(), std::vector<int>(12, -1));
}

}  // namespace
