#pragma once
// The error record of the model library: a domain, a code, the text shown to
// the user and, optionally, a "command" entry copied into progress records.

#include <optional>
#include <string>

namespace tamboril::library {

inline constexpr char kDownloaderErrorDomain[] = "com.quillon.downloader";
inline constexpr char kNetworkErrorDomain[] = "curl";
inline constexpr char kFileErrorDomain[] = "posix";

struct LibraryError {
  std::string domain;
  long code = 0;
  std::string description;
  std::optional<std::string> command;
};

inline LibraryError downloader_error(long code, std::string description) {
  return LibraryError{kDownloaderErrorDomain, code, std::move(description), std::nullopt};
}

}  // namespace tamboril::library
