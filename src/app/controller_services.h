#pragma once
// What the controller runs against. The application passes the process-wide
// defaults (all fields empty); tests pass their own queue, settings, audio
// backend, dialogs and clock, so the controller runs without a display.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamboril::platform {
class MainQueue;
class BackgroundQueue;
class Settings;
}  // namespace tamboril::platform
namespace tamboril::audio {
class DeviceBackend;
}

namespace tamboril::app {

class FilePanels;

struct ControllerServices {
  platform::MainQueue* queue = nullptr;                 // the main queue
  platform::BackgroundQueue* background = nullptr;      // the worker pool
  platform::Settings* settings = nullptr;               // the user's settings
  std::shared_ptr<audio::DeviceBackend> audio_backend;  // PulseAudio when empty
  std::shared_ptr<FilePanels> panels;                   // GTK file choosers when empty
  std::function<double()> uptime;                       // monotonic seconds; the system clock when empty
  // The command line, program name first. main() writes the parsed
  // --skip_model_load and --releases_url back into it in one form each
  // ("--skip_model_load" when set, "--releases_url=<url>"), whatever form the
  // user typed (normalizedProcessArguments in launch_options.h).
  std::vector<std::string> process_arguments;
};

}  // namespace tamboril::app
