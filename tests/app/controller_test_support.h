#pragma once
// Test support for the controller: a recording web view that parses the JSON
// out of every evaluated script, and a fixture that runs a controller without
// a display: its own main queue on a private GLib context, its own worker
// pool, a settings file and a home folder in a temporary folder, the fake
// audio backend, a fake uptime clock, and the test process's one processor.
//
// A test drives the controller as the page would: page(...) posts a message
// through the host's script-message entry point.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/file_panels.h"
#include "app/tamboril_controller.h"
#include "app/web_view.h"
#include "audio/device_backend_fake.h"
#include "library/http_client.h"
#include "library/library_context.h"
#include "library/verdel_update_checker.h"
#include "platform/background_queue.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "processor/tamboril_processor.h"
#include "support/temp_dir.h"

namespace tamboril::app::testing {

using nlohmann::json;
namespace fs = std::filesystem;

// What the page received, in order: state pushes (the object given to
// updateState) and events ({"name", "value"}).
class PageLog {
 public:
  struct Entry {
    bool is_event;
    json value;
  };

  void record(const std::string& script) {
    static const std::string kState = "if (window.updateState) { window.updateState(";
    static const std::string kEvent = "if (window.handleNativeEvent) { window.handleNativeEvent(";
    static const std::string kEnd = "); }";
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [prefix, is_event] : {std::pair{kState, false}, std::pair{kEvent, true}}) {
      if (script.compare(0, prefix.size(), prefix) == 0 && script.size() >= prefix.size() + kEnd.size()) {
        entries_.push_back(
            {is_event, json::parse(script.substr(prefix.size(), script.size() - prefix.size() - kEnd.size()))});
        return;
      }
    }
    ADD_FAILURE() << "unexpected script: " << script;
  }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  // Every state push (whole objects).
  std::vector<json> states() const {
    std::vector<json> out;
    for (const auto& e : entries())
      if (!e.is_event) out.push_back(e.value);
    return out;
  }
  // The values pushed for one state key, in order.
  std::vector<json> stateValues(const std::string& key) const {
    std::vector<json> out;
    for (const auto& e : entries())
      if (!e.is_event && e.value.contains(key)) out.push_back(e.value[key]);
    return out;
  }
  // The page's view of a key after every push so far (keys merge).
  json current(const std::string& key) const {
    auto values = stateValues(key);
    return values.empty() ? json() : values.back();
  }
  // The values of the events of one name, in order.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : entries())
      if (e.is_event && e.value["name"] == name) out.push_back(e.value["value"]);
    return out;
  }
  // Slow-state pushes: the state pushes that carry "params".
  std::vector<json> slowStates() const { return stateValuesOfWhole("params"); }
  // Names of the state keys / events in order, as "state:<key>" / "event:<name>".
  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (e.is_event) {
        out.push_back("event:" + e.value["name"].get<std::string>());
      } else {
        for (auto it = e.value.begin(); it != e.value.end(); ++it) out.push_back("state:" + it.key());
      }
    }
    return out;
  }

 private:
  std::vector<json> stateValuesOfWhole(const std::string& key) const {
    std::vector<json> out;
    for (const auto& e : entries())
      if (!e.is_event && e.value.contains(key)) out.push_back(e.value);
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class RecordingWebView : public WebView {
 public:
  explicit RecordingWebView(std::shared_ptr<PageLog> log) : log_(std::move(log)) {}
  void evaluateJavaScript(const std::string& script) override { log_->record(script); }
  void loadURL(const std::string&) override {}
  void loadFileURL(const std::string&, const std::string&) override {}

 private:
  std::shared_ptr<PageLog> log_;
};

// The processor's live parameters and run state as a fresh processor has
// them, so that each test starts from the same processor.
inline void resetProcessor(TamborilProcessor& p) {
  p.stop();
  // Ends any calibration and joins its worker: the shared processor lives
  // to the end of the process, past the test that started it.
  p.calibration_engine_.cancel();
  p.ui_update_cb_ = nullptr;
  p.temperature_ = 1.0f;
  p.top_k_ = 30;
  p.cfg_tonalis_ = 1.4f;
  p.cfg_audio_ = 0.6f;
  p.cfg_role_ = 3.6f;
  p.io_offset_frames_ = 1.5f;
  p.dad_alpha_ = 1.0f;
  p.loopback_ = false;
  p.paused_ = false;
  p.priming_ = false;
  p.volume_ = 1.0f;
  p.input_gain_db_ = 0.0f;
  p.output_gain_db_ = 0.0f;
  p.loopback_model_gain_ = 1.0f;
  p.loopback_input_gain_ = 1.0f;
  p.live_input_style_ = 0.1f;
  p.coarse_style_ = -0.7f;
  p.fine_style_ = -0.7f;
  p.coarse_fine_cutoff_ = 3.0f;
  p.logit_guidance_enabled_ = true;
  p.mirror_obeys_role_ = false;
  p.force_silence_ = true;
  p.input_channel_mode_ = 0;
  p.target_role_ = 6;
  p.manual_delay_mode_ = false;
  p.set_style_variant(0);
  p.set_style_sub_variant(0);
  p.set_style_sub_sub_variant(0);
  p.set_style_resolution(4);
  p.config_ = ProcessorConfig{};
}

// Waits on `done`, running the main queue's posted work meanwhile (timers
// are not run: the tick is driven by the test).
inline bool waitFor(platform::MainQueue& queue, const std::function<bool()>& done, unsigned timeout_ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    queue.drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class ControllerFixture : public ::testing::Test {
 protected:
  // Every test of a binary shares one processor: imported model functions
  // bind to the first stream of the process.
  static TamborilProcessor& processor() {
    static TamborilProcessor* p = [] {
      auto* made = new TamborilProcessor();
      mlx::core::set_default_stream(made->cpu_stream_);
      return made;
    }();
    return *p;
  }

  void SetUp() override {
    ::setenv("VERDEL_HOME", (base_ / "vh").c_str(), 1);
    home_ = base_ / "vh/quillon-v3";
    models_ = home_ + "/models";
    context_ = g_main_context_new();
    queue_ = std::make_unique<platform::MainQueue>(context_);
    settings_ = std::make_unique<platform::Settings>(base_ / "settings.json");
    http_ = std::make_unique<library::HttpClient>();
    library::LibraryContext::setMainQueue(queue_.get());
    library::LibraryContext::setSettings(settings_.get());
    library::LibraryContext::setHttp(http_.get());
    // No network: the releases document is a local file (absent unless a
    // test writes it).
    library::VerdelUpdateChecker::resetForTesting();
    library::VerdelUpdateChecker::setProcessArguments(
        {"tamboril", "--releases_url=file://" + (base_ / "releases.json")});
    backend_->inputs = {{1, "mic", "Microphone", 2, 48000.0}, {3, "usb", "USB Interface", 2, 48000.0}};
    backend_->outputs = {{2, "speakers", "Speakers", 2, 48000.0}, {4, "hdmi", "HDMI", 2, 48000.0}};
    backend_->default_input = "mic";
    backend_->default_output = "speakers";
    resetProcessor(processor());
  }

  void TearDown() override {
    controller_.reset();
    background_.wait_idle();
    queue_->drain();
    http_->shutdown();
    queue_->shutdown();
    library::LibraryContext::setHttp(nullptr);
    library::LibraryContext::setSettings(nullptr);
    library::LibraryContext::setMainQueue(nullptr);
    library::VerdelUpdateChecker::setProcessArguments({});
    library::VerdelUpdateChecker::resetForTesting();
    http_.reset();
    queue_.reset();
    g_main_context_unref(context_);
    resetProcessor(processor());
  }

  ControllerServices services(std::vector<std::string> arguments = {"tamboril"}) {
    ControllerServices s;
    s.queue = queue_.get();
    s.background = &background_;
    s.settings = settings_.get();
    s.audio_backend = backend_;
    s.uptime = [this] { return now_; };
    s.panels = panels_;
    s.process_arguments = std::move(arguments);
    return s;
  }

  // A controller over a freshly reset processor, with the page attached (no
  // page load happens).
  TamborilController& make(const TamborilLaunchOptions& launch = {},
                           std::vector<std::string> arguments = {"tamboril"}) {
    controller_.reset();
    resetProcessor(processor());
    ::testing::internal::CaptureStderr();
    controller_ = std::make_unique<TamborilController>(&processor(), launch, services(std::move(arguments)));
    controller_->viewDidAppear(
        [this](VerdelWebHostController&, const std::string&) { return std::make_unique<RecordingWebView>(page_); });
    startup_log_ = ::testing::internal::GetCapturedStderr();
    return *controller_;
  }

  // Posts a message as the page does.
  void post(const json& body) { controller_->didReceiveScriptMessage("auHost", body); }

  bool waitFor(const std::function<bool()>& done, unsigned timeout_ms = 30000) {
    return testing::waitFor(*queue_, done, timeout_ms);
  }
  // Waits until no restart runs and the worker pool is idle.
  bool waitIdle() {
    return waitFor([this] {
      background_.wait_idle();
      queue_->drain();
      return !controller_->isLoading() && queue_->pending() == 0;
    });
  }

  // A fake model folder: any function file makes a folder a model folder.
  void fakeModel(const std::string& name) { writeText(models_ + "/" + name + "/model.mlxfn", "not a function"); }

  // The recorded input stream of the fake backend, fed by the test.
  void capture(float left, float right, std::uint32_t frames = 480) {
    std::vector<float> buffer(static_cast<size_t>(frames) * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
      buffer[2 * i] = left;
      buffer[2 * i + 1] = right;
    }
    ASSERT_NE(backend_->input, nullptr);
    backend_->input->capture(buffer.data(), frames, 0);
  }

  tamboril::testing::TempDir base_;
  std::string home_, models_;
  GMainContext* context_ = nullptr;
  std::unique_ptr<platform::MainQueue> queue_;
  platform::BackgroundQueue background_{2};
  std::unique_ptr<platform::Settings> settings_;
  std::unique_ptr<library::HttpClient> http_;
  std::shared_ptr<audio::testing::FakeBackend> backend_ = std::make_shared<audio::testing::FakeBackend>();
  std::shared_ptr<PageLog> page_ = std::make_shared<PageLog>();
  std::shared_ptr<FilePanels> panels_;  // none unless a test gives its own
  double now_ = 1000.0;
  std::unique_ptr<TamborilController> controller_;
  std::string startup_log_;
};

}  // namespace tamboril::app::testing
