// Audio prompts from a file, the input file and the demos that replace the
// live input, and the two exports (the recorded audio, the encoded tokens)
// with their save dialogs.
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "app/bundle.h"
#include "app/export_names.h"
#include "app/file_panels.h"
#include "app/prompt_picks.h"
#include "app/tamboril_controller.h"
#include "audio/audio_prompt_reader.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "processor/exporters.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr char kAudioSaveDirKey[] = "Tamboril_AudioSaveDir";
constexpr char kPromptPanelMessage[] = "Select an audio file for the prompt";
constexpr char kInputPanelMessage[] = "Select an audio file to use instead of the microphone";
constexpr char kTokensFileName[] = "encoded_tokens.bin";
constexpr char kDemoFolder[] = "demo";

// A file name as text the page can show (names that are not UTF-8 get
// replacement characters).
std::string displayName(const std::string& file_name) {
  gchar* text = g_filename_display_name(file_name.c_str());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The name without its extension ("clip.wav" gives "clip"; a leading dot
// starts no extension).
std::string withoutExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

FilePanels* TamborilController::panels() const {
  if (!services_.panels) {
    platform::system_log("[tamboril] No file dialogs in this run.");
    return nullptr;
  }
  return services_.panels.get();
}

// --- Audio prompt ---

void TamborilController::loadAudioPrompt() {
  FilePanels* dialogs = panels();
  if (!dialogs) return;
  std::weak_ptr<int> alive = alive_;
  dialogs->openAudioFile(kPromptPanelMessage, [this, alive](const std::string& path) {
    if (alive.lock() && !shut_down_) loadAudioPromptAtPath(path, std::nullopt);
  });
}

void TamborilController::loadAudioPromptAtPath(const std::string& path, const std::optional<std::string>& preset_name) {
  const std::uint64_t pick = prompt_picks_->pick();
  const std::string file_name = displayName(fs::path(path).filename().string());
  std::shared_ptr<PromptPicks> picks = prompt_picks_;
  TamborilProcessor* processor = processor_;
  platform::MainQueue* main = &queue();
  std::weak_ptr<int> alive = alive_;
  runBackgroundJob([this, alive, picks, processor, main, pick, path, file_name, preset_name] {
    std::optional<PromptPicks::Decoded> decoded;
    try {
      PromptPicks::Decoded clip{
          file_name, preset_name ? *preset_name : withoutExtension(file_name), preset_name.has_value(), {}};
      if (VerdelReadAudioPromptSamples(path, clip.samples)) decoded = std::move(clip);
    } catch (const std::bad_alloc&) {
      decoded.reset();  // counts as a clip that cannot be read
    }
    // The clip goes to the processor from here, in the order of the picks;
    // the page's record of it follows on the main queue, in the same order.
    picks->settle(pick, std::move(decoded), [&](std::uint64_t, const PromptPicks::Decoded& clip) {
      processor->set_audio_prompt(clip.label, clip.samples.data(), clip.samples.size());
      json prompt = {{"kind", clip.preset ? "preset" : "audio"}, {"name", clip.name}, {"filename", clip.label}};
      main->post([this, alive, prompt = std::move(prompt)] {
        if (!alive.lock() || shut_down_) return;
        current_prompt_ = prompt;
        resetStyleTweaks();
      });
    });
  });
}

// --- Input file and demos ---

void TamborilController::pickInputFile() {
  FilePanels* dialogs = panels();
  if (!dialogs) return;
  std::weak_ptr<int> alive = alive_;
  dialogs->openAudioFile(kInputPanelMessage, [this, alive](const std::string& path) {
    if (alive.lock() && !shut_down_) changeInputToFile(path, 0, is_playing_);
  });
}

void TamborilController::changeInputToFile(const std::optional<std::string>& path, std::int64_t demo, bool playing) {
  // A calibration (started or only asked for) measured the input being
  // replaced.
  abandonCalibration();
  if (playing) stopPreview();
  calibration_pending_ = false;
  demo_ = demo;
  config_.input_file_path = path ? *path : std::string();
  is_playing_ = playing;
  restartOutputSilence();
  loadIoOffset();
  restartProcessor();
}

std::string TamborilController::demoPath(std::int64_t index) {
  // The demos are ours: "demo<n>" in the bundle's demo folder, in any file
  // type the audio reader decodes (the first by name when there are several).
  const std::string stem = "demo" + std::to_string(index);
  const fs::path folder = fs::path(bundleResourcesPath()) / kDemoFolder;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    const std::string extension = file.extension().string();
    if (file.stem().string() != stem || extension.size() < 2) continue;
    if (!is_readable_audio_extension(extension.substr(1))) continue;
    std::error_code type_error;
    if (fs::is_regular_file(file, type_error)) found.push_back(file.string());
  }
  if (found.empty()) return std::string();
  return *std::min_element(found.begin(), found.end());
}

void TamborilController::startDemo(std::int64_t index) {
  const std::string path = demoPath(index);
  if (path.empty()) {
    last_error_ = "Demo " + std::to_string(index) + " not found";
    return;
  }
  changeInputToFile(path, index, true);
}

void TamborilController::useLiveInput() {
  if (isFileInput()) changeInputToFile(std::nullopt, 0, false);
}

// --- Exports ---

std::string TamborilController::audioSaveBaseName() const {
  const json* name = nullptr;
  if (current_prompt_.is_object()) {
    auto it = current_prompt_.find("name");
    if (it != current_prompt_.end() && it->is_string()) name = &*it;
  }
  return exportBaseName(name ? name->get<std::string>() : std::string());
}

std::string TamborilController::audioSaveFolder() {
  const std::string remembered = settings().get_string(kAudioSaveDirKey, "");
  std::error_code ec;
  if (!remembered.empty() && fs::is_directory(remembered, ec)) return remembered;
  if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC)) return music;
  return g_get_home_dir();
}

void TamborilController::saveAudio() {
  FilePanels* dialogs = panels();
  if (!dialogs) return;
  const std::string folder = audioSaveFolder();
  const std::string name = freeExportFileName(folder, audioSaveBaseName());
  std::weak_ptr<int> alive = alive_;
  dialogs->saveFile(name, "wav", folder, [this, alive](const std::string& path) {
    if (!alive.lock() || shut_down_) return;
    settings().set_string(kAudioSaveDirKey, fs::path(path).parent_path().string());
    TamborilSaveAudio(*processor_, path);
  });
}

void TamborilController::saveTokens() {
  FilePanels* dialogs = panels();
  if (!dialogs) return;
  std::weak_ptr<int> alive = alive_;
  dialogs->saveFile(kTokensFileName, "bin", "", [this, alive](const std::string& path) {
    if (alive.lock() && !shut_down_) TamborilSaveTokens(*processor_, path);
  });
}

}  // namespace tamboril::app
