// Writes the stand-in model folders, audio encoders and input files used by
// the processor's tests and demos, or (--demo) the synthetic default model,
// audio encoder and style resources of the home folder layout.
//
//   make_fixtures <out_dir> [--only name,name,...]
//   make_fixtures <out_dir> --decoder WIDTH,DEPTH[,CONTEXT]
//   make_fixtures --demo
//
// Run it in its own process: an imported function binds to the first stream
// of its device, so a process that exports should not also run the models.

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "demo_resources.h"
#include "library/paths.h"
#include "stand_in_models.h"

namespace mx = mlx::core;
using namespace tamboril::fixtures;

namespace {

// Makes each prefix of the path in turn, like `mkdir -p`: "a/b/c" gives "a", then "a/b", then
// "a/b/c". The search starts at pos + 1, which skips a leading slash, so "/x/y" begins with "/x".
// Returns false at the first mkdir that fails for a reason other than EEXIST; folders made before
// it stay.
bool make_dirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    // Reached with an empty string only when the path itself is empty; the loop test then ends the
    // loop and the result is true.
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Binary mode keeps the bytes as given, which truncate_file relies on when it puts back part of a
// state file. A stream that failed to open also fails the insertion, so the one test below covers
// both.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Every value is text, numbers included, so a fixture can overwrite a single entry with something
// that does not parse. Guidance starts as "false"; signature_of turns it on, while write_decoder
// uses this map unchanged.
Metadata signature(int scales, int negatives, bool dad, int cond, bool tokens) {
  return {{"signature_num_float_scales", std::to_string(scales)},
          {"signature_num_negative_inputs", std::to_string(negatives)},
          {"signature_has_dad_alpha", dad ? "true" : "false"},
          {"signature_logit_guidance", "false"},
          {"signature_cond_size", std::to_string(cond)},
          {"output_tokens", tokens ? "true" : "false"}};
}

// Derives the metadata from the same parameters that the export uses, so the two agree unless a
// fixture edits the result. The batch-1 flag and the index list are added only when both batch
// sizes are on; a model with batch2 alone gets just the guidance flag.
Metadata signature_of(const SineParams& s) {
  Metadata m = signature(s.num_scales, s.num_negatives, s.has_dad_alpha, s.cond_size, s.token_output);
  if (s.batch2) {
    m["signature_logit_guidance"] = "true";
    if (s.batch1) {
      m["signature_supports_batch1"] = "true";
      std::string list;
      // The comma goes in front of every index but the first, so indices 0 and 2 become "0,2" and
      // no indices give an empty string.
      for (int i : s.batch2_state_indices) list += (list.empty() ? "" : ",") + std::to_string(i);
      m["signature_logit_guidance_batch_state_indices"] = list;
    }
  }
  return m;
}

// A model folder holding <dir>/model.mlxfn and, unless told otherwise, its
// state file with `meta`.
void sine_folder(const std::string& dir, const SineParams& params, const Metadata& meta, bool with_state = true) {
  // The function and its initial state are both built from `params`, while `meta` comes
  // separately. That lets a fixture describe a model different from the one exported, as scales4
  // and shape_mismatch do.
  make_dirs(dir);
  export_sine(params, dir + "/model.mlxfn");
  if (with_state) save_state(dir + "/model_state.safetensors", sine_initial_state(params), meta);
}

// Writes one sine per channel as 16-bit PCM; a mono file uses freq_l and ignores freq_r. `amp` is
// relative to full scale, so 0.5 peaks at about half the 16-bit range. Throws when the file cannot
// be opened or closed.
void tone_file(const std::string& path, int rate, int channels, int frames, double freq_l, double freq_r, double amp) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  std::vector<float> buf(static_cast<size_t>(frames) * channels);
  for (int t = 0; t < frames; ++t) {
    // Samples are interleaved: for stereo, frame t occupies floats 2t and 2t + 1.
    buf[static_cast<size_t>(t) * channels] = static_cast<float>(amp * std::sin(2.0 * M_PI * freq_l * t / rate));
    if (channels > 1) {
      buf[static_cast<size_t>(t) * channels + 1] = static_cast<float>(amp * std::sin(2.0 * M_PI * freq_r * t / rate));
    }
  }
  // The count is in frames, not floats. With zero frames nothing is written and closing leaves a
  // WAV with a header and no samples, which is what empty.wav needs.
  if (frames > 0) sf_writef_float(f, buf.data(), frames);
  if (sf_close(f) != 0) throw std::runtime_error("cannot finish " + path);
}

// Keeps the leading part of a file, rounded down to whole bytes: 1,001 bytes at 0.5 leave 500. The
// content must be in memory before write_text opens the same path, since opening it there empties
// the file.
void truncate_file(const std::string& path, double fraction) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  write_text(path, bytes.substr(0, static_cast<size_t>(bytes.size() * fraction)));
}

