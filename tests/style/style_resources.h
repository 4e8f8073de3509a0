// A resources folder for the engine, generated at test time: "<root>/tonalis"
// with a SentencePiece model trained by spm_train and the generated models.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "style/style_fixtures.h"
#include "support/temp_dir.h"

namespace tamboril::testing {

inline constexpr const char* kStyleSubDir = "tonalis";

// Trains a tiny character-level tokenizer into `dir`/spm.model; false on failure.
inline bool train_spm(const std::string& dir) {
  const std::string corpus = dir + "/corpus.txt";
  {
    std::ofstream f(corpus);
    f << "warm piano with soft strings\n"
         "bright synth lead and deep bass\n"
         "jazz drums, brushes; upright bass\n"
         "ambient pads over lofi beats\n"
         "quick brown fox jumps over the lazy dog 0123456789\n";
  }
  const std::string cmd = "spm_train --input='" + corpus + "' --model_prefix='" + dir +
                          "/spm' --vocab_size=48 --model_type=char --character_coverage=1.0"
                          " --num_threads=1 --hard_vocab_limit=false --minloglevel=2"
                          " > /dev/null 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  std::remove(corpus.c_str());
  std::remove((dir + "/spm.vocab").c_str());
  return ok;
}

struct StyleResources {
  explicit StyleResources(bool with_optional = true, bool with_spm = true, uint32_t seed = 1,
                          tamboril::fixtures::Batch batch = tamboril::fixtures::Batch::Static) {
    folder = root.file(kStyleSubDir);
    std::filesystem::create_directories(folder);
    tamboril::fixtures::write_style_models(folder, with_optional, seed, batch);
    if (with_spm) spm_ok = train_spm(folder);
  }
  std::string file(const std::string& name) const { return folder + "/" + name; }

  TempDir root;
  std::string folder;
  bool spm_ok = true;
};

}  // namespace tamboril::testing
