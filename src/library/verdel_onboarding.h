#pragma once
// The object behind the page's first-run and model-management screens: it
// answers the page's model messages, pushes the results as state keys,
// keeps the record of remote models already seen and runs the first-run
// flow (shared resources, then optionally a first model). Main thread only.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/clipboard.h"
#include "library/library_error.h"

namespace tamboril::library {

class VerdelOnboarding {
 public:
  using SendState = std::function<void(const nlohmann::json& state)>;
  using LoadResources = std::function<bool(const std::string& resources_path)>;
  using SelectModel = std::function<void(const std::string& name)>;

  // initWithApp:sendState:
  VerdelOnboarding(int app, SendState send_state);
  ~VerdelOnboarding();
  VerdelOnboarding(const VerdelOnboarding&) = delete;
  VerdelOnboarding& operator=(const VerdelOnboarding&) = delete;

  void setLoadResources(LoadResources callback) { load_resources_ = std::move(callback); }
  void setSelectModel(SelectModel callback) { select_model_ = std::move(callback); }
  void setClipboard(std::shared_ptr<Clipboard> clipboard) { clipboard_ = std::move(clipboard); }

  // {"resourcesMissing", "downloadPath"}
  nlohmann::json initialState();

  // True for the eight model message types (even with a malformed body,
  // which is then ignored); false for any other type.
  bool handleMessage(const std::string& type, const nlohmann::json& body, void* window);

  // Runs `body` at once with the models folder.
  void withModelsDirectory(const std::function<void(const std::string& folder)>& body);
  std::vector<std::string> localModels();
  std::map<std::string, std::string> modelDescriptions() const { return descriptions_; }
  std::vector<std::string> appModelsInDirectory(const std::string& folder) const;

  void sendLocalModels();
  void listRemoteModels();
  void markModelsSeen(const nlohmann::json& names);
  std::vector<std::string> newModels();
  void downloadModel(const std::string& name);
  void deleteModel(const std::string& name);
  void initResources(const std::optional<std::string>& model_name);
  void selectDownloadFolderWithWindow(void* window);

  // The seen-models record in the home folder.
  static std::string SeenModelsPath();
  static nlohmann::json ReadSeenModels();
  static void WriteSeenModels(const nlohmann::json& record);

  // The error record of a progress key.
  static nlohmann::json FailedProgress(const LibraryError& error, double percent, const std::string& fallback);

 private:
  void push(const nlohmann::json& state);
  std::string prefix() const;

  int app_;
  SendState send_state_;
  std::map<std::string, std::string> descriptions_;
  std::optional<std::vector<std::string>> remote_models_;
  LoadResources load_resources_;
  SelectModel select_model_;
  std::shared_ptr<Clipboard> clipboard_;
  std::set<std::string> downloading_;  // models with a download chain running
  bool initializing_ = false;          // a first-run flow is running
  std::shared_ptr<int> alive_;         // callbacks hold it weakly
};

// The page's JSON text of a state push; text that is not valid UTF-8 is
// replaced rather than failing the push.
std::string pageJSONText(const nlohmann::json& value);

}  // namespace tamboril::library
