#pragma once
// Asks a releases document, once per process, whether a newer release
// exists, and remembers the answer. Class-level operations only; the state
// is touched on the main queue only.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamboril::library {

class VerdelUpdateChecker {
 public:
  using Record = std::optional<nlohmann::json>;  // {"version", "url", "releases"}
  using Completion = std::function<void(Record update)>;

  static constexpr char kSkippedVersionKey[] = "VerdelSkippedUpdateVersion";
  static constexpr long kTimeoutMs = 10000;

  // Answers on the main queue, always asynchronously.
  static void checkWithCompletion(Completion completion);
  static Record currentUpdate();
  static void skipVersion(const std::string& version);
  static Record unlessSkipped(const Record& record);

  // The update record for `document` and the running version, or nothing.
  static Record updateFromDocument(const std::string& document, const std::string& running_version);

  // The releases document's address: the first process argument
  // "--releases_url=URL" whose URL parses, else the parsed flag value when
  // it parses, else the default on the object store.
  static std::string releasesURL();

  // Process facts, set by main().
  static void setProcessArguments(std::vector<std::string> arguments);
  static void setReleasesURLFlag(std::string value);
  static void setRunningVersion(std::string version);  // "" restores the built-in one
  static std::string runningVersion();

  // Forgets the finished check (tests).
  static void resetForTesting();
};

}  // namespace tamboril::library
