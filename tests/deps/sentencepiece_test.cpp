// SentencePiece as the style engine uses it: a tokenizer model trained here
// with spm_train, loaded, and a text encoded into the same ids spm_encode
// gives.
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

// Trains a small tokenizer from a generated corpus in a temporary folder, loads the resulting
// model through the library, and compares its ids with those spm_encode prints for the same text.
// The command helper returns what the command wrote to its pipe, or an empty string when the pipe
// cannot be opened. It drops exit statuses, so a failed command shows only in the assertions that
// follow.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST(SentencePiece, TrainedModelEncodesLikeTheCommandLineTool) {
  tamboril::testing::TempDir dir;
  {
    // The inner scope closes the stream, so the whole corpus is written out before spm_train reads
    // it.
    std::ofstream corpus(dir.file("corpus.txt"));
    const char* lines[] = {"warm analog bass with a slow attack",  "bright drums and a tight snare",
                           "dreamy ambient pads over soft piano",  "funky slap bass and clean guitar",
                           "lofi hip hop beat with vinyl crackle", "epic orchestral strings and brass"};
    // 40 lines over six sentences: the first four appear seven times, the last two six times.
    for (int i = 0; i < 40; ++i) corpus << lines[i % 6] << "\n";
  }
  const std::string prefix = dir.file("spm");
  std::string train = "spm_train --input=" + dir.file("corpus.txt") + " --model_prefix=" + prefix +
                      " --vocab_size=60 --model_type=unigram --character_coverage=1.0 --hard_vocab_limit=false 2>&1";
  run(train);
  sentencepiece::SentencePieceProcessor spm;
  auto status = spm.Load(prefix + ".model");
  ASSERT_TRUE(status.ok()) << status.ToString();
  std::vector<int> ids;
  ASSERT_TRUE(spm.Encode("warm bass and bright drums", &ids).ok());
  ASSERT_FALSE(ids.empty());

  std::string cli =
      run("echo 'warm bass and bright drums' | spm_encode --model=" + prefix + ".model --output_format=id");
  std::istringstream in(cli);
  std::vector<int> cli_ids;
  for (int id; in >> id;) cli_ids.push_back(id);
  EXPECT_EQ(ids, cli_ids);

  sentencepiece::SentencePieceProcessor missing;
  auto bad = missing.Load(dir.file("nope.model"));
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.ToString().empty());
}

}  // namespace
