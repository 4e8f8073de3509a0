// The object-store back end of VerdelModelDownloader.

#include <map>
#include <memory>
#include <set>

#include "library/http_client.h"
#include "library/library_context.h"
#include "library/listing_size.h"
#include "library/model_names.h"
#include "library/paths.h"
#include "library/text_format.h"
#include "library/verdel_model_downloader.h"
#include "library/verdel_model_manager.h"
#include "platform/log.h"

namespace tamboril::library {

using nlohmann::json;
using platform::system_log;

namespace {

// Names just the fields that list_page reads, which keeps the pages small. A field that list_page
// starts to read must be added here, and without nextPageToken in the list the listing would end
// after its first page.
const char kListingFields[] = "items(name,updated),nextPageToken";

// Ends without a slash because callers append either "?prefix=..." for a listing or "/" and an
// object name for one object.
std::string bucket_base() {
  return LibraryContext::storeBaseURL() + "/storage/v1/b/" + VerdelModelDownloader::kBucket + "/o";
}

// Paging state of one listing.
struct ListingPages {
  // Ends in "/"; list_page cuts exactly this many characters off each object name.
  std::string prefix;
  std::map<std::string, std::string> newest;  // model name -> greatest "updated"
  std::set<std::string> tokens_seen;
  size_t pages = 0;
  VerdelModelDownloader::ListCompletion completion;
};

void list_page(std::shared_ptr<ListingPages> state, std::optional<std::string> token);

// Reports the models newest first, with equal times ordered by name regardless of case. The map is
// copied to a vector because a map can't be sorted by its values. Times are compared as text,
// which matches time order as long as the store writes them all in one fixed-width format.
void finish_listing(const std::shared_ptr<ListingPages>& state) {
  std::vector<std::pair<std::string, std::string>> models(state->newest.begin(), state->newest.end());
  std::sort(models.begin(), models.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return caseInsensitiveLess(a.first, b.first);
  });
  std::vector<std::string> names;
  for (auto& m : models) names.push_back(m.first);
  state->completion(std::move(names), std::nullopt);
}

// Fetches one page and, from that page's response, asks for the next one. The callback's copy of
// the shared pointer keeps the state alive between requests. Every path through the callback
// either calls the completion once or starts one more page, and an error on a later page drops the
// models gathered before it.
void list_page(std::shared_ptr<ListingPages> state, std::optional<std::string> token) {
  const std::string url = VerdelModelDownloader::vaskListingURL(token);
  system_log("VerdelModelDownloader: Listing remote models from Vask URL: %s", url.c_str());
  ++state->pages;
  LibraryContext::http().get(HttpRequest::forURL(url), [state](HttpResponse response) {
    if (response.error) {
      system_log("VerdelModelDownloader: Vask network error: %s", response.error->description.c_str());
      state->completion({}, response.error);
      return;
    }
    if (response.status != 200) {
      state->completion(
          {}, downloader_error(104, formatStatusText("Arbanel Cloud returned HTTP %ld", response.status, "")));
      return;
    }
    json page;
    try {
      page = json::parse(response.body);
    } catch (const std::exception& e) {
      state->completion({}, jsonParseError(e));
      return;
    }
    // Valid JSON of another kind, such as an array, is reported as an error rather than taken for
    // an empty listing.
    if (!page.is_object()) {
      state->completion({}, downloader_error(104, "Failed to parse JSON response."));
      return;
    }
    auto items = page.find("items");
    if (items != page.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto name = item.find("name");
        auto updated = item.find("updated");
        if (name == item.end() || !name->is_string() || updated == item.end() || !updated->is_string()) continue;
        const std::string& full = name->get_ref<const std::string&>();
        // Also protects the substr below, which would throw for a name shorter than the prefix.
        if (full.compare(0, state->prefix.size(), state->prefix) != 0) continue;
        // The length is tested first because size() - 6 is unsigned: for a shorter name it would
        // wrap round and compare() would throw.
        if (full.size() < 6 || full.compare(full.size() - 6, 6, ".mlxfn") != 0) continue;
        // With the prefix "models/", the object "models/foo/a.mlxfn" leaves "foo/a.mlxfn", the
        // slash is at 3 and the model is "foo". The object "models/a.mlxfn" leaves no slash and is
        // skipped.
        std::string rest = full.substr(state->prefix.size());
        size_t slash = rest.find('/');
        if (slash == std::string::npos || slash == 0) continue;  // needs a folder part
        std::string model = rest.substr(0, slash);
        const std::string& when = updated->get_ref<const std::string&>();
        auto it = state->newest.find(model);
        // A model may hold several function files; the latest time among them, across all pages,
        // becomes the model's time.
        if (it == state->newest.end() || it->second < when) state->newest[model] = when;
      }
    }
    auto next = page.find("nextPageToken");
    if (next != page.end() && next->is_string() && !next->get<std::string>().empty()) {
      std::string next_token = next->get<std::string>();
      // A store that repeats a token or never ends would page forever.
      if (!state->tokens_seen.insert(next_token).second || state->pages >= VerdelModelDownloader::kMaxListingPages) {
        // Stopping here is not an error: the models gathered so far are sorted and reported as a
        // normal result.
        system_log("VerdelModelDownloader: Vask listing stopped after %zu pages", state->pages);
        finish_listing(state);
        return;
      }
      list_page(state, next_token);
      return;
    }
    finish_listing(state);
  });
}

