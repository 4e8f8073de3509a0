#pragma once
// The file loop shared by both download back ends: one file after another,
// skipping files already in place, reporting progress, downloading each to a
// temporary file beside its destination and moving it into place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/library_error.h"

namespace tamboril::library {

struct DownloadEntry {
  std::string url;          // the file request
  std::string file_name;    // shown in progress and error texts
  int64_t size = 0;         // bytes; 0 when unknown
  std::string destination;  // full local path, already checked
};

struct DownloadChain {
  using Progress = std::function<void(const std::string& text, double fraction)>;
  using Completion = std::function<void(bool success, std::optional<LibraryError> error)>;

  std::vector<DownloadEntry> entries;
  std::string failure_text;  // "... HTTP %ld for %s" (status, file name)
  Progress progress;
  Completion completion;
};

// Runs the chain from `index`. Files that exist at their destination are
// skipped on the calling thread (a file of another size than a known size
// is fetched again); the next download starts from the main queue.
void runDownloadChain(std::shared_ptr<DownloadChain> chain, size_t index);

// Puts every entry whose file name ends with ".mlxfn" after the others, so
// that a model folder holds its function file only once the rest is there.
void moveFunctionFilesLast(std::vector<DownloadEntry>& entries);

}  // namespace tamboril::library
