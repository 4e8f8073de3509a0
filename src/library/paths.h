#pragma once
// The application's folder layout. Every call derives its result afresh from
// the environment and the file system; nothing is cached, nothing is
// created, paths are joined by plain concatenation with "/".

#include <string>
#include <vector>

namespace quillon::paths {

struct ModelInfo {
  std::string name;        // the folder's name
  std::string path;        // models folder + "/" + name
  std::string mlxfn_path;  // find_mlxfn_in_dir(path), never empty in a listing
};

std::string get_verdel_home();
std::string get_banks_dir();
std::string get_resources_dir();
std::string get_tonalis_dir();
std::string get_sondrel_dir();
std::string get_sondrel_encoder_path();
std::string get_models_dir();
std::string get_default_model_dir();

// Full path of the first entry (in directory order) whose name ends with
// ".mlxfn", or "" when there is none or the folder cannot be opened.
std::string find_mlxfn_in_dir(const std::string& dir);
bool is_valid_model_dir(const std::string& dir);
std::vector<ModelInfo> list_available_models();

}  // namespace quillon::paths