// Maps each fixture name to a function that fills the folder it is given. Building the table
// writes nothing; main calls the entries it wants. The keys are also the names that --only
// accepts.
std::map<std::string, std::function<void(const std::string&)>> fixture_table() {
  std::map<std::string, std::function<void(const std::string&)>> t;
  const SineParams base;
  // `base` is captured by value because the table outlives this function.
  t["sine"] = [base](const std::string& d) { sine_folder(d, base, signature_of(base)); };
  t["delay_model"] = [base](const std::string& d) { sine_folder(d, base, signature_of(base)); };
  // With batch1 off, signature_of writes the guidance flag but neither the batch-1 flag nor the
  // index list; guided_b1b2 leaves batch1 at its default.
  t["guided"] = [](const std::string& d) {
    SineParams s;
    s.batch1 = false;
    s.batch2 = true;
    sine_folder(d, s, signature_of(s));
  };
  t["guided_b1b2"] = [](const std::string& d) {
    SineParams s;
    s.batch2 = true;
    sine_folder(d, s, signature_of(s));
  };
  t["dad"] = [](const std::string& d) {
    SineParams s;
    s.has_dad_alpha = true;
    sine_folder(d, s, signature_of(s));
  };
  t["scales3"] = [](const std::string& d) {
    SineParams s;
    s.num_scales = 3;
    s.num_negatives = 3;
    sine_folder(d, s, signature_of(s));
  };
  t["scales3_guided"] = [](const std::string& d) {
    SineParams s;
    s.num_scales = 3;
    s.num_negatives = 3;
    s.batch2 = true;
    sine_folder(d, s, signature_of(s));
  };
  // Function and metadata both take 21 here, unlike shape_mismatch, where only the metadata does.
  t["cond21"] = [](const std::string& d) {
    SineParams s;
    s.cond_size = 21;
    sine_folder(d, s, signature_of(s));
  };
  t["stateless"] = [](const std::string& d) {
    SineParams s;
    s.num_states = 0;
    // Without states there is nothing for an index to point at, so the list is emptied as well.
    s.batch2_state_indices = {};
    sine_folder(d, s, signature_of(s));
  };
  // signature_of does not look at int16_audio, so the metadata gives no hint of it; only the
  // exported function differs.
  t["int16"] = [](const std::string& d) {
    SineParams s;
    s.int16_audio = true;
    sine_folder(d, s, signature_of(s));
  };
  t["no_tokens"] = [](const std::string& d) {
    SineParams s;
    s.token_output = false;
    sine_folder(d, s, signature_of(s));
  };
  // The state file exists but carries no entries, whereas nostate has no state file at all.
  t["no_metadata"] = [base](const std::string& d) { sine_folder(d, base, {}); };
  // state_0, state_1 and state_3: the function takes the first two.
  t["gap_model"] = [](const std::string& d) {
    SineParams s;
    s.num_states = 2;
    make_dirs(d);
    export_sine(s, d + "/model.mlxfn");
    auto state = sine_initial_state(s);
    // save_state numbers the arrays by the list passed below: the two initial states get 0 and 1,
    // this extra one gets 3, and 2 stays absent.
    state.push_back(mx::full({1, 1}, 5.0f));
    save_state(d + "/model_state.safetensors", state, {}, {0, 1, 3});
  };
  // Negative fixtures.
  t["empty"] = [](const std::string& d) { make_dirs(d); };
  t["nostate"] = [base](const std::string& d) { sine_folder(d, base, {}, false); };
  t["truncated_state"] = [base](const std::string& d) {
    sine_folder(d, base, signature_of(base));
    // Only the state file is cut; model.mlxfn beside it stays whole.
    truncate_file(d + "/model_state.safetensors", 0.5);
  };
  t["scales4"] = [base](const std::string& d) {
    Metadata m = signature_of(base);
    // The function is still the one traced from `base`; only its description changes.
    m["signature_num_float_scales"] = "4";
    sine_folder(d, base, m);
  };
  t["badindex"] = [](const std::string& d) {
    SineParams s;
    // Guidance has to be on, so that the unparsable index list below belongs to a model that
    // claims to use it.
    s.batch2 = true;
    Metadata m = signature_of(s);
    m["signature_logit_guidance_batch_state_indices"] = "0,x";
    sine_folder(d, s, m);
  };
  t["badmeta"] = [base](const std::string& d) {
    Metadata m = signature_of(base);
    m["signature_num_negative_inputs"] = "abc";
    sine_folder(d, base, m);
  };
  // Traced with 20 cells, described as 21.
  t["shape_mismatch"] = [base](const std::string& d) {
    Metadata m = signature_of(base);
    m["signature_cond_size"] = "21";
    sine_folder(d, base, m);
  };
  // Audio encoders.
  t["enc"] = [](const std::string& d) {
    make_dirs(d);
    export_rms_encoder(d + "/enc.mlxfn", true);
    // The single 1x1 zero state goes with the encoder exported with `true`; enc_nostate exports
    // with `false` and writes no state file.
    save_state(d + "/enc_state.safetensors", {mx::zeros({1, 1}, mx::float32)}, {});
  };
  t["enc_nostate"] = [](const std::string& d) {
    make_dirs(d);
    export_rms_encoder(d + "/enc.mlxfn", false);
  };
  t["badenc"] = [](const std::string& d) {
    make_dirs(d);
    write_text(d + "/enc.mlxfn", "this is not an exported function\n");
  };
  t["badenc_state"] = [](const std::string& d) {
    make_dirs(d);
    export_rms_encoder(d + "/enc.mlxfn", true);
    write_text(d + "/enc_state.safetensors", "\x10\x00\x00\x00\x00\x00\x00\x00{\"broken\": 1");
  };
  // Input files.
  t["audio"] = [](const std::string& d) {
    make_dirs(d);
    tone_file(d + "/tone48k.wav", 48000, 2, 48000 * 3, 440.0, 660.0, 0.5);
    tone_file(d + "/tone44k_mono.wav", 44100, 1, 44100 * 3, 440.0, 440.0, 0.5);
    tone_file(d + "/empty.wav", 48000, 2, 0, 0, 0, 0);
    // 1,000 samples at 48 kHz last about 21 ms, little more than half of a 1,920-sample frame.
    tone_file(d + "/short.wav", 48000, 2, 1000, 440.0, 660.0, 0.5);
    write_text(d + "/notaudio.wav", "this is a text file, not audio\n");
  };
  return t;
}

