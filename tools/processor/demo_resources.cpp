/*
 * Fills a style folder with generated models and a small tokenizer trained on the built-in prompt
 * lines. It first counts which of the expected files exist and writes only when there are none, so
 * a complete or partly filled folder is left untouched and reported as such. Training reads the
 * lines through an iterator and builds the model in memory before it goes to disk. Training and
 * file errors are thrown, not returned as an outcome.
 */
#include "demo_resources.h"

#include <sentencepiece_trainer.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "style/style_fixtures.h"

namespace tamboril::demo {

namespace {

namespace fs = std::filesystem;

// What people type as style prompts, more or less.
const char* const kCorpus[] = {
    "warm piano with soft strings",
    "bright synth lead and deep bass",
    "jazz drums with brushes and upright bass",
    "ambient pads over lofi beats",
    "funky electric guitar, slap bass and tight drums",
    "orchestral strings, french horns and timpani",
    "acoustic guitar fingerpicking, folk",
    "dark techno with a rolling bassline",
    "bossa nova guitar and light percussion",
    "eighties synthwave with gated reverb drums",
    "solo cello, slow and expressive",
    "reggae skank guitar and dub bass",
    "hip hop beat with vinyl crackle",
    "latin percussion, congas and timbales",
    "heavy distorted rock guitar riff",
    "chiptune arpeggios and square wave bass",
    "gospel organ and choir",
    "minimal house groove with claps",
    "flute melody over harp",
    "marimba and kalimba, playful",
    "blues harmonica and slide guitar",
    "drum and bass breakbeat, fast",
    "cinematic piano, sparse and sad",
    "afrobeat horns and polyrhythmic drums",
    "country fiddle and banjo",
    "trap hi hats and 808 bass",
    "string quartet, baroque",
    "vocal chops over future bass chords",
    "steel drums, tropical",
    "dreamy shoegaze guitars",
    "A B C D E F G 0 1 2 3 4 5 6 7 8 9 - , . ' !",
};

// Follows the trainer's protocol: value() is valid before the first Next(), which is why value_
// starts with the first line.
class CorpusIterator : public sentencepiece::SentenceIterator {
 public:
  bool done() const override { return index_ >= std::size(kCorpus); }
  void Next() override {
    ++index_;
    // Without this check the last step would read past the end of the array.
    if (!done()) value_ = kCorpus[index_];
  }
  const std::string& value() const override { return value_; }
  sentencepiece::util::Status status() const override { return sentencepiece::util::Status(); }

 private:
  size_t index_ = 0;
  std::string value_ = kCorpus[0];
};

}  // namespace

void train_demo_tokenizer(const std::string& path) {
  CorpusIterator corpus;
  std::string model;
  // The corpus is tiny, so hard_vocab_limit is off and 200 is a target, not a size that training
  // must reach or fail. Full character coverage keeps rare characters, such as the digits and
  // punctuation in the last corpus line.
  const std::unordered_map<std::string, std::string> options = {
      {"model_type", "unigram"},     {"vocab_size", "200"}, {"hard_vocab_limit", "false"},
      {"character_coverage", "1.0"}, {"num_threads", "1"},  {"minloglevel", "2"}};
  const auto status = sentencepiece::SentencePieceTrainer::Train(options, &corpus, &model);
  if (!status.ok()) throw std::runtime_error("training the demo tokenizer failed: " + status.ToString());
  // Opened only after training succeeded, so a failed run leaves an existing file as it was.
  // Binary mode keeps the model bytes unchanged on platforms that translate line ends.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(model.data(), static_cast<std::streamsize>(model.size()));
  // Also catches a failed open, since writing to such a stream leaves it in the failed state.
  if (!out) throw std::runtime_error("cannot write " + path);
}

StyleResourcesOutcome write_style_resources(const std::string& style_dir) {
  size_t present = 0;
  for (const char* name : kStyleFiles) {
    std::error_code ec;
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    if (fs::exists(style_dir + "/" + name, ec)) ++present;
  }
  if (present == std::size(kStyleFiles)) return StyleResourcesOutcome::AlreadyComplete;
  if (present > 0) return StyleResourcesOutcome::Incomplete;

  // Creates missing parent folders too and accepts an existing one. It must come first, because
  // opening an output stream does not create folders.
  fs::create_directories(style_dir);
  tamboril::fixtures::write_style_models(style_dir, true);
  train_demo_tokenizer(style_dir + "/spm.model");
  std::ofstream readme(style_dir + "/README.txt", std::ios::trunc);
  readme << "Synthetic stand-in style resources, NOT trained models.\n"
            "The tokenizer was trained on a few lines of music descriptions; the tensor models are\n"
            "small generated networks with the real models' inputs and outputs. Text and audio\n"
            "prompts turn into style tokens, but the tokens carry no musical meaning.\n";
  if (!readme) throw std::runtime_error("cannot write " + style_dir + "/README.txt");
  return StyleResourcesOutcome::Written;
}

}  // namespace tamboril::demo
