/*
 * Lists remote models, fetches their descriptions and downloads model files and shared resources
 * from the host that useHuggingFace() selects. Repository, revision, name prefix and resource list
 * come from a profile chosen by the process-wide app number. HTTP answers are parsed on the
 * client's worker thread, and results, progress and completions are then posted to the main queue.
 * Both kinds of download fill a DownloadChain with entries of URL, file name, size and target
 * path, and hand it to runDownloadChain starting at index 0.
 */
#include "library/verdel_model_downloader.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>

#include "library/http_client.h"
#include "library/library_context.h"
#include "library/listing_size.h"
#include "library/model_names.h"
#include "library/paths.h"
#include "library/text_format.h"
#include "library/verdel_model_manager.h"
#include "platform/log.h"

namespace tamboril::library {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::system_log;

namespace {

// Read again for each profile lookup, so setApp affects URLs and prefixes built later but not
// those already captured by a running request.
std::atomic<int> s_app{0};

const char* const kCommonResources[] = {
    "resources/tonalis/audio_preprocessor.tflite",
    "resources/tonalis/mapper.tflite",
    "resources/tonalis/music_encoder.tflite",
    "resources/tonalis/pretrained_vector_quantizer.tflite",
    "resources/tonalis/spm.model",
    "resources/tonalis/text_encoder.tflite",
};

// The fallback replaces a body that is not valid UTF-8, such as binary data, so that its bytes
// cannot enter an error text.
std::string filter_body_text(const std::string& body, const char* fallback) {
  return isValidUtf8(body) ? body : std::string(fallback);
}

std::vector<std::string> keep_prefixed(std::vector<std::string> names, const std::string& prefix) {
  std::vector<std::string> kept;
  for (auto& n : names) {
    // Matching names are moved out of the function's own copy and keep their order, so a sorted
    // list stays sorted.
    if (n.compare(0, prefix.size(), prefix) == 0) kept.push_back(std::move(n));
  }
  return kept;
}

// Shared state of one description fetch; touched on the main queue only.
struct DescriptionFetch {
  std::deque<std::string> waiting;
  // Requests sent whose main-queue step has not run yet. It is raised before a request starts and
  // lowered in that step, which bounds the number in flight.
  size_t outstanding = 0;
  VerdelModelDownloader::Descriptions result;
  VerdelModelDownloader::DescriptionsCompletion completion;
  // Set once when the fetch begins, so its requests all go to the same host.
  bool hub = true;
};

// Declared ahead because the two functions call each other: a finished request starts the next
// one.
void start_next_descriptions(const std::shared_ptr<DescriptionFetch>& fetch);

void description_request(const std::shared_ptr<DescriptionFetch>& fetch, const std::string& name) {
  std::string url = fetch->hub ? VerdelModelDownloader::hfResolveURLForPath("models/" + name + "/description.json")
                               : VerdelModelDownloader::vaskObjectURL(VerdelModelDownloader::vaskModelsPrefix() + "/" +
                                                                      name + "/description.json");
  // The callback holds the shared pointer and thereby keeps the fetch alive until its last answer
  // has been handled.
  LibraryContext::http().get(HttpRequest::forURL(url), [fetch, name](HttpResponse response) {
    std::optional<std::string> description;
    if (!response.error && response.status == 200) {
      description = VerdelModelDownloader::descriptionFromJSONData(response.body);
    }
    // This callback runs on the worker thread, and the fetch has no lock, so the result map and
    // the counter are touched only after the hop to the main queue.
    LibraryContext::onMain([fetch, name, description] {
      if (description) fetch->result[name] = *description;
      // Failures count down too; otherwise a failed name would hold its slot for good and the
      // completion would never run. Such a name is simply absent from the result.
      --fetch->outstanding;
      start_next_descriptions(fetch);
    });
  });
}

void start_next_descriptions(const std::shared_ptr<DescriptionFetch>& fetch) {
  while (!fetch->waiting.empty() && fetch->outstanding < VerdelModelDownloader::kMaxParallelDescriptions) {
    std::string name = std::move(fetch->waiting.front());
    fetch->waiting.pop_front();
    ++fetch->outstanding;
    description_request(fetch, name);
  }
  // Both conditions are needed: the queue can be empty while requests are still out. An empty list
  // of names passes at once and delivers an empty map.
  if (fetch->waiting.empty() && fetch->outstanding == 0 && fetch->completion) {
    // Taken out and cleared before the call, so that the completion runs at most once even if this
    // function is entered again.
    auto completion = std::move(fetch->completion);
    fetch->completion = nullptr;
    completion(fetch->result);
  }
}

}  // namespace

LibraryError jsonParseError(const std::exception& e) {
  long code = 0;
  // The JSON library's exceptions carry a numeric id, which becomes the code; other exceptions
  // report 0.
  if (auto* pe = dynamic_cast<const json::exception*>(&e)) code = pe->id;
  return LibraryError{"json", code, e.what(), std::nullopt};
}

// ---- profile ----

int VerdelModelDownloader::app() { return s_app.load(); }
void VerdelModelDownloader::setApp(int app) { s_app.store(app); }

json VerdelModelDownloader::AppProfile() {
  // Any app number other than this one, including the initial 0, selects the second profile.
  const bool zentra3 = app() == VerdelDownloaderAppZentra3;
  json files = json::array();
  for (const char* f : kCommonResources) files.push_back(f);
  if (zentra3) {
    files.push_back("resources/sondrel/sondrel_encoder_step.mlxfn");
    files.push_back("resources/sondrel/sondrel_encoder_step_state.safetensors");
  } else {
    files.push_back("resources/sondrel/sondrel_encoder.mlxfn");
  }
  return json{
      {"hfRepo", zentra3 ? "arbanel/quillon-3" : "arbanel/quillon-2"},
      {"hfRevision", zentra3 ? "zentra3-3.0.0" : "zentra2-2.1.0"},
      {"vaskRoot", zentra3 ? "quillon-3" : "quillon-2"},
      {"modelPrefix", zentra3 ? "zentra3_" : "zentra2_"},
      {"resourceFiles", files},
  };
}

std::vector<std::string> VerdelModelDownloader::resourceFiles() {
  return AppProfile()["resourceFiles"].get<std::vector<std::string>>();
}
std::string VerdelModelDownloader::modelPrefix() { return AppProfile()["modelPrefix"].get<std::string>(); }
std::string VerdelModelDownloader::vaskRoot() { return AppProfile()["vaskRoot"].get<std::string>(); }
std::string VerdelModelDownloader::vaskModelsPrefix() { return vaskRoot() + "/models"; }
bool VerdelModelDownloader::useHuggingFace() { return true; }

// ---- hub requests ----

std::string VerdelModelDownloader::hfTreeURLForPath(const std::string& repo_path) {
  // The listing URL here and the file URL below take repository and revision from the same
  // profile, so listed files are fetched from the revision that was listed.
  json p = AppProfile();
  return LibraryContext::hubBaseURL() + "/api/models/" + p["hfRepo"].get<std::string>() + "/tree/" +
         p["hfRevision"].get<std::string>() + "/" + escapePath(repo_path);
}

std::string VerdelModelDownloader::hfResolveURLForPath(const std::string& repo_path) {
  json p = AppProfile();
  // escapePath keeps slashes and escapes the rest as needed: "models/zentra2_a/x y.bin" ends the
  // URL as "/resolve/zentra2-2.1.0/models/zentra2_a/x%20y.bin".
  return LibraryContext::hubBaseURL() + "/" + p["hfRepo"].get<std::string>() + "/resolve/" +
         p["hfRevision"].get<std::string>() + "/" + escapePath(repo_path);
}

// ---- wrappers ----

VerdelModelDownloader::Progress VerdelModelDownloader::onMainQueueProgress(Progress progress) {
  // Callback and text are captured by value, since the task runs after the caller's string may be
  // gone. The empty check sits in the task, so code further down can call the wrapper without
  // testing it.
  return [progress](const std::string& text, double fraction) {
    LibraryContext::onMain([progress, text, fraction] {
      if (progress) progress(text, fraction);
    });
  };
}

VerdelModelDownloader::Completion VerdelModelDownloader::onMainQueueCompletion(Completion completion) {
  return [completion](bool success, std::optional<LibraryError> error) {
    LibraryContext::onMain([completion, success, error] {
      if (completion) completion(success, error);
    });
  };
}

// ---- listing ----

void VerdelModelDownloader::listRemoteModelsWithCompletion(ListCompletion completion) {
  // Captured now, so the answer is filtered by the profile that was active when the listing was
  // requested.
  const std::string prefix = modelPrefix();
  // Filters on whatever thread the listing ends on and posts only the outcome. With an error, the
  // list handed over is empty.
  auto deliver = [completion, prefix](std::vector<std::string> names, std::optional<LibraryError> error) {
    std::vector<std::string> kept;
    if (!error) kept = keep_prefixed(std::move(names), prefix);
    LibraryContext::onMain([completion, kept = std::move(kept), error] {
      if (completion) completion(error ? std::vector<std::string>{} : kept, error);
    });
  };
  if (useHuggingFace()) {
    hfListRemoteModelsWithCompletion(deliver);
  } else {
    vaskListRemoteModelsWithCompletion(deliver);
  }
}

void VerdelModelDownloader::hfListRemoteModelsWithCompletion(ListCompletion completion) {
  const std::string url = hfTreeURLForPath("models");
  system_log("VerdelModelDownloader: Listing remote models from HuggingFace: %s", url.c_str());
  LibraryContext::http().get(HttpRequest::forURL(url), [completion](HttpResponse response) {
    if (response.error) {
      system_log("VerdelModelDownloader: HF network error: %s", response.error->description.c_str());
      completion({}, response.error);
      return;
    }
    if (response.status == 200) {
      json value;
      try {
        // The throwing form of parse is used here so that the parser's own message and id reach
        // the caller through jsonParseError.
        value = json::parse(response.body);
      } catch (const std::exception& e) {
        completion({}, jsonParseError(e));
        return;
      }
      if (!value.is_array()) {
        completion({}, downloader_error(104, "Failed to parse HF tree JSON."));
        return;
      }
      std::vector<std::string> names;
      for (const auto& item : value) {
        // Malformed entries are skipped one by one and do not fail the whole listing.
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto path = item.find("path");
        // The order of the tests matters: the iterator may be dereferenced only after the
        // comparison with end().
        if (type == item.end() || !type->is_string() || *type != "directory") continue;
        if (path == item.end() || !path->is_string()) continue;
        // The listing gives full repository paths: "models/zentra2_base" becomes "zentra2_base",
        // the form the prefix filter expects.
        std::string name = lastPathComponent(path->get<std::string>());
        if (!name.empty()) names.push_back(std::move(name));
      }
      sortCaseInsensitive(names);
      completion(std::move(names), std::nullopt);
      return;
    }
    std::string text = formatStatusText("HuggingFace API returned HTTP %ld: %s", response.status,
                                        filter_body_text(response.body, "(empty)"));
    system_log("VerdelModelDownloader: %s", text.c_str());
    completion({}, downloader_error(104, text));
  });
}

// ---- descriptions ----

void VerdelModelDownloader::fetchRemoteModelDescriptions(const std::vector<std::string>& names,
                                                         DescriptionsCompletion completion) {
  auto fetch = std::make_shared<DescriptionFetch>();
  fetch->waiting.assign(names.begin(), names.end());
  fetch->completion = std::move(completion);
  fetch->hub = useHuggingFace();
  // The first step is posted too, so the fetch state is touched on the main queue whatever thread
  // calls this.
  LibraryContext::onMain([fetch] { start_next_descriptions(fetch); });
}

std::optional<std::string> VerdelModelDownloader::descriptionFromJSONData(const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  // With exceptions switched off, a parse failure yields a discarded value, which is not an
  // object, so the next test covers bad JSON as well.
  json value = json::parse(*data, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("description");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  // An empty text counts as no description, which keeps the name out of the result map.
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- downloads ----

void VerdelModelDownloader::downloadModel(const std::string& name, Progress progress, Completion completion) {
  // Both callbacks are wrapped once here, so the download code may call them from the caller's
  // thread or the worker thread alike.
  Progress p = onMainQueueProgress(std::move(progress));
  Completion c = onMainQueueCompletion(std::move(completion));
  if (useHuggingFace()) {
    hfDownloadModel(name, p, c);
  } else {
    vaskDownloadModel(name, p, c);
  }
}

void VerdelModelDownloader::initializeSharedResourcesWithProgress(Progress progress, Completion completion) {
  Progress p = onMainQueueProgress(std::move(progress));
  // After an install, a stored custom resources folder must name the folder
  // installed into, or the resources just installed would be ignored.
  Completion c = onMainQueueCompletion([completion](bool success, std::optional<LibraryError> error) {
    // This body runs on the main queue and before the caller's completion, which therefore already
    // sees the updated folder. The has() test leaves an absent key absent, so the default folder
    // stays in force.
    platform::Settings& settings = LibraryContext::settings();
    if (success && settings.has(kCustomResourcesPathKey)) {
      settings.set_string(kCustomResourcesPathKey, quillon::paths::get_resources_dir());
    }
    if (completion) completion(success, error);
  });
  if (useHuggingFace()) {
    hfInitializeSharedResourcesWithProgress(p, c);
  } else {
    vaskInitializeSharedResourcesWithProgress(p, c);
  }
}

void VerdelModelDownloader::hfDownloadModel(const std::string& name, Progress progress, Completion completion) {
  progress("Fetching model metadata\u2026", 0.01);
  // The name is checked before it enters a URL or a local path. A refused name reports the same
  // error as a model without files.
  if (!isAcceptableModelName(name, modelPrefix())) {
    completion(false, downloader_error(106, "No files found for this model."));
    return;
  }
  const std::string url = hfTreeURLForPath("models/" + name);
  // Resolved before the request and captured, so a change of the models folder while the listing
  // is on its way does not redirect this download.
  const std::string models_dir = VerdelModelManager::currentModelsDirectory();
  LibraryContext::http().get(HttpRequest::forURL(url), [name, progress, completion, models_dir](HttpResponse response) {
    if (response.error) {
      completion(false, response.error);
      return;
    }
    if (response.status != 200) {
      completion(false, downloader_error(105, formatStatusText("HF tree API HTTP %ld: %s", response.status,
                                                               filter_body_text(response.body, ""))));
      return;
    }
    json value = json::parse(response.body, nullptr, false);
    if (!value.is_array()) {
      completion(false, downloader_error(105, "Invalid HF tree response."));
      return;
    }
    auto chain = std::make_shared<DownloadChain>();
    for (const auto& item : value) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      auto path = item.find("path");
      if (type == item.end() || !type->is_string() || *type != "file") continue;
      if (path == item.end() || !path->is_string()) continue;
      // Only "models/<name>/<one safe component>" may become a file.
      std::string repo_path = path->get<std::string>();
      std::optional<std::string> file = modelFileComponent(repo_path, name);
      if (!file) continue;
      // A size that is no byte count makes the listing unusable: it would
      // decide whether a download is complete.
      const std::optional<int64_t> size = listedFileSize(item);
      // Leaves the callback before any file has been requested, so nothing is downloaded from such
      // a listing. A missing size passes as 0, meaning unknown.
      if (!size) {
        completion(false, downloader_error(105, "Invalid HF tree response."));
        return;
      }
      chain->entries.push_back(
          DownloadEntry{hfResolveURLForPath(repo_path), *file, *size, models_dir + "/" + name + "/" + *file});
    }
    // Also reached when the listing had entries but none passed the type and path checks.
    if (chain->entries.empty()) {
      completion(false, downloader_error(106, "No files found for this model."));
      return;
    }
    // A folder is listed as a model as soon as it holds a ".mlxfn" file, so the order in which
    // files arrive decides when a partial download starts to look complete.
    moveFunctionFilesLast(chain->entries);
    chain->failure_text = "HF download failed HTTP %ld for %s";
    chain->progress = progress;
    chain->completion = completion;
    runDownloadChain(chain, 0);
  });
}

void VerdelModelDownloader::hfInitializeSharedResourcesWithProgress(Progress progress, Completion completion) {
  auto chain = std::make_shared<DownloadChain>();
  // Targets lie under the default home even when a custom resources folder is stored, which is why
  // the completion set up by the caller rewrites that setting after success.
  const std::string home = quillon::paths::get_verdel_home();
  for (const auto& path : resourceFiles()) {
    // No listing is requested for these fixed paths, so the size is given as 0, the same value a
    // listing without a size yields.
    chain->entries.push_back(DownloadEntry{hfResolveURLForPath(path), lastPathComponent(path), 0, home + "/" + path});
  }
  chain->failure_text = "HF download failed HTTP %ld for %s";
  chain->progress = std::move(progress);
  chain->completion = std::move(completion);
  runDownloadChain(chain, 0);
}

bool VerdelModelDownloader::areSharedResourcesValid() {
  std::string folder = LibraryContext::settings().get_string(kCustomResourcesPathKey, "");
  if (folder.empty()) folder = quillon::paths::get_resources_dir();
  // The stored folder stands for "resources" itself, so that part is cut from each path: with
  // "/data/r", "resources/tonalis/spm.model" is looked up as "/data/r/tonalis/spm.model". Each
  // path in the profile must therefore begin with "resources/".
  static const size_t kResourcesLength = std::string("resources/").size();
  for (const auto& path : resourceFiles()) {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which counts as a missing file.
    // Only presence is tested, not size or content.
    if (!fs::exists(fs::path(folder + "/" + path.substr(kResourcesLength)), ec)) return false;
  }
  return true;
}

}  // namespace tamboril::library
