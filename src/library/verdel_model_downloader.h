#pragma once
// Lists, describes and downloads the models of the current download profile
// and installs the profile's shared resources, from the model hub (or, when
// the back-end selector says so, from the object store). Class-level
// operations only. Every callback of the public operations arrives on the
// main queue, asynchronously, in the order it was made.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/download_chain.h"
#include "library/library_error.h"

namespace tamboril::library {

enum VerdelDownloaderApp : int {
  VerdelDownloaderAppZentra2 = 0,
  VerdelDownloaderAppZentra3 = 1,
};

class VerdelModelDownloader {
 public:
  using Progress = DownloadChain::Progress;
  using Completion = DownloadChain::Completion;
  using ListCompletion = std::function<void(std::vector<std::string> names, std::optional<LibraryError> error)>;
  using Descriptions = std::map<std::string, std::string>;
  using DescriptionsCompletion = std::function<void(Descriptions descriptions)>;
  using DataCompletion = std::function<void(std::optional<std::string> data, std::optional<LibraryError> error)>;

  static constexpr char kCustomResourcesPathKey[] = "Quillon_CustomResourcesPath";
  static constexpr char kBucket[] = "quillon-public";

  // Profile.
  static int app();
  static void setApp(int app);
  static nlohmann::json AppProfile();
  static std::vector<std::string> resourceFiles();
  static std::string modelPrefix();
  static std::string vaskRoot();
  static std::string vaskModelsPrefix();
  static bool useHuggingFace();

  // Model hub requests.
  static std::string hfTreeURLForPath(const std::string& repo_path);
  static std::string hfResolveURLForPath(const std::string& repo_path);

  // Listing and descriptions.
  static void listRemoteModelsWithCompletion(ListCompletion completion);
  static void fetchRemoteModelDescriptions(const std::vector<std::string>& names, DescriptionsCompletion completion);
  static std::optional<std::string> descriptionFromJSONData(const std::optional<std::string>& data);

  // Downloads.
  static void downloadModel(const std::string& name, Progress progress, Completion completion);
  static void initializeSharedResourcesWithProgress(Progress progress, Completion completion);
  static bool areSharedResourcesValid();

  // Callback wrappers: each call is delivered asynchronously on the main
  // queue with the same arguments.
  static Progress onMainQueueProgress(Progress progress);
  static Completion onMainQueueCompletion(Completion completion);

  // Model hub back end (callbacks run on the loader's thread unless wrapped).
  static void hfListRemoteModelsWithCompletion(ListCompletion completion);
  static void hfDownloadModel(const std::string& name, Progress progress, Completion completion);
  static void hfInitializeSharedResourcesWithProgress(Progress progress, Completion completion);

  // Object-store back end.
  static std::string vaskListingURL(const std::optional<std::string>& page_token);
  static std::string vaskObjectURL(const std::string& object_name);
  static std::string vaskPrefixQueryURL(const std::string& prefix, const std::optional<std::string>& page_token);
  static void sendVaskRequestToURL(const std::string& url, DataCompletion completion);
  static void vaskListRemoteModelsWithCompletion(ListCompletion completion);
  static void vaskDownloadModel(const std::string& name, Progress progress, Completion completion);
  static void vaskInitializeSharedResourcesWithProgress(Progress progress, Completion completion);

  // Bounds of the object store's paging.
  static constexpr size_t kMaxListingPages = 1000;
  // Description requests running at once.
  static constexpr size_t kMaxParallelDescriptions = 8;
};

// A JSON parse failure as an error of its own domain.
LibraryError jsonParseError(const std::exception& e);

}  // namespace tamboril::library
