// Skeleton of the controller: the page host's properties and the menu and
// shutdown entry points. The controller's work is filled in around it.
#include "app/tamboril_controller.h"

#include "processor/tamboril_processor.h"

namespace tamboril::app {

TamborilController::TamborilController(TamborilProcessor* processor, const TamborilLaunchOptions& launch,
                                       ControllerServices services)
    : VerdelWebHostController(services.queue), processor_(processor), launch_(launch), services_(std::move(services)) {
  setInitialViewSize({1200, 750});
  setAppKeyPrefix("Tamboril");
  setUiDirectoryName("ui");
}

TamborilController::~TamborilController() = default;

void TamborilController::toggleDevDrawer() { sendEvent("toggleDevDrawer", nullptr); }

void TamborilController::shutdown() {
  if (processor_) processor_->stop();
}

void TamborilController::uiDidBecomeReady() { sendStateUpdate({{"isPlaying", false}, {"isLoading", false}}); }

}  // namespace tamboril::app
