/*
 * Fetches a JSON list of releases, decides whether its first entry is newer than the running
 * version, and hands the answer to whoever asked. The first check starts the request; callers that
 * arrive while it runs wait in s_pending, and later ones are answered from s_update. The stored
 * record is unfiltered: the skipped version is applied each time the record is handed out, so a
 * new skip takes effect without another request. The process facts have their own mutex and must
 * be set before the first check, which reads the version and address as it starts.
 */
#include "library/verdel_update_checker.h"

#include <curl/curl.h>

#include <mutex>

#include "library/http_client.h"
#include "library/library_context.h"
#include "library/version_compare.h"
#include "platform/log.h"

#ifndef TAMBORIL_VERSION
#define TAMBORIL_VERSION "0"
#endif

namespace tamboril::library {

using nlohmann::json;

namespace {

// Main-queue state.
bool s_checked = false;
// Empty both before a check and after one that found nothing; s_checked tells the two apart.
VerdelUpdateChecker::Record s_update;
// Holds a value exactly while a check is under way, which is what keeps a second request from
// starting.
std::optional<std::vector<VerdelUpdateChecker::Completion>> s_pending;

// Process facts, written by main() before the loop runs.
std::mutex g_facts_mutex;
std::vector<std::string> g_arguments;
std::string g_flag_url;
std::string g_version_override;

// Judges syntax alone: the flag admits schemes that this libcurl cannot transfer, but text without
// a scheme is refused.
bool parses_as_url(const std::string& text) {
  if (text.empty()) return false;
  CURLU* url = curl_url();
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

void deliver(VerdelUpdateChecker::Record result) {
  s_checked = true;
  s_update = result;
  // A moved-from optional still holds a value, so the reset is what ends the waiting state. Both
  // come before the loop, so a completion that calls back in cannot alter the list being walked.
  auto pending = std::move(s_pending);
  s_pending.reset();
  if (!pending) return;
  for (auto& completion : *pending) {
    if (completion) completion(VerdelUpdateChecker::unlessSkipped(result));
  }
}

}  // namespace

void VerdelUpdateChecker::setProcessArguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> lock(g_facts_mutex);
  g_arguments = std::move(arguments);
}

void VerdelUpdateChecker::setReleasesURLFlag(std::string value) {
  std::lock_guard<std::mutex> lock(g_facts_mutex);
  g_flag_url = std::move(value);
}

void VerdelUpdateChecker::setRunningVersion(std::string version) {
  std::lock_guard<std::mutex> lock(g_facts_mutex);
  g_version_override = std::move(version);
}

std::string VerdelUpdateChecker::runningVersion() {
  std::lock_guard<std::mutex> lock(g_facts_mutex);
  if (!g_version_override.empty()) return g_version_override;
  const char* built = TAMBORIL_VERSION;
  return *built ? built : "0";
}

std::string VerdelUpdateChecker::releasesURL() {
  static const std::string kArgument = "--releases_url=";
  std::vector<std::string> arguments;
  std::string flag;
  {
    // Copied out so that the URL parsing below runs without the lock.
    std::lock_guard<std::mutex> lock(g_facts_mutex);
    arguments = g_arguments;
    flag = g_flag_url;
  }
  for (const auto& a : arguments) {
    if (a.compare(0, kArgument.size(), kArgument) == 0 && parses_as_url(a.substr(kArgument.size()))) {
      return a.substr(kArgument.size());
    }
  }
  if (parses_as_url(flag)) return flag;
  return LibraryContext::storeBaseURL() + "/quillon-public/quillon-apps/releases.json";
}

VerdelUpdateChecker::Record VerdelUpdateChecker::updateFromDocument(const std::string& document,
                                                                    const std::string& running) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends as "no update" on the next line.
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  json releases = json::array();
  if (auto it = doc.find("releases"); it != doc.end() && it->is_array()) releases = *it;
  // The first entry alone decides whether there is an update, so the document must list the newest
  // first: running 1.2 against 1.1, 1.3 yields nothing.
  if (releases.empty() || !releases[0].is_object()) return std::nullopt;
  const json& first = releases[0];
  auto version = first.find("version");
  auto url = first.find("url");
  if (version == first.end() || !version->is_string()) return std::nullopt;
  if (url == first.end() || !url->is_string()) return std::nullopt;
  const std::string v = version->get<std::string>();
  const std::string u = url->get<std::string>();
  if (!isNewerVersion(v, running) || u.compare(0, 8, "https://") != 0) return std::nullopt;
  json newer = json::array();
  // Gathers the notes of each newer release, for users several versions behind: running 1.2 with
  // 1.4, 1.3 and 1.2 listed keeps 1.4 and 1.3. A malformed entry is passed over without losing the
  // rest.
  for (const auto& release : releases) {
    if (!release.is_object()) continue;
    auto rv = release.find("version");
    if (rv == release.end() || !rv->is_string() || !isNewerVersion(rv->get<std::string>(), running)) continue;
    json notes = json::array();
    if (auto n = release.find("notes"); n != release.end() && n->is_array()) {
      for (const auto& note : *n) {
        if (note.is_string()) notes.push_back(note);
      }
    }
    newer.push_back(json{{"version", *rv}, {"notes", notes}});
  }
  return json{{"version", v}, {"url", u}, {"releases", newer}};
}

