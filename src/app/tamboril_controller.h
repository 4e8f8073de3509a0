#pragma once
// The application's main controller: the page host of Tamboril. It owns the
// audio I/O, the calibration front end, the onboarding object, MIDI and the
// preset preview, and steers the processor from the page's messages.
// Main thread only, except for the processor's per-frame callback.

#include <memory>

#include "app/controller_services.h"
#include "app/tamboril_launch_options.h"
#include "app/verdel_web_host_controller.h"

namespace tamboril {
class TamborilProcessor;
}

namespace tamboril::app {

class TamborilController : public VerdelWebHostController {
 public:
  // initWithProcessor:launchOptions:
  TamborilController(TamborilProcessor* processor, const TamborilLaunchOptions& launch,
                     ControllerServices services = {});
  ~TamborilController() override;

  // Menu action: the page toggles its developer drawer.
  void toggleDevDrawer();
  // At application termination: stops the preview, the audio and the processor.
  void shutdown();

  void uiDidBecomeReady() override;

 private:
  TamborilProcessor* processor_;
  TamborilLaunchOptions launch_;
  ControllerServices services_;
};

}  // namespace tamboril::app