// Where the fixture lands inside the output folder.
std::string fixture_dir(const std::string& out, const std::string& name) {
  // The audio files go straight into the output folder, everything else into a folder of its own:
  // with "fx", that gives fx/tone48k.wav but fx/sine/model.mlxfn.
  return name == "audio" ? out : out + "/" + name;
}

// Handles models, encoder and style resources one after the other, each with its own check for
// existing files, so a repeated run fills in only the parts it finds absent. Leaving something as
// it is still counts as success; failures arrive in main as exceptions.
int write_demo() {
  // The default model folder, and a folder named for the download profile
  // the application uses, so that its model list (which shows only that
  // profile's models) offers the stand-in.
  const std::vector<std::string> model_dirs = {quillon::paths::get_default_model_dir(),
                                               quillon::paths::get_models_dir() + "/zentra3_demo"};
  // The streaming encoder the application loads by default from the
  // resources folder (with its state file beside it).
  const std::string encoder = quillon::paths::get_sondrel_dir() + "/sondrel_encoder_step.mlxfn";
  for (const std::string& model_dir : model_dirs) {
    if (quillon::paths::find_mlxfn_in_dir(model_dir).empty()) {
      const SineParams params;
      sine_folder(model_dir, params, signature_of(params));
      write_text(model_dir + "/README.txt",
                 "Synthetic stand-in model, NOT a trained model.\n"
                 "It plays two sine tones whose pitch follows the first style token and the first\n"
                 "audio token; it exists so that the application runs without a downloaded model.\n");
      std::cout << "demo model written to " << model_dir << std::endl;
    } else {
      std::cout << "a model already exists in " << model_dir << "; left as it is" << std::endl;
    }
  }
  std::ifstream probe(encoder);
  if (!probe) {
    const std::string dir = encoder.substr(0, encoder.rfind('/'));
    make_dirs(dir);
    export_rms_encoder(encoder, true);
    // Drops the six characters of ".mlxfn", so the state file becomes
    // sondrel_encoder_step_state.safetensors beside the encoder.
    save_state(encoder.substr(0, encoder.size() - 6) + "_state.safetensors", {mx::zeros({1, 1}, mx::float32)}, {});
    write_text(dir + "/README.txt",
               "Synthetic stand-in audio encoder (input loudness as tokens), NOT a trained model.\n");
    std::cout << "demo encoder written to " << encoder << std::endl;
  }
  const std::string style_dir = quillon::paths::get_tonalis_dir();
  // An incomplete folder is only reported; the exit status stays 0.
  switch (tamboril::demo::write_style_resources(style_dir)) {
    case tamboril::demo::StyleResourcesOutcome::Written:
      std::cout << "demo style resources written to " << style_dir << std::endl;
      break;
    case tamboril::demo::StyleResourcesOutcome::AlreadyComplete:
      std::cout << "style resources already exist in " << style_dir << "; left as they are" << std::endl;
      break;
    case tamboril::demo::StyleResourcesOutcome::Incomplete:
      std::cout << "style resources in " << style_dir << " are incomplete; left as they are" << std::endl;
      break;
  }
  return 0;
}