void VerdelUpdateChecker::checkWithCompletion(Completion completion) {
  // The flags below need no lock because they are read and changed in main-queue tasks.
  LibraryContext::onMain([completion] {
    if (s_checked) {
      if (completion) completion(unlessSkipped(s_update));
      return;
    }
    if (s_pending) {
      s_pending->push_back(completion);
      return;
    }
    s_pending = std::vector<Completion>{completion};
    const std::string running = runningVersion();
    const std::string address = releasesURL();
    HttpRequest request;
    request.url = address;
    request.timeout_ms = kTimeoutMs;
    request.allow_file_scheme = true;
    LibraryContext::http().get(std::move(request), [address, running](HttpResponse response) {
      Record result;
      // A response that did not come over HTTP, such as a local file, has no status to judge and
      // fails only by its error.
      bool failed = response.error || (response.is_http && response.status != 200);
      if (failed) {
        std::string why = response.error ? response.error->description : "HTTP " + std::to_string(response.status);
        platform::system_log("VerdelUpdateChecker: no update info from %s (%s)", address.c_str(), why.c_str());
      } else {
        result = updateFromDocument(response.body, running);
        std::string what = result ? "update to " + (*result)["version"].get<std::string>() : "no update";
        platform::system_log("VerdelUpdateChecker: %s (running %s)", what.c_str(), running.c_str());
      }
      // A failed request delivers an empty record by the same path, so it too counts as the
      // finished check and later callers get "no update".
      LibraryContext::onMain([result] { deliver(result); });
    });
  });
}

VerdelUpdateChecker::Record VerdelUpdateChecker::currentUpdate() { return unlessSkipped(s_update); }

void VerdelUpdateChecker::skipVersion(const std::string& version) {
  LibraryContext::settings().set_string(kSkippedVersionKey, version);
}

// A skip covers the skipped version and everything older: after skipping 1.3, a 1.3 record is
// withheld while 1.3.1 or 1.4 passes. A stored value that is not text counts as no skip.
VerdelUpdateChecker::Record VerdelUpdateChecker::unlessSkipped(const Record& record) {
  if (!record) return record;
  std::optional<json> skipped = LibraryContext::settings().get(kSkippedVersionKey);
  if (!skipped || !skipped->is_string()) return record;
  auto v = record->find("version");
  if (v == record->end() || !v->is_string()) return std::nullopt;
  return isNewerVersion(v->get<std::string>(), skipped->get<std::string>()) ? record : std::nullopt;
}

// Drops waiting completions uncalled. A request still running would deliver afterwards and set
// s_checked again, so call this when none is.
void VerdelUpdateChecker::resetForTesting() {
  s_checked = false;
  s_update.reset();
  s_pending.reset();
}

}  // namespace tamboril::library
