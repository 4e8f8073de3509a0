/*
 * Fetches a list of files one at a time, as a chain of steps instead of a blocking loop. Each
 * runDownloadChain() call skips what is in place, requests one file and returns; the response
 * callback checks the result, renames the temporary file and posts the next index to the main
 * queue. Pending callbacks share ownership of the chain, which keeps its entries and handlers
 * alive between steps. The first failure calls completion and posts nothing more, so files already
 * moved stay where they are.
 */
#include "library/download_chain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "library/http_client.h"
#include "library/library_context.h"
#include "library/text_format.h"

namespace tamboril::library {

namespace fs = std::filesystem;

namespace {

// Whether the destination already holds the file.
bool in_place(const DownloadEntry& e) {
  std::error_code ec;
  fs::file_status st = fs::status(e.destination, ec);
  if (ec || !fs::exists(st)) return false;
  // With a listed size of 1000, a 600-byte file counts as missing; a directory, or a file whose
  // size can't be read, counts as present.
  if (e.size > 0 && fs::is_regular_file(st)) {
    auto size = fs::file_size(e.destination, ec);
    if (!ec && static_cast<int64_t>(size) != e.size) return false;
  }
  return true;
}

std::string progress_text(const DownloadEntry& e, size_t index, size_t count) {
  // `index` counts from zero over the whole list, skipped files included: 2 with a count of 5
  // shows as "(3 of 5)".
  std::string text = stringByAbbreviatingWithMaxLength(e.file_name, 25) + " (" + std::to_string(index + 1) + " of " +
                     std::to_string(count) + ")";
  if (e.size >= 1) text += " \u00B7 " + byteCountText(e.size);
  return text;
}

}  // namespace

void moveFunctionFilesLast(std::vector<DownloadEntry>& entries) {
  std::stable_partition(entries.begin(), entries.end(), [](const DownloadEntry& e) {
    static const std::string kExt = ".mlxfn";
    // The length test comes first: for a shorter name the subtraction would wrap and compare()
    // would throw std::out_of_range.
    return !(e.file_name.size() >= kExt.size() &&
             e.file_name.compare(e.file_name.size() - kExt.size(), kExt.size(), kExt) == 0);
  });
}

void runDownloadChain(std::shared_ptr<DownloadChain> chain, size_t index) {
  const size_t count = chain->entries.size();
  while (index < count && in_place(chain->entries[index])) ++index;
  if (index >= count) {
    chain->progress("Finished!", 1.0);
    chain->completion(true, std::nullopt);
    return;
  }
  const DownloadEntry& e = chain->entries[index];
  fs::path parent = fs::path(e.destination).parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);  // a failure shows as the move's error
  HttpClient::removeStalePartials(parent.string());
  chain->progress(progress_text(e, index, count), static_cast<double>(index) / static_cast<double>(count));

  HttpRequest request;
  request.url = e.url;
  request.download_dir = parent.string();
  request.name_hint = e.file_name;
  LibraryContext::http().get(std::move(request), [chain, index](HttpResponse response) {
    const DownloadEntry& entry = chain->entries[index];
    if (response.error) {
      chain->completion(false, response.error);
      return;
    }
    if (response.temp_path.empty()) {
      chain->completion(false, downloader_error(109, "Download source path not found."));
      return;
    }
    // An HTTP error can still arrive with a temporary file, holding the server's error page, so
    // the status is checked before the file is used.
    if (response.status != 200) {
      chain->completion(false,
                        downloader_error(109, formatStatusText(chain->failure_text, response.status, entry.file_name)));
      return;
    }
    // A body shorter (or longer) than the listing says is not the file, even
    // when the server's own length header matched what it sent.
    if (entry.size > 0) {
      std::error_code size_ec;
      const auto got = fs::file_size(response.temp_path, size_ec);
      if (size_ec || static_cast<uint64_t>(entry.size) != got) {
        chain->completion(false, downloader_error(109, "Incomplete download of " + entry.file_name + ": " +
                                                           std::to_string(size_ec ? 0 : got) + " of " +
                                                           std::to_string(entry.size) + " bytes."));
        return;
      }
    }
    std::error_code remove_ec;
    fs::remove_all(entry.destination, remove_ec);  // errors ignored
    // The temporary file was made in the destination's own directory, so a rename is enough and no
    // data is copied. It must happen before this callback returns, because the client then deletes
    // the temporary path.
    if (std::rename(response.temp_path.c_str(), entry.destination.c_str()) != 0) {
      int err = errno;
      chain->completion(false, LibraryError{kFileErrorDomain, err, std::strerror(err), std::nullopt});
      return;
    }
    LibraryContext::onMain([chain, index] { runDownloadChain(chain, index + 1); });
  });
}

}  // namespace tamboril::library
