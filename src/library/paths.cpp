/*
 * Derives the folder layout from one root and finds models by scanning the disk. The root comes
 * from VERDEL_HOME or the user's home folder, and the other folder getters append to it, so a
 * change of that variable moves them all together. A subfolder of the models folder is listed as a
 * model when it holds an entry ending in ".mlxfn".
 */
#include "library/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quillon::paths {

namespace {

const char kHomeVersion[] = "/quillon-v3";
const char kDocumentsFolder[] = "/Documents/Verdel";
const char kContainers[] = "/Library/Containers/";

std::string user_home() {
  if (const char* home = std::getenv("HOME")) return home;  // empty counts as set
  struct passwd entry;
  struct passwd* result = nullptr;
  char buffer[4096];
  // The strings of the entry live in the local buffer; returning a std::string copies pw_dir out
  // before the buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/tmp";
}

}  // namespace

std::string get_verdel_home() {
  const char* env = std::getenv("VERDEL_HOME");
  // Unlike HOME, an empty VERDEL_HOME counts as unset.
  if (env && *env) return std::string(env) + kHomeVersion;
  std::string home = user_home();
  // In an app container HOME lies below the real home: "/Users/u/Library/Containers/x/Data" is cut
  // to "/Users/u", so the result is the same inside and outside the container.
  size_t cut = home.find(kContainers);
  if (cut != std::string::npos) home.resize(cut);
  return home + kDocumentsFolder + kHomeVersion;
}

std::string get_banks_dir() { return get_verdel_home() + "/banks"; }
std::string get_resources_dir() { return get_verdel_home() + "/resources"; }
std::string get_tonalis_dir() { return get_resources_dir() + "/tonalis"; }
std::string get_sondrel_dir() { return get_resources_dir() + "/sondrel"; }
std::string get_sondrel_encoder_path() { return get_sondrel_dir() + "/" + "sondrel_encoder" + ".mlxfn"; }
std::string get_models_dir() { return get_verdel_home() + "/models"; }
std::string get_default_model_dir() { return get_models_dir() + "/" + "zentra2_base"; }

std::string find_mlxfn_in_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "";
  static constexpr char kExt[] = ".mlxfn";
  static constexpr size_t kExtLen = sizeof kExt - 1;
  std::string found;
  while (struct dirent* entry = ::readdir(d)) {
    size_t len = std::strlen(entry->d_name);
    // The length test comes first because a shorter name would put the compared range before its
    // start.
    if (len >= kExtLen && std::memcmp(entry->d_name + len - kExtLen, kExt, kExtLen) == 0) {
      found = dir + "/" + entry->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool is_valid_model_dir(const std::string& dir) { return !find_mlxfn_in_dir(dir).empty(); }

std::vector<ModelInfo> list_available_models() {
  const std::string models = get_models_dir();
  std::vector<ModelInfo> out;
  DIR* d = ::opendir(models.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    std::string full = models + "/" + entry->d_name;
    struct stat st;
    // stat follows symbolic links, so a link to a folder is listed too.
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(entry->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting by byte value makes the listing repeatable, with capitals
  // before lower case.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string full = models + "/" + name;
    std::string fn = find_mlxfn_in_dir(full);
    if (!fn.empty()) out.push_back(ModelInfo{name, full, fn});
  }
  return out;
}

}  // namespace quillon::paths
