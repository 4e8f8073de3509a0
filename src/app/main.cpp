// The process entry: the command-line flags, the positional rule, then the
// application with its window until the user quits.
#include <absl/flags/flag.h>
#include <absl/flags/parse.h>
#include <absl/flags/usage.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/launch_options.h"
#include "app/test_driver.h"
#include "library/http_client.h"
#include "library/verdel_update_checker.h"
#include "platform/background_queue.h"
#include "platform/main_queue.h"

// Every default is unset. An optional flag takes an explicit value
// ("--cfg=true", "--top_k 12"); "--cfg=" leaves it unset.
ABSL_FLAG(std::string, input_file, "", "Input audio file to use instead of the microphone.");
ABSL_FLAG(std::optional<float>, temperature, std::nullopt, "Sampling temperature.");
ABSL_FLAG(std::optional<int>, top_k, std::nullopt, "Top-k sampling.");
ABSL_FLAG(std::optional<float>, cfg_tonalis, std::nullopt, "Style (Tonalis) CFG scale.");
ABSL_FLAG(std::optional<float>, cfg_audio, std::nullopt, "Input (audio) CFG scale.");
ABSL_FLAG(std::optional<float>, io_offset_frames, std::nullopt, "I/O offset, in frames.");
ABSL_FLAG(std::optional<int>, virtual_capacity, std::nullopt, "Playback cushion, in samples.");
ABSL_FLAG(std::optional<float>, loopback_gain, std::nullopt, "Audio loopback gain.");
ABSL_FLAG(std::optional<bool>, loopback_tokens, std::nullopt, "Loop back Sondrel tokens instead of audio.");
ABSL_FLAG(std::optional<bool>, cfg, std::nullopt, "Force CFG on or off, overriding model metadata.");
ABSL_FLAG(std::optional<bool>, distilled, std::nullopt, "Force distilled mode, overriding model metadata.");
ABSL_FLAG(std::optional<bool>, dad_alpha, std::nullopt, "Force DAD alpha, overriding model metadata.");
ABSL_FLAG(bool, skip_model_load, false, "Don't load a model at launch.");
ABSL_FLAG(std::string, releases_url, "", "Where to check for a newer release (releases.json); file:// works too.");

namespace {

tamboril::app::LaunchFlags parsedFlags() {
  tamboril::app::LaunchFlags flags;
  flags.options.input_file = absl::GetFlag(FLAGS_input_file);
  flags.options.temperature = absl::GetFlag(FLAGS_temperature);
  flags.options.top_k = absl::GetFlag(FLAGS_top_k);
  flags.options.cfg_tonalis = absl::GetFlag(FLAGS_cfg_tonalis);
  flags.options.cfg_audio = absl::GetFlag(FLAGS_cfg_audio);
  flags.options.io_offset_frames = absl::GetFlag(FLAGS_io_offset_frames);
  flags.options.virtual_capacity = absl::GetFlag(FLAGS_virtual_capacity);
  flags.options.loopback_gain = absl::GetFlag(FLAGS_loopback_gain);
  flags.options.loopback_tokens = absl::GetFlag(FLAGS_loopback_tokens);
  flags.options.cfg = absl::GetFlag(FLAGS_cfg);
  flags.options.distilled = absl::GetFlag(FLAGS_distilled);
  flags.options.dad_alpha = absl::GetFlag(FLAGS_dad_alpha);
  flags.skip_model_load = absl::GetFlag(FLAGS_skip_model_load);
  flags.releases_url = absl::GetFlag(FLAGS_releases_url);
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamboril;
  // GTK takes its own options (--display and the like) out of argv first.
  // Without a display the usage and help paths still work; the window
  // cannot open, which is reported after them.
  const bool have_display = gtk_init_check(&argc, &argv);
  // Numbers are read and written with a decimal point whatever the locale.
  std::setlocale(LC_NUMERIC, "C");

  const std::vector<std::string> arguments(argv, argv + argc);
  absl::SetProgramUsageMessage(app::kProgramUsage);
  const std::vector<char*> positional_args = absl::ParseCommandLine(argc, argv);
  const std::vector<std::string> positional(positional_args.begin(), positional_args.end());
  const app::LaunchFlags flags = parsedFlags();
  const std::optional<app::TamborilLaunchOptions> options = app::launchOptionsFor(positional, flags);
  if (!options) {
    std::fputs(app::usageErrorText().c_str(), stderr);
    return 1;
  }
  if (!have_display) {
    std::fprintf(stderr, "tamboril: cannot open the display %s\n", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return 1;
  }

  const std::vector<std::string> process_arguments = app::normalizedProcessArguments(arguments, flags);
  library::VerdelUpdateChecker::setProcessArguments(process_arguments);
  library::VerdelUpdateChecker::setReleasesURLFlag(flags.releases_url);

  auto delegate = std::make_unique<app::AppDelegate>(*options, process_arguments);
  delegate->applicationDidFinishLaunching();
  // End-to-end tests only: lines of JavaScript for the page, from the FIFO
  // that TAMBORIL_TEST_DRIVER names.
  std::unique_ptr<app::TestDriver> test_driver = app::TestDriver::fromEnvironment(*delegate->controller());
  gtk_main();
  test_driver.reset();

  // Nothing runs on the main loop any more: end the network and the worker
  // jobs before the controller and the processor go.
  library::HttpClient::shared().shutdown();
  platform::MainQueue::main().shutdown();
  platform::BackgroundQueue::global().shutdown();
  delegate.reset();
  return 0;
}
