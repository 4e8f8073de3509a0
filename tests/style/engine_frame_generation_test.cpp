// Frame generation through the echo stand-in, whose audio reproduces every
// cell of the condition frame, both negatives and the forced-token row: note
// states and windows, drums, style cells, audio types, tokens of the frame.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <memory>

#include "style/generation_test_support.h"
#include "support/captured_output.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::Captured;
using tamboril::testing::contains;
using tamboril::testing::EchoFrame;
using tamboril::testing::Frame;
using tamboril::testing::generate;
using tamboril::testing::GenerationFixtures;

// The first six default style tokens as cells, then six masked cells.
const std::vector<int> kPianoCells = {332, 105, 986, 664, 809, 460, 6, 6, 6, 6, 6, 6};

// Takes the half-open range [from, to), and the frame must hold at least `to` cells. A condition
// frame has 141: style in 0 to 11, notes in 12 to 139, drums in 140.
std::vector<int> cells(const std::vector<int>& frame, int from, int to) {
  return {frame.begin() + from, frame.begin() + to};
}

// Note n sits in cell 12 + n, so note 60 is cell 72 and note 127 is cell 139.
std::vector<int> note_cells(const EchoFrame& e) { return cells(e.cond, 12, 140); }

// The note cells the frame should hold: `value` for the sounding notes,
// off (7) within `width` of them (or everywhere from a width of 127), masked
// (6) elsewhere.
std::vector<int> expected_notes(int width, const std::vector<int>& sounding, int value) {
  // From a width of 127 the off state covers the whole keyboard even when no note sounds; with 126
  // and no notes, all cells stay masked.
  std::vector<int> out(128, width >= 127 ? 7 : 6);
  for (int e : sounding) {
    // A negative width opens no window at all. Leaving before the subtraction also matters for the
    // smallest int, where e - width would overflow.
    if (width < 0) break;
    // Clamped to the keyboard: width 2 gives notes 0 to 2 around note 0, and 125 to 127 around
    // note 127.
    for (int n = std::max(e - width, 0); n <= std::min(e + width, 127); ++n) out[n] = 7;
  }
  // A second pass, after all windows are drawn, so a neighbour's window cannot overwrite a
  // sounding note. Notes 0, 1 and 2 with width 1 give value, value, value, 7.
  for (int e : sounding) out[e] = value;
  return out;
}

// The generated models are built once and shared by the suite's tests, while engines are created
// per test, so notes and settings do not carry over from one test to the next.
class FrameGeneration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new GenerationFixtures(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  // Hides what the load prints; the captured stderr is taken and shown if the load fails.
  static std::unique_ptr<MLXEngine> loaded(const std::string& name) {
    auto engine = std::make_unique<MLXEngine>();
    Captured out, err(true);
    EXPECT_TRUE(engine->load_model(fixtures_->model(name).c_str())) << err.take();
    return engine;
  }

  static GenerationFixtures* fixtures_;
};

GenerationFixtures* FrameGeneration::fixtures_ = nullptr;

// Follows note 60 through a script with one frame per step. Mode 1 tells an onset (9) from a held
// note (8); modes 0 and 2 show 10 for both. A released note returns to masked (6).
TEST_F(FrameGeneration, NoteEventsBetweenFramesInEachOnsetMode) {
  // Tap is an on and an off with no frame between them. The note must still sound for one frame
  // and be gone in the next.
  enum Event { None, On, Off, Tap };
  struct Step {
    Event event;
    int mode1, mode0;  // cell 72 in onset mode 1 and in any other mode
  };
  const std::vector<Step> script = {
      {None, 6, 6}, {On, 9, 10},  {None, 8, 10}, {None, 8, 10}, {On, 9, 10},  // a new onset while held
      {Off, 6, 6},  {Tap, 9, 10}, {None, 6, 6},  {Off, 6, 6},   {Tap, 9, 10}, {Tap, 9, 10},
  };
  // A new engine per mode starts the script from silence. Mode 2 checks that a value other than 1
  // behaves like 0.
  for (int mode : {1, 0, 2}) {
    auto engine = loaded("echo");
    engine->set_onset_mode(mode);
    for (size_t i = 0; i < script.size(); ++i) {
      switch (script[i].event) {
        case On:
          engine->set_note_on(60);
          break;
        case Off:
          engine->set_note_off(60);
          break;
        case Tap:
          engine->set_note_on(60);
          engine->set_note_off(60);
          break;
        case None:
          break;
      }
      Frame f = generate(*engine);
      ASSERT_TRUE(f.ok);
      const EchoFrame e = f.echo();
      const int want = mode == 1 ? script[i].mode1 : script[i].mode0;
      EXPECT_EQ(e.cond[72], want) << "mode " << mode << " step " << i;
      std::vector<int> others = note_cells(e);
      // Takes out the cell of note 60 itself; the 127 that remain must stay masked, so at the
      // default width no off window appears around the note.
      others.erase(others.begin() + 60);
      EXPECT_EQ(others, std::vector<int>(127, 6)) << "mode " << mode << " step " << i;
    }
  }
}

