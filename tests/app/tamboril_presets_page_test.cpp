// Presets and MIDI input through the real page of the running application,
// with the stand-in demo model in a fresh home folder and a null sink of the
// test's own: a factory preset's preview is played with its ▶ button and
// heard on the sink's monitor, and leaves the page when it ends or when its
// ■ button stops it; a factory preset is selected with its title; the
// current style is saved under a typed title, renamed in place, saved again,
// reordered with the arrow keys and with a mouse drag on the handle, and
// deleted with the page's two-click Delete. Every step is checked in the
// preset files and in what the page is sent and shows. MIDI packets written
// to the test source reach the page in order and its MIDI display shows the
// last one; without a sequencer the application says so and still plays.
// Run under scripts/with-services.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e_support.h"

namespace tamboril::app::testing {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::pair<std::string, std::string>>;  // (id, title) in list order

const std::string kFactoryFolder = std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/presets";

json readJsonFile(const std::string& path) {
  json parsed = json::parse(readText(path), nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

// The factory preset `id` from the bundle's presets.json.
json factoryPreset(const std::string& id) {
  const json groups = readJsonFile(kFactoryFolder + "/presets.json");
  if (groups.is_array())
    for (const json& g : groups)
      for (const json& p : g.value("presets", json::array()))
        if (p.value("id", "") == id) return p;
  return nullptr;
}

// A preview clip as a file: its rate and, per frame, the largest magnitude
// of its channels.
struct Clip {
  int rate = 0;
  std::vector<float> level;

  static std::optional<Clip> read(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    std::vector<float> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    Clip clip;
    clip.rate = info.samplerate;
    clip.level.resize(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < clip.level.size(); ++i)
      for (int c = 0; c < info.channels; ++c)
        clip.level[i] = std::max(clip.level[i], std::fabs(samples[i * static_cast<size_t>(info.channels) + c]));
    return clip;
  }
  // Seconds from the first to the last frame that reaches `threshold`.
  double audibleSeconds(float threshold) const {
    const auto loud = [&](float v) { return v >= threshold; };
    const auto first = std::find_if(level.begin(), level.end(), loud);
    const auto last = std::find_if(level.rbegin(), level.rend(), loud);
    if (first == level.end()) return 0;
    return static_cast<double>(std::distance(first, last.base()) - 1) / rate;
  }
  // The time of the first frame that reaches `threshold` (the clip's
  // length when none does).
  double firstAudible(float threshold) const {
    return firstAtLeast(threshold, 0).value_or(static_cast<double>(level.size()) / rate);
  }
  // The time of the first frame from `from_seconds` on that reaches
  // `threshold`; none when no frame does.
  std::optional<double> firstAtLeast(float threshold, double from_seconds) const {
    for (size_t i = frameAt(from_seconds); i < level.size(); ++i)
      if (level[i] >= threshold) return static_cast<double>(i) / rate;
    return std::nullopt;
  }
  float peak(double from_seconds = 0, double to_seconds = 1e9) const {
    const size_t from = frameAt(from_seconds), to = frameAt(to_seconds);
    float p = 0;
    for (size_t i = from; i < to; ++i) p = std::max(p, level[i]);
    return p;
  }
  // The frame at `seconds`, within the clip.
  size_t frameAt(double seconds) const {
    return std::min(level.size(), static_cast<size_t>(std::max(0.0, seconds) * rate));
  }
};

class PresetsPageTest : public EndToEndTest {
 protected:
  std::string userFolder() const { return home_ / "verdel/quillon-v3/tamboril_presets"; }
  std::string userFile(const std::string& id) const { return userFolder() + "/" + id + ".json"; }
  json orderFile() const { return readJsonFile(userFolder() + "/.order.json"); }
  // The preset files of the user folder, by id.
  std::vector<std::string> userFileIds() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(userFolder(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.front() != '.' && entry.path().extension() == ".json") ids.push_back(entry.path().stem().string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Every value of event `name` the page received after the mark, in order.
  std::vector<json> eventsOf(const std::string& name) const {
    std::vector<json> values;
    const std::string head = "Tamboril UI: event " + name + " ";
    for (const std::string& l : logLines(log(), log_from_)) {
      if (l.rfind(head, 0) != 0) continue;
      json v = json::parse(l.substr(head.size()), nullptr, false);
      if (!v.is_discarded()) values.push_back(std::move(v));
    }
    return values;
  }

  // Waits until the page received, after the mark, the values `sequence`
  // of `key` in this order (others may come between).
  bool waitForStates(const std::string& key, const std::vector<json>& sequence) {
    return pollUntil(
               [&] {
                 size_t matched = 0;
                 for (const json& v : statesOf(key))
                   if (matched < sequence.size() && v == sequence[matched]) ++matched;
                 return matched == sequence.size() || !app_->running();
               },
               kStepBound) &&
           app_->running();
  }

  // The user group of a "promptPresets" value.
  static Rows userGroup(const json& list) {
    Rows rows;
    if (!list.is_array()) return rows;
    for (const json& g : list)
      if (g.is_object() && g.value("user", false))
        for (const json& p : g.value("presets", json::array()))
          rows.emplace_back(p.value("id", ""), p.value("title", ""));
    return rows;
  }
  // Waits for a "promptPresets" after the mark whose user group is `rows`.
  bool waitForUserList(const Rows& rows) {
    return waitForState("promptPresets", [&](const json& list) { return userGroup(list) == rows; }).has_value();
  }
  // The user presets the page shows, as (id, title) in their order.
  Rows shownUserRows() {
    const json rows = value(
        "Array.from(document.querySelectorAll('#preset-groups .preset-group.user .preset'))"
        ".map((li) => [li.dataset.id, li.querySelector('.preset-select').textContent])");
    Rows out;
    if (rows.is_array())
      for (const json& r : rows) out.emplace_back(r[0].get<std::string>(), r[1].get<std::string>());
    return out;
  }
  static std::string row(const std::string& id) { return ".preset[data-id=\\\"" + id + "\\\"]"; }

  // Real typing into a text field of the page, replacing what it holds.
  // Returns once the field shows the whole text: the keys travel through the
  // X server and the page's steps through the driver, so a click sent right
  // after the typing could reach the page before the last keys do.
  void typeInto(const std::string& selector, const std::string& text) {
    step("e2e.focus('" + selector + "');");
    keys({"ctrl+a"});
    typeText(text);
    ASSERT_TRUE(fieldShows("document.querySelector('" + selector + "')", text));
  }
  // Waits until the text field (a JavaScript expression) holds `text`.
  bool fieldShows(const std::string& field, const std::string& text) {
    json shown;
    const bool done = pollUntil(
        [&] {
          shown = value("(" + field + ").value");
          return shown == text || !app_->running();
        },
        kStepBound);
    EXPECT_EQ(shown, text) << "the typed text did not arrive whole";
    return done && shown == text;
  }

  // The window coordinates of the page's client point (0, 0), found by
  // moving the real pointer and reading where the page saw it.
  std::optional<std::pair<int, int>> pageOrigin(unsigned long window) {
    step(
        "if (!window.__mouseSeen) { window.__mouseSeen = true; "
        "document.addEventListener('mousemove', (e) => { window.__mouseAt = [e.clientX, e.clientY]; }, true); }");
    std::optional<std::pair<int, int>> origin;
    for (const auto& [x, y] : {std::pair{211, 197}, std::pair{236, 181}}) {
      step("window.__mouseAt = null;");
      xtool({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y)});
      json at = nullptr;
      pollUntil(
          [&] {
            at = value("window.__mouseAt");
            return at.is_array();
          },
          kStepBound);
      if (!at.is_array()) return std::nullopt;
      const std::pair<int, int> here{x - at[0].get<int>(), y - at[1].get<int>()};
      // Both moves must tell the same origin.
      if (origin && *origin != here) return std::nullopt;
      origin = here;
    }
    return origin;
  }
  // A real mouse drag: presses on the middle of `selector`, moves in steps
  // to the page's client height `to_y` and releases there.
  void dragTo(const std::string& selector, const std::string& to_y_expression) {
    const unsigned long window = findWindow();
    ASSERT_NE(window, 0u);
    step("document.querySelector('" + selector + "').scrollIntoView({block: 'center'});");
    const auto origin = pageOrigin(window);
    ASSERT_TRUE(origin) << "the page does not follow the pointer";
    const auto [ox, oy] = *origin;
    const json from = value("(() => { const r = document.querySelector('" + selector +
                            "').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                            "Math.round(r.top + r.height / 2)]; })()");
    const json to = value(to_y_expression);
    ASSERT_TRUE(from.is_array() && to.is_number()) << from << " " << to;
    const int x = ox + from[0].get<int>(), y0 = oy + from[1].get<int>(), y1 = oy + to.get<int>();
    const std::string w = std::to_string(window);
    std::vector<std::string> argv = {"xdotool",         "mousemove",        "--window",  w,
                                     std::to_string(x), std::to_string(y0), "mousedown", "1"};
    for (int i = 1; i <= 6; ++i)
      for (const std::string& a : {std::string("mousemove"), std::string("--window"), w, std::to_string(x),
                                   std::to_string(y0 + (y1 - y0) * i / 6)})
        argv.push_back(a);
    argv.insert(argv.end(), {"mouseup", "1"});
    xtool(argv);
  }

  // Returns once the application has answered every message the page
  // posted before: the page asks for the device lists, which the
  // application answers in turn, after the messages before it.
  void waitForAnswersToWhatThePagePosted() {
    const size_t from = log().size();
    step("Tamboril.bridge.post('listDevices');");
    ASSERT_TRUE(pollUntil(
        [&] {
          for (const std::string& l : logLines(log(), from))
            if (l.rfind("Tamboril UI: state inputDevices ", 0) == 0) return true;
          return !app_->running();
        },
        kStepBound))
        << log();
  }

  // The slow state's tokens are the selected tokens as they are: the full
  // resolution, no automatic fine-variant step, no style from the input.
  void showTokensAsSelected() {
    step("e2e.set('#param-62', 12); e2e.set('#mirror-amount', 0);");
    if (currentState()["params"].value("71", 0.0) != 0) step("e2e.click('#param-71');");
    ASSERT_TRUE(waitForSlowState([](const json& s) {
      return paramIs("62", 12)(s) && paramIs("71", 0)(s) && paramIs("73", 0)(s);
    })) << log();
  }
};

// The preview of a factory preset: ▶ plays it on the output device in use,
// the page shows ■ on it while it plays; it ends by itself after about the
// clip's length, or at once when ■ is pressed; a preview stops the
// generated output.
TEST_F(PresetsPageTest, APreviewIsHeardAndLeavesThePageWhenItEndsOrIsStopped) {
  constexpr float kThreshold = 0.02f;  // full scale 1
  constexpr int kRate = MonitorRecording::kRate;
  PrivateSink sink("preview");
  ASSERT_TRUE(sink.loaded());
  useSink(sink);
  MonitorRecording recording(sink.monitor(), home_.path());
  // MIDI from the sequencer, not the test source: on a machine without one
  // the application says so and runs on (it plays below).
  start("e2e-presets-preview.log", {}, {{"TAMBORIL_MIDI_TEST_SOURCE", std::nullopt}});
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  ASSERT_TRUE(recording.started());
  if (::access("/dev/snd/seq", F_OK) != 0) {
    EXPECT_NE(log().find("[tamboril] Failed to create MIDI client: -"), std::string::npos) << log();
  }
  const auto previewShown = [&](const std::string& id) {
    return value("(() => { const b = document.querySelector('" + row(id) +
                 " .preset-preview'); return [b.textContent, b.getAttribute('aria-pressed')]; })()");
  };

  // --- Played to its end ---
  {
    SCOPED_TRACE("deep-bass to its end");
    const auto clip = Clip::read(kFactoryFolder + "/deep-bass.wav");
    ASSERT_TRUE(clip);
    markLog();
    const size_t at_click = recording.frames();
    step("e2e.click('" + row("deep-bass") + " .preset-preview');");
    ASSERT_TRUE(waitForState("previewingPreset", [](const json& v) { return v == "deep-bass"; })) << log();
    EXPECT_EQ(previewShown("deep-bass"), json({"■", "true"}));
    EXPECT_EQ(previewShown("tight-kit"), json({"▶", "false"}));
    std::optional<size_t> first;
    ASSERT_TRUE(
        pollUntil([&] { return (first = recording.firstAtLeast(kThreshold, at_click)).has_value(); }, kStepBound))
        << "the preview is not heard on " << sink.name() << "\n"
        << log();
    // It ends by itself: the page is told, the button is ▶ again.
    ASSERT_TRUE(waitForStates("previewingPreset", {"deep-bass", nullptr})) << log();
    const size_t at_end = recording.frames();
    EXPECT_EQ(previewShown("deep-bass"), json({"▶", "false"}));
    // About the clip's length was heard, about as loud as the file. The end
    // is told when the player has handed over its last samples, which reach
    // the monitor, and the recording, later: the span looked at holds half
    // as much again as the clip from its first sound on, whatever the page
    // was told meanwhile.
    const double rest = static_cast<double>(clip->level.size()) / clip->rate - clip->firstAudible(kThreshold);
    const size_t to = std::max(at_end, *first + static_cast<size_t>((1.5 * rest + 0.5) * kRate));
    ASSERT_TRUE(pollUntil([&] { return recording.frames() >= to; }, kStepBound));
    const size_t last = recording.lastAtLeast(kThreshold, *first, to).value_or(*first);
    const double heard = static_cast<double>(last - *first) / kRate, expected = clip->audibleSeconds(kThreshold);
    EXPECT_GT(heard, 0.8 * expected);
    EXPECT_LT(heard, 1.25 * expected);
    EXPECT_GT(recording.peak(*first, to), 0.5 * clip->peak());
    EXPECT_LT(recording.peak(*first, to), 1.5 * clip->peak());
  }

  // --- Started while the model plays, stopped with ■ ---
  {
    SCOPED_TRACE("tight-kit stopped");
    const auto clip = Clip::read(kFactoryFolder + "/tight-kit.flac");
    ASSERT_TRUE(clip);
    const double lead_in = clip->firstAudible(kThreshold);
    const double length = static_cast<double>(clip->level.size()) / clip->rate;
    // A stop that the clip cannot tell (one too late in it on a slow
    // machine, or in a quiet part of it) is made again.
    bool told = false;
    for (int attempt = 1; attempt <= 3 && !told; ++attempt) {
      markLog();
      step("e2e.click('#play');");
      ASSERT_TRUE(waitForSlowState(playing(true))) << log();
      markLog();
      const size_t at_click = recording.frames();
      step("e2e.click('" + row("tight-kit") + " .preset-preview');");
      ASSERT_TRUE(waitForSlowState([](const json& s) {
        return s.value("previewingPreset", json()) == "tight-kit" && s.value("isPlaying", true) == false;
      })) << "a preview stops the generated output\n"
          << log();
      EXPECT_EQ(value("document.querySelector('#play').getAttribute('aria-pressed')"), "false");
      std::optional<size_t> first;
      ASSERT_TRUE(
          pollUntil([&] { return (first = recording.firstAtLeast(kThreshold, at_click)).has_value(); }, kStepBound))
          << "the preview is not heard\n"
          << log();
      markLog();
      const auto pressed = MonitorRecording::Clock::now();
      step("e2e.click('" + row("tight-kit") + " .preset-preview');");
      ASSERT_TRUE(waitForState("previewingPreset", [](const json& v) { return v.is_null(); })) << log();
      EXPECT_EQ(previewShown("tight-kit"), json({"▶", "false"}));
      // Where the clip stood when ■ was pressed (dated before the press, on
      // the recording's clock): the clip must sound on after it to tell a
      // stop.
      const double clip_at_stop =
          (static_cast<double>(recording.frameAt(pressed)) - static_cast<double>(*first)) / kRate + lead_in;
      if (clip->peak(clip_at_stop + 0.5, clip_at_stop + 1.5) <= 4 * kThreshold) {
        std::cout << "[   NOTE   ] the stop came " << clip_at_stop << " s into the clip, too late to tell: again\n";
        continue;
      }
      // Recorded as long as the rest of the clip would have sounded, and
      // half a second more. The player stopped after the last sound heard
      // and before the clip's next loud moment, which was not heard (the
      // preview plays at the file's level; a moment four times as loud as
      // the threshold would have reached it): that moment came within half
      // a second of the press. When the last sound came within that half
      // second and the next loud moment after it, the stop fell into a
      // quiet part of the clip that hides whether it came in time: again.
      const size_t to = *first + static_cast<size_t>((length - lead_in + 0.5) * kRate);
      ASSERT_TRUE(pollUntil([&] { return recording.frames() >= to; }, kStepBound));
      const size_t last = recording.lastAtLeast(kThreshold, *first, to).value_or(*first);
      const double clip_at_last = static_cast<double>(last - *first) / kRate + lead_in;
      const auto after_press = [&](double clip_seconds) {
        const size_t frame = *first + static_cast<size_t>(std::max(0.0, clip_seconds - lead_in) * kRate);
        return std::chrono::duration<double>(recording.playedAt(frame, pressed) - pressed).count();
      };
      const double heard_after = after_press(clip_at_last);
      const auto unheard = clip->firstAtLeast(4 * kThreshold, clip_at_last + 1.0 / kRate);
      ASSERT_TRUE(unheard) << "the preview played to the clip's end: heard until " << heard_after << " s after ■";
      const double silent_by = after_press(*unheard);
      std::cout << "the preview was silent " << silent_by << " s after ■ (last heard " << heard_after
                << " s after it), " << clip_at_stop << " s into the clip\n";
      if (heard_after <= 0.5 && silent_by > 0.5) {
        std::cout << "[   NOTE   ] the stop fell into a quiet part of the clip, too long to tell: again\n";
        continue;
      }
      told = true;
      EXPECT_LE(silent_by, 0.5) << "the preview plays on: heard until " << heard_after << " s after ■, silent "
                                << silent_by << " s after it, stopped " << clip_at_stop << " s into the clip";
    }
    ASSERT_TRUE(told) << "no stop came where the clip could tell it";
  }

  quitWithCtrlQ();
  expectNoPageErrors();
}

// A factory preset selected with its title; the current style saved under
// a typed title, renamed in place, saved again from another preset,
// reordered with the arrow keys and with a mouse drag, and deleted: each
// step in the files, in the next list the page is sent, in the current
// prompt and in what the page shows.
TEST_F(PresetsPageTest, UserPresetsAreSavedRenamedReorderedAndDeletedThroughThePage) {
  PrivateSink sink("user_presets");
  ASSERT_TRUE(sink.loaded());
  useSink(sink);
  start("e2e-presets-user.log");
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

  // The first list: the factory groups as in the bundle, no user preset.
  const json factory = readJsonFile(kFactoryFolder + "/presets.json");
  ASSERT_TRUE(factory.is_array() && !factory.empty());
  const json first_list = waitForLatestState(
      "promptPresets", [&](const json& list) { return list.is_array() && list.size() == factory.size() + 1; });
  ASSERT_EQ(first_list.size(), factory.size() + 1) << first_list;
  for (size_t g = 0; g < factory.size(); ++g) {
    EXPECT_EQ(first_list[g]["name"], factory[g]["name"]);
    ASSERT_EQ(first_list[g]["presets"].size(), factory[g]["presets"].size());
    for (size_t i = 0; i < factory[g]["presets"].size(); ++i)
      EXPECT_EQ(first_list[g]["presets"][i]["id"], factory[g]["presets"][i]["id"]);
  }
  EXPECT_EQ(first_list.back(), (json{{"user", true}, {"presets", json::array()}}));
  EXPECT_EQ(value("document.querySelectorAll('#preset-groups .preset-group:not(.user) .preset').length"), 6);
  EXPECT_EQ(shownUserRows(), Rows{});
  EXPECT_FALSE(fs::exists(userFolder()));

  ASSERT_NO_FATAL_FAILURE(showTokensAsSelected());

  // --- A factory preset, selected with its title ---
  const json kit = factoryPreset("tight-kit");
  ASSERT_TRUE(kit.is_object());
  markLog();
  step("e2e.click('" + row("tight-kit") + " .preset-select');");
  const auto selected = waitForSlowState([&](const json& s) { return s["quarnTokens"] == kit["tokens"]; });
  ASSERT_TRUE(selected) << "tokens " << kit["tokens"] << "\n" << log();
  EXPECT_EQ((*selected)["currentPrompt"],
            (json{{"kind", "preset"}, {"name", "Tight Kit"}, {"id", "tight-kit"}, {"roles", {"drums"}}}));
  EXPECT_EQ((*selected)["roles"], json({"drums"}));
  EXPECT_EQ(value("document.querySelector('" + row("tight-kit") + "').classList.contains('current')"), true);
  EXPECT_EQ(value("document.querySelector('#prompt-current').textContent.includes('Tight Kit')"), true);
  ASSERT_TRUE(waitForSlowState([](const json& s) { return s.value("presetSaveable", false); })) << log();

  // --- Saved under a typed title, sent with Enter ---
  markLog();
  ASSERT_NO_FATAL_FAILURE(typeInto("#preset-save-title", "Evening Groove"));
  keys({"Return"});
  ASSERT_TRUE(pollUntil([&] { return eventsOf("presetSaved").size() == 1 || !app_->running(); }, kStepBound)) << log();
  const std::string one = eventsOf("presetSaved")[0].get<std::string>();
  EXPECT_TRUE(std::regex_match(one, uuid)) << one;
  EXPECT_EQ(userFileIds(), std::vector<std::string>{one});
  const json one_file = readJsonFile(userFile(one));
  EXPECT_EQ(one_file["title"], "Evening Groove");
  EXPECT_EQ(one_file["tokens"], kit["tokens"]);
  EXPECT_EQ(one_file["roles"], json({"drums"}));
  EXPECT_TRUE(one_file["created"].is_number());
  EXPECT_EQ(orderFile(), json({one}));
  EXPECT_TRUE(waitForUserList({{one, "Evening Groove"}})) << log();
  ASSERT_TRUE(waitForSlowState([&](const json& s) {
    return s["currentPrompt"] ==
           json{{"kind", "preset"}, {"name", "Evening Groove"}, {"id", one}, {"roles", {"drums"}}};
  })) << log();
  EXPECT_EQ(shownUserRows(), (Rows{{one, "Evening Groove"}}));
  EXPECT_EQ(value("document.querySelector('#preset-status').textContent"), "Saved.");
  EXPECT_EQ(value("document.querySelector('#preset-save-title').value"), "");
  EXPECT_EQ(value("document.querySelector('" + row(one) + "').classList.contains('current')"), true);

  // --- Renamed in place: Rename, a typed title, Enter ---
  markLog();
  step("e2e.click('" + row(one) + " .preset-rename');");
  EXPECT_EQ(value("document.activeElement.className"), "preset-rename-input");
  const std::string renamed = "Tom's \"Sunday\" Groove";
  keys({"ctrl+a"});
  typeText(renamed);
  ASSERT_TRUE(fieldShows("document.querySelector('" + row(one) + " .preset-rename-input')", renamed));
  keys({"Return"});
  ASSERT_TRUE(waitForUserList({{one, renamed}})) << log();
  const json renamed_file = readJsonFile(userFile(one));
  EXPECT_EQ(renamed_file["title"], renamed);
  EXPECT_EQ(renamed_file["tokens"], one_file["tokens"]);
  EXPECT_EQ(renamed_file["created"], one_file["created"]);
  EXPECT_EQ(orderFile(), json({one}));
  // It was the current preset: the current prompt follows.
  ASSERT_TRUE(waitForSlowState([&](const json& s) {
    return s["currentPrompt"].is_object() && s["currentPrompt"].value("name", "") == renamed;
  })) << log();
  EXPECT_EQ(shownUserRows(), (Rows{{one, renamed}}));

  // --- A second one, from a preset with masked tokens, saved with the button ---
  const json keys_preset = factoryPreset("night-keys");
  ASSERT_TRUE(keys_preset.is_object());
  markLog();
  step("e2e.click('" + row("night-keys") + " .preset-select');");
  ASSERT_TRUE(waitForSlowState([&](const json& s) {
    return s["quarnTokens"] == keys_preset["tokens"] && s["currentPrompt"].value("id", "") == "night-keys";
  })) << log();
  ASSERT_NO_FATAL_FAILURE(typeInto("#preset-save-title", "Late Night"));
  markLog();
  step("e2e.click('#preset-save');");
  ASSERT_TRUE(pollUntil([&] { return eventsOf("presetSaved").size() == 1 || !app_->running(); }, kStepBound)) << log();
  const std::string two = eventsOf("presetSaved")[0].get<std::string>();
  EXPECT_TRUE(std::regex_match(two, uuid)) << two;
  EXPECT_NE(two, one);
  EXPECT_EQ(userFileIds().size(), 2u);
  const json two_file = readJsonFile(userFile(two));
  EXPECT_EQ(two_file["title"], "Late Night");
  EXPECT_EQ(two_file["tokens"], keys_preset["tokens"]);
  EXPECT_EQ(two_file["roles"], json({"bass", "other"}));
  EXPECT_EQ(readJsonFile(userFile(one))["title"], renamed);
  EXPECT_EQ(orderFile(), json({one, two}));
  EXPECT_TRUE(waitForUserList({{one, renamed}, {two, "Late Night"}})) << log();
  ASSERT_TRUE(waitForSlowState([&](const json& s) { return s["currentPrompt"].value("id", "") == two; })) << log();
  EXPECT_EQ(shownUserRows(), (Rows{{one, renamed}, {two, "Late Night"}}));

  // --- Reordered with the arrow key on the handle ---
  markLog();
  step("e2e.focus('" + row(two) + " .preset-handle');");
  keys({"Up"});
  ASSERT_TRUE(waitForUserList({{two, "Late Night"}, {one, renamed}})) << log();
  EXPECT_EQ(orderFile(), json({two, one}));
  EXPECT_EQ(shownUserRows(), (Rows{{two, "Late Night"}, {one, renamed}}));
  // The focus stays on the moved preset's handle, so the next press moves it on.
  EXPECT_EQ(value("document.activeElement === document.querySelector('" + row(two) + " .preset-handle')"), true);

  // --- Reordered back with a mouse drag of the handle below the other row ---
  markLog();
  ASSERT_NO_FATAL_FAILURE(dragTo(row(two) + " .preset-handle", "Math.round(document.querySelector('" + row(one) +
                                                                   "').getBoundingClientRect().bottom + 6)"));
  ASSERT_TRUE(waitForUserList({{one, renamed}, {two, "Late Night"}})) << log();
  EXPECT_EQ(orderFile(), json({one, two}));
  EXPECT_EQ(shownUserRows(), (Rows{{one, renamed}, {two, "Late Night"}}));
  // Counted once whatever the page posted during the drag has been answered.
  ASSERT_NO_FATAL_FAILURE(waitForAnswersToWhatThePagePosted());
  EXPECT_EQ(eventsOf("presetSaved").size(), 0u);
  EXPECT_EQ(statesOf("promptPresets").size(), 1u) << "one drag, one reorder";

  // --- Deleted: first one that is not current, then the current one ---
  // Delete asks once more on the same button ("Delete?"); the second
  // click deletes.
  const auto deleteWithTwoClicks = [&](const std::string& id) {
    const std::string button = row(id) + " .preset-delete";
    step("e2e.click('" + button + "'); const b = document.querySelector('" + button +
         "'); if (b.textContent !== 'Delete?') throw new Error('not armed: ' + b.textContent); e2e.click('" + button +
         "');");
  };
  markLog();
  deleteWithTwoClicks(one);
  ASSERT_TRUE(waitForUserList({{two, "Late Night"}})) << log();
  EXPECT_FALSE(fs::exists(userFile(one)));
  EXPECT_EQ(userFileIds(), std::vector<std::string>{two});
  EXPECT_EQ(orderFile(), json({two}));
  EXPECT_EQ(shownUserRows(), (Rows{{two, "Late Night"}}));
  EXPECT_EQ(currentState()["currentPrompt"].value("id", ""), two);

  markLog();
  deleteWithTwoClicks(two);
  ASSERT_TRUE(waitForUserList({})) << log();
  EXPECT_EQ(userFileIds(), std::vector<std::string>{});
  EXPECT_EQ(orderFile(), json::array());
  ASSERT_TRUE(waitForSlowState([](const json& s) {
    return s["currentPrompt"] == json{{"kind", "unsaved"}, {"name", "Late Night"}};
  })) << log();
  // The unsaved style keeps its tokens and stays saveable.
  EXPECT_EQ(currentState()["quarnTokens"], keys_preset["tokens"]);
  EXPECT_EQ(shownUserRows(), Rows{});
  EXPECT_EQ(value("document.querySelector('#preset-groups .preset-group.user .hint') !== null"), true);
  EXPECT_EQ(value("document.querySelector('#prompt-current').textContent.includes('Late Night')"), true);

  quitWithCtrlQ();
  expectNoPageErrors();
}

// MIDI from the test source: the note-ons and control changes of each
// packet reach the page in the order written (whatever else the packets
// hold is skipped), and the MIDI display shows the last one.
TEST_F(PresetsPageTest, MidiFromTheTestSourceReachesThePageInOrder) {
  const std::string fifo = home_ / "midi.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading too, so the application never sees its end.
  const int midi = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(midi, 0);
  PrivateSink sink("midi");
  ASSERT_TRUE(sink.loaded());
  useSink(sink);
  start("e2e-presets-midi.log", {}, {{"TAMBORIL_MIDI_TEST_SOURCE", fifo}});
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  EXPECT_EQ(value("document.querySelector('#midi-last').textContent"), "—");

  const auto write = [&](const std::string& text) {
    ASSERT_EQ(::write(midi, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto note = [](int channel, int number, int velocity) {
    return json{{"type", "note"}, {"channel", channel}, {"number", number}, {"value", velocity}};
  };
  const auto cc = [](int channel, int number, int value) {
    return json{{"type", "cc"}, {"channel", channel}, {"number", number}, {"value", value}};
  };

  struct Batch {
    const char* name;
    std::string lines;
    std::vector<json> expected;
    const char* shown;  // the display's text for the last event
  };
  std::vector<Batch> batches = {
      {"one note", "20933C64\n", {note(3, 60, 100)}, "Note 60 · 100 · ch 4"},
      {"several per packet, with what is skipped between",
       // note-on, CC; note-off and a velocity-0 note-on (not forwarded);
       // a System Exclusive (2 words), a MIDI 2.0 note (2 words) and a
       // 128-bit message (4 words) walked over; then a note.
       "20B0077F 20800000 20953C00\n30010000 00000000 40903C00 FFFF0000 50000000 0 0 0 209F4060\n",
       {cc(0, 7, 127), note(15, 64, 96)},
       "Note 64 · 96 · ch 16"},
      {"a message cut short by the packet's end ends the packet; the next packet reads on",
       "20914501 40903C00\nnot midi\n20B5400C\n",
       {note(1, 69, 1), cc(5, 64, 12)},
       "CC 64 · 12 · ch 6"},
  };
  // Many packets, written at once.
  Batch burst{"a burst of packets", "", {}, nullptr};
  for (int i = 0; i < 40; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "209%X%02X%02X\n", i % 16, 20 + i, 1 + i);
    burst.lines += line;
    burst.expected.push_back(note(i % 16, 20 + i, 1 + i));
  }
  burst.shown = "Note 59 · 40 · ch 8";
  batches.push_back(burst);

  std::vector<json> all;
  for (const Batch& b : batches) {
    SCOPED_TRACE(b.name);
    markLog();
    write(b.lines);
    ASSERT_TRUE(
        pollUntil([&] { return eventsOf("midiEvent").size() >= b.expected.size() || !app_->running(); }, kStepBound))
        << log();
    // Nothing more comes: the display's count stops at what arrived.
    all.insert(all.end(), b.expected.begin(), b.expected.end());
    ASSERT_TRUE(pollUntil(
        [&] { return value("Number(document.querySelector('#midi-led').dataset.events || 0)") == all.size(); },
        kStepBound))
        << value("document.querySelector('#midi-led').dataset.events");
    EXPECT_EQ(eventsOf("midiEvent"), b.expected);
    EXPECT_EQ(value("document.querySelector('#midi-last').textContent"), b.shown);
  }

  // The recent list (in the developer drawer) holds the last twelve, newest
  // first.
  const json recent = value("Array.from(document.querySelectorAll('#midi-log li')).map((li) => li.textContent)");
  ASSERT_TRUE(recent.is_array());
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent[0], "Note 59 · 40 · ch 8");
  EXPECT_EQ(recent[11], "Note 48 · 29 · ch 13");

  quitWithCtrlQ();
  expectNoPageErrors();
  ::close(midi);
}

}  // namespace
}  // namespace tamboril::app::testing