// <out>/decoder_<width>x<depth>: the decoder stand-in of that size, with its
// state file and signature.
int write_decoder(const std::string& out, const std::string& size_text) {
  DecoderParams p;
  // Starts from the defaults, so a number left out keeps its default: "512,4" sets width and depth
  // and leaves the context alone.
  int fields[3] = {p.width, p.depth, p.context};
  size_t start = 0;
  for (int k = 0; k < 3 && start <= size_text.size(); ++k) {
    const size_t comma = std::min(size_text.find(',', start), size_text.size());
    const std::string field = size_text.substr(start, comma - start);
    // Digits only rules out signs and spaces, and at most six of them keeps the value within int,
    // so std::stoi cannot throw. An empty field is refused too, which catches a trailing comma as
    // in "512,".
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 6) {
      std::cerr << "make_fixtures: --decoder takes WIDTH,DEPTH[,CONTEXT] as positive numbers\n";
      return 2;
    }
    fields[k] = std::stoi(field);
    start = comma + 1;
    if (comma == size_text.size()) break;
  }
  p.width = fields[0];
  p.depth = fields[1];
  p.context = fields[2];
  // The digit check lets zero through, so the lower bounds are enforced here, before any folder is
  // created.
  if (p.width < 8 || p.depth < 1 || p.context < 2) {
    std::cerr << "make_fixtures: the decoder needs a width of at least 8, a depth of 1 and a context of 2\n";
    return 2;
  }
  const std::string dir = out + "/decoder_" + std::to_string(p.width) + "x" + std::to_string(p.depth);
  if (!make_dirs(dir)) throw std::runtime_error("cannot create " + dir);
  export_decoder(p, dir + "/model.mlxfn");
  save_state(dir + "/model_state.safetensors", decoder_initial_state(p),
             signature(p.num_scales, p.num_negatives, false, p.cond_size, true));
  std::cout << dir << " parameters=" << decoder_parameter_count(p) << std::endl;
  return 0;
}

}  // namespace

// Returns 0 on success, 1 when writing throws and 2 for wrong arguments. --demo and --decoder must
// be handled before the usage test, which turns away a first argument starting with "-" and
// accepts only --only among four-argument calls.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--demo") == 0) {
    try {
      return write_demo();
    } catch (const std::exception& e) {
      std::cerr << "make_fixtures: " << e.what() << std::endl;
      return 1;
    }
  }
  if (argc == 4 && std::strcmp(argv[2], "--decoder") == 0) {
    try {
      return write_decoder(argv[1], argv[3]);
    } catch (const std::exception& e) {
      std::cerr << "make_fixtures: " << e.what() << std::endl;
      return 1;
    }
  }
  // An output folder never starts with "-": "--help" and the like ask for
  // the usage.
  if ((argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--only") == 0)) || argv[1][0] == '-') {
    std::cerr << "usage: make_fixtures <out_dir> [--only name,name,...]\n"
                 "       make_fixtures <out_dir> --decoder WIDTH,DEPTH[,CONTEXT]\n"
                 "       make_fixtures --demo\n";
    return 2;
  }
  const std::string out = argv[1];
  auto table = fixture_table();
  // Stays empty without --only, and an empty set means every fixture. A list with no names in it,
  // such as ",", therefore also selects them all.
  std::set<std::string> wanted;
  if (argc == 4) {
    std::string list = argv[3];
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      // Skips empty names, so "sine,,dad" selects two fixtures. After the last name start becomes
      // size + 1, which ends the loop.
      if (comma > start) wanted.insert(list.substr(start, comma - start));
      start = comma + 1;
    }
    // All names are checked before the first folder is made, so a misspelt one leaves nothing
    // behind.
    for (const auto& name : wanted) {
      if (!table.count(name)) {
        std::cerr << "make_fixtures: unknown fixture " << name << std::endl;
        return 2;
      }
    }
  }
  try {
    if (!make_dirs(out)) throw std::runtime_error("cannot create " + out);
    // Runs in name order, as the map is sorted. The first exception ends the run, and fixtures
    // finished by then stay on disk.
    for (const auto& [name, make] : table) {
      if (!wanted.empty() && !wanted.count(name)) continue;
      make(fixture_dir(out, name));
    }
  } catch (const std::exception& e) {
    std::cerr << "make_fixtures: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