// The tap has ended before the first frame, yet that frame shows it as 10. In the next, note 60
// falls to 7 like the other notes, because width 127 marks silent notes as off and not as masked.
TEST_F(FrameGeneration, ATapSeenOnceThenOffAtFullWidth) {
  auto engine = loaded("echo");
  engine->set_unmask_width(127);
  engine->set_note_on(60);
  engine->set_note_off(60);
  EXPECT_EQ(generate(*engine).echo().cond[72], 10);
  const EchoFrame after = generate(*engine).echo();
  EXPECT_EQ(note_cells(after), std::vector<int>(128, 7));
}

TEST_F(FrameGeneration, NoteWindowsStopAtTheEdgesOfTheKeyboard) {
  struct Case {
    int width;
    std::vector<int> sounding;
  };
  // Covers both ends of the keyboard, overlapping windows, no notes at all, and widths outside 0
  // to 127. The last width is the smallest int, written as a subtraction because 2147483648 does
  // not fit an int literal.
  const std::vector<Case> cases = {
      {0, {0, 127}}, {2, {0, 127}}, {126, {0, 127}}, {127, {0, 127}},       {2, {60}}, {126, {}}, {127, {}},
      {-1, {64}},    {200, {5}},    {1, {0, 1, 2}},  {-2147483647 - 1, {9}}};
  for (const Case& c : cases) {
    auto engine = loaded("echo");
    engine->set_unmask_width(c.width);
    for (int n : c.sounding) engine->set_note_on(n);
    for (int frame = 0; frame < 2; ++frame) {  // onset (10), then held (10 in mode 0)
      const EchoFrame e = generate(*engine).echo();
      EXPECT_EQ(note_cells(e), expected_notes(c.width, c.sounding, 10)) << "width " << c.width;
      EXPECT_EQ(cells(e.cond, 0, 12), kPianoCells);
      EXPECT_EQ(e.cond[140], 6);
    }
  }
  // Width 2 at both ends, spelled out.
  auto engine = loaded("echo");
  // The expected frame is written out by hand here, so an error in expected_notes cannot hide one
  // in the engine.
  engine->set_unmask_width(2);
  engine->set_note_on(0);
  engine->set_note_on(127);
  const EchoFrame e = generate(*engine).echo();
  // 12 style cells, 128 note cells and one drum cell, all masked to begin with.
  std::vector<int> want(141, 6);
  std::copy(kPianoCells.begin(), kPianoCells.end(), want.begin());
  want[12] = 10;
  want[13] = want[14] = 7;
  // Cells 137 and 138 are notes 125 and 126, the window below note 127 in cell 139.
  want[137] = want[138] = 7;
  want[139] = 10;
  EXPECT_EQ(e.cond, want);
}

TEST_F(FrameGeneration, NotesOutsideTheKeyboardNeverReachAFrame) {
  auto engine = loaded("echo");
  // Width 3 makes a leak visible: a window around 130 would reach down to note 127, and one around
  // -1 would reach up to note 2, turning those cells to 7.
  engine->set_unmask_width(3);
  for (int note : {130, 128, 131, -1, 132}) engine->set_note_on(note);
  EXPECT_EQ(note_cells(generate(*engine).echo()), std::vector<int>(128, 6));
}

