// Writes the stand-ins of the style engine's generation path: echo model
// folders (<name>/model.mlxfn with <name>/model_state.safetensors), codec
// encoders and PCA files.
//
//   make_generation_fixtures <out_dir> [--only name,name,...]
//
// Run it in a process of its own: an imported function binds to the first
// stream of its device, which must be the engine's in the process that runs it.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "style/generation_models.h"

namespace mx = mlx::core;
using namespace tamboril::fixtures;

namespace {

bool make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

Metadata negatives(int n) { return {{"signature_num_negative_inputs", std::to_string(n)}}; }

void echo_folder(const std::string& dir, const EchoParams& params, const Metadata& meta) {
  if (!make_dir(dir)) throw std::runtime_error("cannot create " + dir);
  export_echo(params, dir + "/model.mlxfn");
  save_states(dir + "/model_state.safetensors", echo_initial_state(params), meta);
}

using Maker = std::function<void(const std::string&)>;

Maker echo(EchoParams params, Metadata meta) {
  return [params, meta](const std::string& d) { echo_folder(d, params, meta); };
}

std::map<std::string, Maker> fixture_table() {
  std::map<std::string, Maker> t;
  const EchoParams base;
  t["echo"] = echo(base, negatives(2));
  t["echo_no_negatives_key"] = echo(base, {});
  {
    EchoParams p;
    p.num_negatives = 0;
    t["echo_n0"] = echo(p, negatives(0));
    p.num_negatives = 1;
    t["echo_n1"] = echo(p, negatives(1));
  }
  {
    EchoParams p;
    p.audio = EchoAudio::Int16;
    t["echo_int16"] = echo(p, negatives(2));
    p.audio = EchoAudio::Int32;
    t["echo_int32"] = echo(p, negatives(2));
  }
  {
    EchoParams p;
    p.key_shapes = {{3, 2}, {2}};
    t["echo_two_keys"] = echo(p, negatives(2));
    p.key_shapes = {};
    t["echo_no_key"] = echo(p, negatives(2));
  }
  {
    EchoParams p;
    p.previous_rows = 3;
    p.diverging_row = 2;
    t["echo_b3_diverging"] = echo(p, negatives(2));
    p.diverging_row = -1;
    t["echo_b3"] = echo(p, negatives(2));
    p.previous_rows = 0;
    t["echo_rank3"] = echo(p, negatives(2));
  }
  {
    EchoParams p;
    p.has_previous_frame = false;
    t["echo_no_previous"] = echo(p, negatives(2));
    // state_0, state_1 and state_3: the model takes the first two.
    t["echo_gap"] = [p](const std::string& d) {
      make_dir(d);
      export_echo(p, d + "/model.mlxfn");
      auto state = echo_initial_state(p);
      state.push_back(mx::full({4}, 5.0f));
      save_states(d + "/model_state.safetensors", state, {}, {0, 1, 3});
    };
    // No array named state_<i>.
    t["echo_no_state_arrays"] = [p](const std::string& d) {
      make_dir(d);
      export_echo(p, d + "/model.mlxfn");
      mx::save_safetensors(d + "/model_state.safetensors", {{"weights", mx::ones({2}, mx::float32)}}, negatives(2));
    };
  }
  t["echo_bad_negatives_key"] = echo(base, {{"signature_num_negative_inputs", "abc"}});
  t["echo_negative_negatives_key"] = echo(base, {{"signature_num_negative_inputs", "-1"}});
  {
    EchoParams p;
    p.audio_samples = 1000;
    t["echo_short_audio"] = echo(p, negatives(2));
    p = EchoParams{};
    p.missing_state_output = true;
    t["echo_missing_output"] = echo(p, negatives(2));
  }
  // The echo model's state with the counter stored as int32: right shapes, wrong dtype.
  t["states_wrong_dtype"] = [base](const std::string& d) {
    make_dir(d);
    auto state = echo_initial_state(base);
    state[0] = mx::astype(state[0], mx::int32);
    save_states(d + "/states.safetensors", state, {});
  };
  t["encoder"] = [](const std::string& d) {
    make_dir(d);
    export_codec_encoder(d + "/encoder.mlxfn");
  };
  t["encoder_short"] = [](const std::string& d) {
    make_dir(d);
    export_codec_encoder(d + "/encoder.mlxfn", 20);
  };
  t["pca"] = [](const std::string& d) {
    make_dir(d);
    mx::save_safetensors(d + "/basic.safetensors", pca_basic_arrays());
    NamedArrays no_first = pca_basic_arrays();
    no_first.erase("component_0");
    mx::save_safetensors(d + "/no_component_0.safetensors", no_first);
    NamedArrays short_second = pca_basic_arrays();
    short_second.erase("component_1");
    short_second.insert({"component_1", mx::ones({700}, mx::float32)});
    mx::save_safetensors(d + "/short_component.safetensors", short_second);
  };
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--only") == 0)) {
    std::cerr << "usage: make_generation_fixtures <out_dir> [--only name,name,...]\n";
    return 2;
  }
  const std::string out = argv[1];
  // All array work on one stream that runs on this thread (the first of the
  // process, as the models' users have it), with no worker thread of its own.
  mx::set_default_stream(mx::new_thread_unsafe_stream(mx::Device::cpu));
  auto table = fixture_table();
  std::set<std::string> wanted;
  if (argc == 4) {
    const std::string list = argv[3];
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      if (comma > start) wanted.insert(list.substr(start, comma - start));
      start = comma + 1;
    }
    for (const auto& name : wanted) {
      if (!table.count(name)) {
        std::cerr << "make_generation_fixtures: unknown fixture " << name << std::endl;
        return 2;
      }
    }
  }
  try {
    if (!make_dir(out)) throw std::runtime_error("cannot create " + out);
    for (const auto& [name, make] : table) {
      if (!wanted.empty() && !wanted.count(name)) continue;
      make(out + "/" + name);
    }
  } catch (const std::exception& e) {
    std::cerr << "make_generation_fixtures: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
