/*
 * Each service is looked up when it is asked for: an override pointer if one is installed,
 * otherwise the process-wide default. The base URLs go through the same settings lookup on each
 * call, so a changed setting applies to the next URL built.
 */
#include "library/library_context.h"

#include <atomic>

namespace tamboril::library {

namespace {

// These pointers are borrowed: nothing here deletes them, so an installed object must outlive its
// last use through this class.
std::atomic<platform::MainQueue*> g_queue{nullptr};
std::atomic<platform::Settings*> g_settings{nullptr};
std::atomic<HttpClient*> g_http{nullptr};

std::string base_url(const char* key, const char* fallback) {
  std::string url = LibraryContext::settings().get_string(key, "");
  if (url.empty()) url = fallback;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

platform::MainQueue& LibraryContext::mainQueue() {
  platform::MainQueue* q = g_queue.load();
  return q ? *q : platform::MainQueue::main();
}

platform::Settings& LibraryContext::settings() {
  platform::Settings* s = g_settings.load();
  return s ? *s : platform::Settings::standard();
}

HttpClient& LibraryContext::http() {
  HttpClient* c = g_http.load();
  return c ? *c : HttpClient::shared();
}

void LibraryContext::setMainQueue(platform::MainQueue* queue) { g_queue.store(queue); }
void LibraryContext::setSettings(platform::Settings* settings) { g_settings.store(settings); }
void LibraryContext::setHttp(HttpClient* client) { g_http.store(client); }

std::string LibraryContext::hubBaseURL() { return base_url(kHubURLKey, kDefaultHubURL); }
std::string LibraryContext::storeBaseURL() { return base_url(kStoreURLKey, kDefaultStoreURL); }

void LibraryContext::onMain(platform::MainQueue::Task task) { mainQueue().post(std::move(task)); }

}  // namespace tamboril::library
