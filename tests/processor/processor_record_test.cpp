// The processor record as constructed: every live parameter at its default,
// the rings at their construction capacity, nothing loaded, nothing running.
#include <gtest/gtest.h>

#include "processor/tamboril_processor.h"

namespace tamboril {
namespace {

// Builds processors on the stack and reads their fields directly, without calling init or start,
// so the values checked come from construction alone. Each test owns its instances instead of
// using the shared processor, which other tests change. The second test covers the opposite end of
// the lifetime, destruction with no inference thread.
TEST(ProcessorRecord, ConstructionDefaults) {
  TamborilProcessor p;
  const TamborilProcessor::Config& c = p.config_;
  EXPECT_EQ(c.model_dir, "");
  EXPECT_EQ(c.audio_encoder_path, "");
  EXPECT_EQ(c.resources_dir, "");
  EXPECT_TRUE(c.has_cfg);
  EXPECT_EQ(c.virtual_capacity, 6144);
  EXPECT_EQ(c.input_file_path, "");
  EXPECT_FLOAT_EQ(c.loopback_gain, 1.25f);
  EXPECT_FALSE(c.loopback_tokens);
  EXPECT_FALSE(c.distilled);
  EXPECT_FALSE(c.dad_alpha);
  EXPECT_FALSE(c.role_conditioning);

  struct FloatDefault {
    const char* name;
    float value;
    float expected;
  };
  // The values are copied into the table here, and the loop prints the name on a mismatch, since
  // the expression text is the same for every row.
  const FloatDefault floats[] = {
      {"temperature", p.temperature_, 1.0f},
      {"cfg style", p.cfg_tonalis_, 1.4f},
      {"cfg audio", p.cfg_audio_, 0.6f},
      {"cfg role", p.cfg_role_, 3.6f},
      {"io offset", p.io_offset_frames_, 1.5f},
      {"dad alpha", p.dad_alpha_, 1.0f},
      {"volume", p.volume_, 1.0f},
      {"input gain", p.input_gain_db_, 0.0f},
      {"output gain", p.output_gain_db_, 0.0f},
      {"loopback model", p.loopback_model_gain_, 1.0f},
      {"loopback input", p.loopback_input_gain_, 1.0f},
      {"live style", p.live_input_style_, 0.1f},
      {"coarse", p.coarse_style_, -0.7f},
      {"fine", p.fine_style_, -0.7f},
      {"cutoff", p.coarse_fine_cutoff_, 3.0f},
  };
  for (const auto& f : floats) EXPECT_FLOAT_EQ(f.value, f.expected) << f.name;
  EXPECT_EQ(p.top_k_, 30);
  EXPECT_EQ(p.target_role_, 6);
  EXPECT_EQ(p.manual_delay_frames_, 100);
  EXPECT_EQ(p.input_channel_mode_, 0);
  EXPECT_EQ(p.delay_model_mute_countdown_frames_, 0);
  EXPECT_TRUE(p.logit_guidance_enabled_);
  EXPECT_TRUE(p.force_silence_);
  EXPECT_FALSE(p.loopback_);
  EXPECT_FALSE(p.paused_);
  EXPECT_FALSE(p.priming_);
  EXPECT_FALSE(p.mirror_obeys_role_);
  EXPECT_FALSE(p.manual_delay_mode_);
  EXPECT_FALSE(p.running_);
  EXPECT_FALSE(p.file_output_);

  // The configured 6144 is not yet in force: the rings hold 2048 until init resizes them.
  for (const RingBuffer* ring : {&p.ring_L_, &p.ring_R_, &p.ring_mic_L_, &p.ring_mic_R_}) {
    EXPECT_EQ(ring->virtual_capacity(), 2048u);
    EXPECT_EQ(ring->used(), 0u);
  }
  EXPECT_FALSE(p.compiled_fn_);
  EXPECT_FALSE(p.compiled_audio_encoder_);
  EXPECT_TRUE(p.initial_state_b1_.empty());
  EXPECT_FALSE(p.cond_.has_value());
  EXPECT_EQ(p.current_quarn_tokens_, std::vector<int>(12, -1));
  EXPECT_EQ(p.current_preset_tokens_, std::vector<int>(12, -1));
  // 6 is the masked token -1 in the model's numbering, which adds 7: -1 + 7 = 6, just as token 325
  // becomes 332.
  EXPECT_EQ(p.current_quarn_model_tokens_, std::vector<int>(12, 6));
  EXPECT_EQ(p.style_resolution_, 4);
  EXPECT_EQ(p.num_tonalis_, 12);
  // 20 goes with role_conditioning being false; with it on, init makes this 21.
  EXPECT_EQ(p.cond_token_size_, 20);
  EXPECT_TRUE(p.signature_supports_batch1_);
  EXPECT_EQ(p.metrics_.live_style_age_frames, -1);
  EXPECT_EQ(p.metrics_.frame_ms, 0.0f);
  EXPECT_TRUE(calibration::is_resting(p.calibration_engine_.state_.load()));
  EXPECT_FALSE(p.ui_update_cb_);
  EXPECT_FALSE(p.prompt_completion_cb_);
}

TEST(ProcessorRecord, DestroyingAnIdleProcessorReturnsAtOnce) {
  // Each pass destroys its processor at the closing brace. Destroying a joinable std::thread would
  // terminate the process, so thread_ must hold no thread by then.
  for (int i = 0; i < 3; ++i) {
    TamborilProcessor p;
    EXPECT_FALSE(p.thread_.joinable());
  }
}

}  // namespace
}  // namespace tamboril