// Paging state of one model's metadata.
struct ModelObjects {
  std::string name;
  std::string prefix;
  std::string models_dir;
  json items = json::array();
  // Set once a page has parsed as a JSON object.
  bool any_object_page = false;
  std::set<std::string> tokens_seen;
  size_t pages = 0;
  VerdelModelDownloader::Progress progress;
  VerdelModelDownloader::Completion completion;
};

// Turns the collected items into download entries and starts the chain. All items are checked
// before the first download begins, so a conflict or a bad size fails the model without writing a
// file. Error 105 means that the listing had no items, 106 that the items gave no usable file or
// clashed.
void download_model_objects(const std::shared_ptr<ModelObjects>& state) {
  if (!state->any_object_page || state->items.empty()) {
    state->completion(false, downloader_error(105, "No files found for this model name."));
    return;
  }
  auto chain = std::make_shared<DownloadChain>();
  std::map<std::string, std::string> taken;  // file name -> object name
  bool any_file = false;
  for (const auto& item : state->items) {
    if (!item.is_object()) continue;
    auto n = item.find("name");
    if (n == item.end() || !n->is_string()) continue;
    const std::string& object = n->get_ref<const std::string&>();
    // A folder marker has no contents to save. A model with nothing but markers therefore ends in
    // error 106 below, not in 105.
    if (!object.empty() && object.back() == '/') continue;  // folder marker
    any_file = true;
    if (object.compare(0, state->prefix.size(), state->prefix) != 0) continue;
    // Just the last part of the name is kept: under the prefix "models/foo/", the object
    // "models/foo/sub/a.bin" is saved as "a.bin" directly in the folder "foo".
    std::string file = lastPathComponent(object);
    if (!isSafePathComponent(file)) continue;
    // emplace leaves an existing entry alone, so on a clash `it` still holds the earlier object
    // for the message. For example, "models/foo/x/a.bin" and "models/foo/y/a.bin" both map to
    // "a.bin" and the download is refused.
    auto [it, fresh] = taken.emplace(file, object);
    if (!fresh) {
      // Sub-folders are flattened: two objects must not land on one file.
      state->completion(false, downloader_error(106, "Conflicting files inside model folder: " + it->second + " and " +
                                                         object + "."));
      return;
    }
    // A size that is no byte count makes the listing unusable: it would
    // decide whether a download is complete.
    const std::optional<int64_t> size = listedFileSize(item);
    if (!size) {
      state->completion(false, downloader_error(104, "Failed to parse JSON response."));
      return;
    }
    // The URL needs the full object name, while the destination uses the flattened file name.
    chain->entries.push_back(DownloadEntry{VerdelModelDownloader::vaskObjectURL(object), file, *size,
                                           state->models_dir + "/" + state->name + "/" + file});
  }
  if (!any_file || chain->entries.empty()) {
    state->completion(false, downloader_error(106, "No valid files inside model folder."));
    return;
  }
  // Has to happen before runDownloadChain, which is started at index 0 of this list.
  moveFunctionFilesLast(chain->entries);
  chain->failure_text = "Vask download failed HTTP %ld for %s";
  chain->progress = state->progress;
  chain->completion = state->completion;
  runDownloadChain(chain, 0);
}

// Collects one page of the model's objects, then either requests the next page or hands the whole
// collection to download_model_objects. A network or HTTP error on any page fails the download
// before a file is fetched.
void model_objects_page(std::shared_ptr<ModelObjects> state, std::optional<std::string> token) {
  ++state->pages;
  VerdelModelDownloader::sendVaskRequestToURL(
      VerdelModelDownloader::vaskPrefixQueryURL(state->prefix, token),
      [state](std::optional<std::string> data, std::optional<LibraryError> error) {
        if (error) {
          state->completion(false, error);
          return;
        }
        // With exceptions off, unreadable text gives a discarded value, for which is_object() is
        // false, so one test covers bad JSON and JSON of the wrong kind.
        json page = json::parse(data.value_or(""), nullptr, false);
        if (!page.is_object()) {
          download_model_objects(state);
          return;
        }
        state->any_object_page = true;
        auto items = page.find("items");
        if (items != page.end() && items->is_array()) {
          for (const auto& item : *items) state->items.push_back(item);
        }
        auto next = page.find("nextPageToken");
        if (next != page.end() && next->is_string() && !next->get<std::string>().empty() &&
            state->tokens_seen.insert(next->get<std::string>()).second &&
            state->pages < VerdelModelDownloader::kMaxListingPages) {
          model_objects_page(state, next->get<std::string>());
          return;
        }
        download_model_objects(state);
      });
}

}  // namespace

