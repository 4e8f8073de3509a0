#pragma once
// What the model library's class-level services run against: the main queue
// that receives their results, the settings store, the HTTP client and the
// base URLs of the model hub and the object store. The application uses the
// process-wide defaults; tests install their own.

#include <string>

#include "library/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"

namespace tamboril::library {

// Settings keys of the remote hosts (full base URLs: scheme, host, port).
inline constexpr char kHubURLKey[] = "Quillon_HubURL";
inline constexpr char kStoreURLKey[] = "Quillon_StoreURL";
inline constexpr char kDefaultHubURL[] = "https://huggingface.co";
inline constexpr char kDefaultStoreURL[] = "https://storage.googleapis.com";

class LibraryContext {
 public:
  static platform::MainQueue& mainQueue();
  static platform::Settings& settings();
  static HttpClient& http();

  // nullptr restores the process-wide default. Set before any request runs.
  static void setMainQueue(platform::MainQueue* queue);
  static void setSettings(platform::Settings* settings);
  static void setHttp(HttpClient* client);

  // Base URLs without a trailing "/".
  static std::string hubBaseURL();
  static std::string storeBaseURL();

  // Posts `task` to the main queue.
  static void onMain(platform::MainQueue::Task task);
};

}  // namespace tamboril::library
