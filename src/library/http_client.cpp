/*
 * Runs HTTP transfers on one worker thread that drives a libcurl multi handle. get() queues a
 * request under mutex_ and wakes the worker; run() takes the queue, lets start() set up an easy
 * handle for each request, and passes ended or failed ones to finish(), which calls the completion
 * on the worker with no lock held. A slow completion therefore holds up the other transfers.
 * Bodies go to memory, or to a hidden temporary file when a download directory is given; the
 * receiver must move that file away before its completion returns.
 */
#include "library/http_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

namespace tamboril::library {

namespace {

std::mutex g_temp_mutex;
std::set<std::string> g_active_temps;

void register_temp(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  g_active_temps.insert(path);
}

void unregister_temp(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  g_active_temps.erase(path);
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() { static CurlGlobal once; }

constexpr int kNoFile = -1;  // a download whose temporary file could not be made

// A temporary file name from a hint: no "/", no control characters, short.
std::string temp_stem(const std::string& hint) {
  std::string stem;
  for (unsigned char c : hint) {
    if (c == '/' || c < 0x20 || c == 0x7f) continue;
    stem.push_back(static_cast<char>(c));
    // The cap keeps the full temporary name to 1 + 96 + 12 = 109 bytes at most, below the usual
    // 255-byte limit for a file name.
    if (stem.size() >= 96) break;
  }
  if (stem.empty()) stem = "download";
  return stem;
}

size_t write_memory(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t write_fd(char* data, size_t size, size_t count, void* user) {
  int fd = *static_cast<int*>(user);
  size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // aborts the transfer with a write error
    done += static_cast<size_t>(n);
  }
  return total;
}

}  // namespace

// Held by unique_ptr from get() to finish(): libcurl is given raw pointers to body, fd and errbuf,
// so the object must keep its address while a transfer runs.
struct HttpClient::Transfer {
  HttpRequest request;
  Completion done;
  CURL* easy = nullptr;
  std::string body;
  int fd = -1;
  std::string temp_path;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

HttpClient& HttpClient::shared() {
  static HttpClient* client = new HttpClient();  // stopped by shutdown(), never freed
  return *client;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(options) {
  ensure_curl_global();
  multi_ = curl_multi_init();
  worker_ = std::thread([this] { run(); });
}

HttpClient::~HttpClient() {
  shutdown();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpClient::get(HttpRequest request, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After shutdown the request is dropped and `done` is never called, so a caller can't count on
    // an answer.
    if (stopping_) return;
    incoming_.push_back(std::move(t));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpClient::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  // Completions run on the worker, and a thread can't join itself; when one of them calls
  // shutdown(), the join is left to a later call from another thread.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool HttpClient::start(Transfer& t) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  t.easy = easy;
  const HttpRequest& r = t.request;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, r.allow_file_scheme ? "http,https,file" : "http,https");
  // Redirects are held to web schemes even when the request itself may use a file URL, so a server
  // can't point the transfer at a local file.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_limit);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.low_speed_time_s);
  if (r.timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, r.timeout_ms);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (r.download_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_memory);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t.body);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(r.download_dir, ec);
    std::string tmpl = r.download_dir + "/." + temp_stem(r.name_hint) + ".XXXXXX.part";
    // The 5 is the length of ".part", which mkostemps() leaves alone while it replaces the six X.
    // It edits tmpl in place, so the real path is known only after the call.
    int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
    if (fd < 0) return false;  // reported as a download without a file
    t.fd = fd;
    t.temp_path = tmpl;
    register_temp(tmpl);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_fd);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t.fd);
  }
  return curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) == CURLM_OK;
}

void HttpClient::finish(std::unique_ptr<Transfer> t, int result) {
  HttpResponse response;
  if (t->fd >= 0) {
    // close() can report a write that failed late; the file may then be incomplete, so the
    // transfer becomes an error and the file is not handed over.
    if (::close(t->fd) != 0 && result == CURLE_OK) result = CURLE_WRITE_ERROR;
    t->fd = -1;
  }
  if (result == kNoFile) {
    // nothing: neither an error nor a file
  } else if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(static_cast<CURLcode>(result));
    if (t->errbuf[0]) text += std::string(": ") + t->errbuf;
    response.error = LibraryError{kNetworkErrorDomain, result, text, std::nullopt};
  } else {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char* scheme = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_SCHEME, &scheme);
    response.is_http = scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
    response.status = response.is_http ? status : 0;
    response.body = std::move(t->body);
    response.temp_path = t->temp_path;
  }
  if (!t->temp_path.empty() && response.temp_path.empty()) ::unlink(t->temp_path.c_str());
  if (t->done) t->done(std::move(response));
  // The path stays registered until the receiver has returned; otherwise removeStalePartials() on
  // another thread could delete the file during the hand-over.
  if (!t->temp_path.empty()) {
    ::unlink(t->temp_path.c_str());  // ENOENT when the receiver moved it
    unregister_temp(t->temp_path);
  }
}

void HttpClient::run() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::map<CURL*, std::unique_ptr<Transfer>> active;
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> adds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      adds.swap(incoming_);
    }
    for (auto& t : adds) {
      if (!start(*t)) {
        if (t->easy) curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        // A download that failed before it had a temporary path gives a response with neither
        // error nor file; other start failures are reported as CURLE_FAILED_INIT.
        bool no_file = !t->request.download_dir.empty() && t->temp_path.empty();
        finish(std::move(t), no_file ? kNoFile : CURLE_FAILED_INIT);
        continue;
      }
      CURL* easy = t->easy;
      active[easy] = std::move(t);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Handle and result are copied out because msg is no longer valid once the handle is removed
      // from the multi handle.
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = active.find(easy);
      if (it == active.end()) {
        curl_easy_cleanup(easy);
        continue;
      }
      std::unique_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      finish(std::move(t), code);
      curl_easy_cleanup(easy);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      if (!incoming_.empty()) continue;
    }
    // Waits for socket activity, a wakeup or 1000 ms. A wakeup sent just before this call still
    // ends it at once, so a request queued after the check above isn't delayed.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Shutdown: abort what is in flight; completions are dropped.
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    if (t->fd >= 0) ::close(t->fd);
    if (!t->temp_path.empty()) {
      ::unlink(t->temp_path.c_str());
      unregister_temp(t->temp_path);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // These requests have no handle or file yet, so dropping them is all the clean-up they need.
  incoming_.clear();
}

bool HttpClient::isPartialDownloadName(const std::string& name) {
  // ".<stem>.XXXXXX.part"
  static constexpr size_t kTail = 1 + 6 + 5;  // ".XXXXXX.part"
  // The shortest match has 14 characters: the dot, one stem character and the 12-character tail,
  // as in ".a.Ab12Cd.part", where the last test looks at index 2.
  if (name.size() < 2 + kTail || name[0] != '.') return false;
  if (name.compare(name.size() - 5, 5, ".part") != 0) return false;
  return name[name.size() - kTail] == '.';
}

bool HttpClient::isActiveTempFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  return g_active_temps.count(path) > 0;
}

// `dir` must be spelled exactly like the download_dir of running requests, because active files
// are matched by path text: "a/b" and "a/./b" would not match, and a live file would be removed.
void HttpClient::removeStalePartials(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isPartialDownloadName(name)) continue;
    std::string full = dir + "/" + name;
    if (!isActiveTempFile(full)) stale.push_back(full);
  }
  ::closedir(d);
  // Removal waits until the listing is closed, so the directory isn't changed by this loop while
  // readdir() walks it.
  for (const auto& p : stale) ::unlink(p.c_str());
}

}  // namespace tamboril::library