TEST_F(FrameGeneration, NegativesDropTheStyleOrTheNotesAndKeepTheDrumCell) {
  for (bool drumless : {false, true}) {
    auto engine = loaded("echo");
    engine->set_drumless(drumless);
    engine->set_unmask_width(1);
    engine->set_note_on(40);
    const EchoFrame e = generate(*engine).echo();
    std::vector<int> cond(141, 6);
    std::copy(kPianoCells.begin(), kPianoCells.end(), cond.begin());
    // With width 1, note 40 gives 7 in cells 51 and 53, and the note itself gives 10 in cell 52.
    cond[12 + 39] = cond[12 + 41] = 7;
    cond[12 + 40] = 10;
    cond[140] = drumless ? 7 : 6;
    EXPECT_EQ(e.cond, cond);
    // The first negative is the condition with its 12 style cells masked; notes and drums stay as
    // they are.
    std::vector<int> no_style = cond;
    std::fill(no_style.begin(), no_style.begin() + 12, 6);
    EXPECT_EQ(e.negative1, no_style);
    // The second negative masks the 128 note cells instead and keeps the style. Cell 140 is
    // untouched in both, so a drumless 7 appears in all three frames.
    std::vector<int> no_notes = cond;
    std::fill(no_notes.begin() + 12, no_notes.begin() + 140, 6);
    EXPECT_EQ(e.negative2, no_notes);
    // A row of -1 means that no token is forced.
    EXPECT_EQ(e.forced, std::vector<int>(12, -1));
  }
}

TEST_F(FrameGeneration, AllMaskedStyleEqualsTheFirstNegative) {
  auto engine = loaded("echo");
  engine->set_note_on(70);
  // Masking the style by hand does to the condition what the engine does for the first negative,
  // so the two must be equal while the note still sounds.
  engine->set_tonalis_tokens_masked();
  const EchoFrame e = generate(*engine).echo();
  EXPECT_EQ(cells(e.cond, 0, 12), std::vector<int>(12, 6));
  EXPECT_EQ(e.cond, e.negative1);
  EXPECT_EQ(e.cond[12 + 70], 10);
}

