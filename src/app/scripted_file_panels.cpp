/*
 * Answers file dialogs from a text file: each dialog takes a line through nextAnswer(), turns
 * "accept" into a concrete reply, logs it and passes it to answer(). used_ counts the dialogs so
 * far and so picks the next line.
 */
#include "app/scripted_file_panels.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/log.h"

namespace tamboril::app {

namespace {

constexpr char kCancel[] = "cancel";
constexpr char kAccept[] = "accept";

}  // namespace

ScriptedFilePanels::ScriptedFilePanels(std::string answers_path) : answers_path_(std::move(answers_path)) {}

std::string ScriptedFilePanels::nextAnswer() {
  std::ifstream in(answers_path_);
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    if (n == used_) {
      ++used_;
      return line;
    }
  }
  // Counted even without a line: if a one-line file meets two dialogs, a second line appended
  // later is never used.
  ++used_;
  return kCancel;
}

void ScriptedFilePanels::answer(const std::string& path, Completion completion) {
  // Cancelling means the completion is simply not called; a blank line in the file has the same
  // effect.
  if (path.empty() || path == kCancel || !completion) return;
  // Answered before the page can post anything else, as a modal dialog
  // would be: the window takes no input while it is up.
  completion(path);
}

void ScriptedFilePanels::openAudioFile(const std::string& message, Completion completion) {
  std::string reply = nextAnswer();
  if (reply == kAccept) reply = kCancel;  // an open dialog proposes nothing
  platform::system_log("[tamboril] Test dialog: open \"%s\" -> %s", message.c_str(), reply.c_str());
  answer(reply, std::move(completion));
}

void ScriptedFilePanels::saveFile(const std::string& default_name, const std::string& extension,
                                  const std::string& start_folder, Completion completion) {
  std::string reply = nextAnswer();
  // Resolved before logging, so the log shows the actual path.
  if (reply == kAccept) reply = (std::filesystem::path(start_folder) / default_name).string();
  platform::system_log("[tamboril] Test dialog: save \"%s\" (%s) in \"%s\" -> %s", default_name.c_str(),
                       extension.c_str(), start_folder.c_str(), reply.c_str());
  answer(reply, std::move(completion));
}

}  // namespace tamboril::app
