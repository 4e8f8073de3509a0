#pragma once
// The URL loader of the model library: plain GETs over libcurl, run by one
// network worker thread (one multi handle, any number of transfers at once).
// Completions run on that worker thread, in the order transfers end; callers
// hop to the main queue themselves. Redirects are followed (http and https
// only), TLS is verified, a connection that cannot be made in time or a
// transfer that stalls ends with an error. A download goes to a temporary
// file in the destination's folder, named ".<name>.XXXXXX.part" so that it
// can never be taken for a model file; whatever of it the completion leaves
// behind is removed. shutdown() aborts the transfers in flight, drops their
// completions and joins the worker.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "library/library_error.h"

namespace tamboril::library {

struct HttpRequest {
  std::string url;
  long timeout_ms = 0;             // whole transfer; 0: no limit
  bool allow_file_scheme = false;  // file:// accepted as the first URL
  // Non-empty: the body goes to a temporary file in this folder (created
  // when missing) instead of memory.
  std::string download_dir;
  std::string name_hint;  // the temporary file's name is derived from it

  // A plain GET of `url` into memory.
  static HttpRequest forURL(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }
};

struct HttpResponse {
  std::optional<LibraryError> error;  // transport failure
  long status = 0;                    // 0 for answers that are not HTTP
  bool is_http = false;
  std::string body;       // in-memory requests
  std::string temp_path;  // downloads: the complete file ("" when none)
};

class HttpClient {
 public:
  struct Options {
    long connect_timeout_s = 30;
    long low_speed_limit = 1;    // bytes per second ...
    long low_speed_time_s = 60;  // ... below which for this long a transfer fails
  };
  using Completion = std::function<void(HttpResponse)>;

  // The process-wide client (started on first use).
  static HttpClient& shared();

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();  // shutdown()
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a GET; `done` runs on the worker thread. Dropped after shutdown().
  void get(HttpRequest request, Completion done);

  void shutdown();

  // True when `name` has the form of a temporary download file.
  static bool isPartialDownloadName(const std::string& name);
  // True while a transfer of this process writes to `path`.
  static bool isActiveTempFile(const std::string& path);
  // Removes temporary download files in `dir` that no transfer of this
  // process is writing.
  static void removeStalePartials(const std::string& dir);

 private:
  struct Transfer;
  void run();
  bool start(Transfer& t);
  void finish(std::unique_ptr<Transfer> t, int result);

  Options options_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  void* multi_ = nullptr;
  std::thread worker_;
};

}  // namespace tamboril::library