TEST_F(FrameGeneration, AudioTypes) {
  {
    auto engine = loaded("echo");
    Frame f = generate(*engine);
    ASSERT_TRUE(f.ok);
    // The echo model sends the right channel as the negated left one, which shows up swapped or
    // duplicated channels.
    EXPECT_TRUE(f.echo().right_is_negated);
    EXPECT_EQ(f.left[0], 332.0f);  // the values unchanged
    EXPECT_EQ(f.left[1919], 0.0f);
  }
  {
    auto engine = loaded("echo_int16");
    Frame f = generate(*engine);
    ASSERT_TRUE(f.ok);
    // 16-bit samples are divided by 32768. That is a power of two, so 332 / 32768 is exact in a
    // float and can be compared with EXPECT_EQ.
    EXPECT_EQ(f.left[0], 332.0f / 32768.0f);
    EXPECT_EQ(f.right[0], -332.0f / 32768.0f);
    // Scaling by 32768 turns the samples back into cell values before they are compared.
    EXPECT_EQ(cells(f.echo(32768.0f).cond, 0, 12), kPianoCells);
    EXPECT_TRUE(f.echo().right_is_negated);
  }
  {
    auto engine = loaded("echo_int32");
    Frame f = generate(*engine);
    ASSERT_TRUE(f.ok);
    // For 32-bit integer audio the engine writes silence, yet the frame counts as generated and
    // its tokens are delivered.
    EXPECT_EQ(f.left, std::vector<float>(1920, 0.0f));
    EXPECT_EQ(f.right, std::vector<float>(1920, 0.0f));
    EXPECT_EQ(f.tokens, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // The state still moves on.
    EXPECT_EQ(generate(*engine).tokens, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  }
}

TEST_F(FrameGeneration, TokensComeFromTheFirstRowOfThePreviousFrame) {
  for (const std::string name : {"echo", "echo_rank3", "echo_b3"}) {
    auto engine = loaded(name);
    // Token k of frame n is n + k, so frame 0 gives 0 to 11 and frame 2 gives 2 to 13. The state
    // must therefore advance by exactly one step per frame.
    for (int frame = 0; frame < 3; ++frame) {
      Captured err(true);
      Frame f = generate(*engine);
      EXPECT_EQ(err.take(), "") << name;  // rows agree: no warning
      ASSERT_TRUE(f.ok);
      std::vector<int> want;
      for (int k = 0; k < 12; ++k) want.push_back(frame + k);
      EXPECT_EQ(f.tokens, want) << name;
      EXPECT_EQ(f.echo().counter, static_cast<float>(frame));
    }
  }
  {
    auto engine = loaded("echo_b3_diverging");
    // The rows do not differ until this first step has run, so the warning is expected from the
    // second frame.
    generate(*engine);
    Captured err(true);
    Frame f = generate(*engine);
    // Compares the complete stderr text, so one warning for the first mismatch is allowed and no
    // more. The tokens are still taken from slice 0.
    EXPECT_EQ(err.take(),
              "[MLXEngine] WARNING: CFG-broadcast assumption violated in tokens_out — CFG slice 2 codebook 5 "
              "differs from slice 0 (got 5133 vs 5132).\n");
    EXPECT_EQ(f.tokens, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  }
  {
    auto engine = loaded("echo_no_previous");
    // With no previous-frame array in the state there is nothing to read tokens from. The frame
    // succeeds all the same and the token buffer keeps its fill value.
    Frame f = generate(*engine);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.tokens, std::vector<int>(12, -999));  // untouched
  }
}

TEST_F(FrameGeneration, RefusedFrameTouchesNothing) {
  MLXEngine engine;
  engine.set_onset_mode(1);
  // Set before a model is loaded; the check for an onset at the end relies on load_model keeping
  // the notes and the onset mode.
  engine.set_note_on(60);
  Frame refused = generate(engine);
  EXPECT_FALSE(refused.ok);
  // 99 and -999 are what the buffers hold before the call, so finding them again proves that a
  // refused frame writes neither audio nor tokens.
  EXPECT_EQ(refused.left, std::vector<float>(1920, 99.0f));
  EXPECT_EQ(refused.tokens, std::vector<int>(12, -999));
  EXPECT_EQ(engine.last_metrics().total_ms, 0.0f);
  {
    Captured out, err(true);
    ASSERT_TRUE(engine.load_model(fixtures_->model("echo").c_str()));
  }
  float left[1920];
  // A null right channel is refused even though a model is loaded.
  EXPECT_FALSE(engine.generate_frame(left, nullptr, nullptr));
  // The note was not advanced by the refused frames: still an onset.
  Frame f = generate(engine);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.echo().cond[72], 9);
  EXPECT_EQ(f.echo().counter, 0.0f);
  EXPECT_GT(engine.last_metrics().total_ms, 0.0f);
  // With a model loaded, the total time is exactly the model time, with nothing added to it.
  EXPECT_EQ(engine.last_metrics().total_ms, engine.last_metrics().model_ms);
}

TEST_F(FrameGeneration, InputsAreWrittenInPlace) {
  auto engine = loaded("echo");
  auto& impl = MLXEngine::Impl::of(*engine);
  generate(*engine);
  std::vector<const void*> buffers;
  // For this model the first eight arguments are the condition, its two negatives and the five
  // tuning values. Their addresses are recorded after one frame and must survive the next twenty.
  for (int i = 0; i < 8; ++i) buffers.push_back(impl.persistent_args_[i].data<void>());
  for (int frame = 0; frame < 20; ++frame) {
    // Temperature and notes change on each pass, so unchanged addresses cannot be explained by
    // inputs that were not updated.
    engine->set_temperature(0.5f + static_cast<float>(frame));
    engine->set_note_on(frame);
    const Frame f = generate(*engine);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.echo().temperature, 0.5f + static_cast<float>(frame));
    EXPECT_EQ(f.echo().cond[12 + frame], 10);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(impl.persistent_args_[i].data<void>(), buffers[i]) << i;
  EXPECT_EQ(impl.rebuilt_input_frames_, 0u);

  // An input array that someone else also holds is never written: the frame
  // puts a new array in its place, and the holder keeps its values.
  const mlx::core::array held = impl.persistent_args_[0];
  // The values are copied out, because copying an mlx array shares its buffer: a write into it
  // would change held as well and the comparison would prove nothing.
  const std::vector<int32_t> before(held.data<int32_t>(), held.data<int32_t>() + held.size());
  engine->set_note_on(100);
  const Frame f = generate(*engine);
  EXPECT_EQ(f.echo().cond[12 + 100], 10);
  EXPECT_EQ(std::vector<int32_t>(held.data<int32_t>(), held.data<int32_t>() + held.size()), before);
  EXPECT_NE(impl.persistent_args_[0].data<void>(), buffers[0]);
  // Just the frame that found its input shared counts as a rebuild; the twenty before it added
  // none.
  EXPECT_EQ(impl.rebuilt_input_frames_, 1u);
}

}  // namespace