// The slash after the models prefix keeps sibling folders out: "models/" doesn't match
// "models-old/a". The page token is escaped because it is the store's own text and may hold
// characters with a meaning in a query.
std::string VerdelModelDownloader::vaskListingURL(const std::optional<std::string>& page_token) {
  std::string url = bucket_base() + "?prefix=" + escapeQueryValue(vaskModelsPrefix() + "/") +
                    "&fields=" + escapeQueryValue(kListingFields);
  if (page_token) url += "&pageToken=" + escapeQueryValue(*page_token);
  return url;
}

// alt=media asks for the object's contents instead of its metadata.
std::string VerdelModelDownloader::vaskObjectURL(const std::string& object_name) {
  return bucket_base() + "/" + escapeHost(object_name) + "?alt=media";
}

// Unlike vaskListingURL this sets no field filter, because download_model_objects also needs the
// file size in each item.
std::string VerdelModelDownloader::vaskPrefixQueryURL(const std::string& prefix,
                                                      const std::optional<std::string>& page_token) {
  std::string url = bucket_base() + "?prefix=" + escapeQueryValue(prefix);
  if (page_token) url += "&pageToken=" + escapeQueryValue(*page_token);
  return url;
}

// Passes on either the body or an error, never both. Any status other than 200 counts as an error,
// so callers needn't look at the status themselves.
void VerdelModelDownloader::sendVaskRequestToURL(const std::string& url, DataCompletion completion) {
  LibraryContext::http().get(HttpRequest::forURL(url), [completion](HttpResponse response) {
    if (response.error) {
      completion(std::nullopt, response.error);
    } else if (response.status != 200) {
      completion(std::nullopt,
                 downloader_error(104, formatStatusText("Arbanel Cloud returned HTTP %ld", response.status, "")));
    } else {
      completion(std::move(response.body), std::nullopt);
    }
  });
}

void VerdelModelDownloader::vaskListRemoteModelsWithCompletion(ListCompletion completion) {
  auto state = std::make_shared<ListingPages>();
  state->prefix = vaskModelsPrefix() + "/";
  state->completion = std::move(completion);
  list_page(state, std::nullopt);
}

void VerdelModelDownloader::vaskDownloadModel(const std::string& name, Progress progress, Completion completion) {
  // Called directly, so an empty progress function would throw here.
  progress("Fetching model metadata...", 0.01);
  // Must come before the name is built into the object prefix and the local folder path. A refused
  // name gets the same error as a model without files.
  if (!isAcceptableModelName(name, modelPrefix())) {
    completion(false, downloader_error(105, "No files found for this model name."));
    return;
  }
  auto state = std::make_shared<ModelObjects>();
  state->name = name;
  // The closing slash keeps the query for "foo" from also matching the files of "foo-large".
  state->prefix = vaskModelsPrefix() + "/" + name + "/";
  // Read once at the start, so all files of this download go to one folder even if the user picks
  // another while it runs.
  state->models_dir = VerdelModelManager::currentModelsDirectory();
  state->progress = std::move(progress);
  state->completion = std::move(completion);
  model_objects_page(state, std::nullopt);
}

// Downloads a fixed list of files, so no listing is requested first and the size field of each
// entry is 0.
void VerdelModelDownloader::vaskInitializeSharedResourcesWithProgress(Progress progress, Completion completion) {
  auto chain = std::make_shared<DownloadChain>();
  const std::string home = quillon::paths::get_verdel_home();
  const std::string root = vaskRoot();
  for (const auto& path : resourceFiles()) {
    // Taking root and its slash off again gives back the path, which is the place under home. With
    // root "r" and path "resources/a.json", the object is "r/resources/a.json" and the file goes
    // to home + "/resources/a.json".
    std::string object = root + "/" + path;
    chain->entries.push_back(DownloadEntry{vaskObjectURL(object), lastPathComponent(object), 0,
                                           home + "/" + object.substr(root.size() + 1)});
  }
  chain->failure_text = "Vask download failed HTTP %ld for %s";
  chain->progress = std::move(progress);
  chain->completion = std::move(completion);
  runDownloadChain(chain, 0);
}

}  // namespace tamboril::library
