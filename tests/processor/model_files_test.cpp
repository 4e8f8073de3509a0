/*
 * Checks how model files become processor settings and start states. A model path gives the path
 * of its state file, load_state_arrays() reads numbered arrays and metadata from that file, and
 * parse_model_signature() turns the metadata into a ModelSignature, with ProcessorConfig supplying
 * what the keys leave out. The last test runs the same path inside the shared processor:
 * read_signature() has to come before fill_initial_states(), because the signature decides which
 * of the two state lists gets filled. That processor outlives a single test, so its fields are set
 * again before each use.
 */
#include "processor/model_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "processor/tamboril_processor.h"
#include "processor_test_support.h"

namespace tamboril {
namespace {

namespace mx = mlx::core;
using testing::shared_processor;
using testing::TempDir;

class ModelFilesTest : public ::testing::Test {
 protected:
  // The returned reference is dropped; the call only makes sure the shared processor has been
  // requested before a test body starts its own mlx work.
  void SetUp() override { shared_processor(); }
};

// The last ".mlxfn" in the path is replaced by "_state.safetensors", wherever it stands:
// "a.mlxfn.mlxfn" keeps its first one, and in "d.mlxfn/enc" the directory part changes. Without a
// match the suffix is appended, so an empty path gives the bare suffix.
TEST(ModelPathsTest, StatePathRule) {
  struct Case {
    const char* fn;
    const char* state;
  } cases[] = {
      {"dir/model.mlxfn", "dir/model_state.safetensors"},
      {"dir/encoder.bin", "dir/encoder.bin_state.safetensors"},
      {"dir/a.mlxfn.mlxfn", "dir/a.mlxfn_state.safetensors"},
      {"d.mlxfn/enc", "d_state.safetensors/enc"},
      {"", "_state.safetensors"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_path_for(c.fn), c.state) << c.fn;
}

// A path made only of slashes becomes empty, so the root directory does not survive this call.
// Slashes inside the path stay.
TEST(ModelPathsTest, TrailingSlashesAllGo) {
  EXPECT_EQ(strip_trailing_slashes("/tmp/fx/gap_model///"), "/tmp/fx/gap_model");
  EXPECT_EQ(strip_trailing_slashes("a//"), "a");
  EXPECT_EQ(strip_trailing_slashes("a/b"), "a/b");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(strip_trailing_slashes(""), "");
}

// Arrays are looked up as state_0, state_1 and so on until a number is missing. Here state_2 is
// absent, so state_3 is not loaded even though it exists, and "other" is ignored. Position in the
// result therefore equals the number in the name.
TEST_F(ModelFilesTest, StateStopsAtFirstGapAndKeepsDtypeShape) {
  TempDir dir;
  const std::string path = dir / "m_state.safetensors";
  std::unordered_map<std::string, mx::array> arrays{
      {"state_0", mx::array({1.0f, 2.0f}, {1, 2})},
      {"state_1", mx::array({7}, {1}, mx::int32)},
      {"state_3", mx::zeros({3})},
      {"other", mx::zeros({2})},
  };
  mx::save_safetensors(path, arrays, {{"signature_cond_size", "21"}});
  Metadata meta;
  auto state = load_state_arrays(path, &meta);
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0].dtype(), mx::float32);
  EXPECT_EQ(state[0].shape(), (mx::Shape{1, 2}));
  EXPECT_EQ(state[1].dtype(), mx::int32);
  EXPECT_EQ(state[1].item<int32_t>(), 7);
  EXPECT_TRUE(state[0].is_available());  // evaluated at load
  EXPECT_EQ(meta.at("signature_cond_size"), "21");
  // The metadata pointer is optional; passing null skips that output and still loads both arrays.
  EXPECT_EQ(load_state_arrays(path, nullptr).size(), 2u);
}

// The count starts at 0, so a file holding only state_1 is a valid file with no state, not an
// error.
TEST_F(ModelFilesTest, NoState0GivesEmptyList) {
  TempDir dir;
  const std::string path = dir / "s.safetensors";
  mx::save_safetensors(path, {{"state_1", mx::zeros({1})}});
  EXPECT_TRUE(load_state_arrays(path, nullptr).empty());
}

TEST_F(ModelFilesTest, BrokenStateFilesThrow) {
  TempDir dir;
  const std::string good = dir / "good.safetensors";
  mx::save_safetensors(good, {{"state_0", mx::zeros({64})}});
  // The 64 floats take 256 bytes at the end of the file, so cutting off 100 bytes leaves the
  // header whole and damages only the tensor data.
  const std::string bytes = testing::read_file(good);
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  // A safetensors file starts with the header length as 8 little-endian bytes, followed by the
  // JSON header. For "nope" the first byte is 4 and the other seven are 0, so the length is right
  // and only the JSON is bad.
  auto with_header = [](const std::string& header) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    return out + header;
  };
  // The numeric_meta file is valid JSON, but its metadata value is a number where the format wants
  // a string. The last path is never written, which covers a file that does not exist.
  const std::string files[] = {
      write("truncated.safetensors", bytes.substr(0, bytes.size() - 100)),
      write("zero_header.safetensors", with_header("")),
      write("numeric_meta.safetensors", with_header("{\"__metadata__\":{\"signature_cond_size\":21}}")),
      write("not_json.safetensors", with_header("nope")),
      dir / "missing.safetensors",
  };
  for (const auto& f : files) {
    EXPECT_ANY_THROW(load_state_arrays(f, nullptr)) << f;
  }
}

// Each listed array has its rows repeated once per mention: index 1 given twice goes from 1 row to
// 2 and then to 4. Indices outside the list, such as -1, 3 and 7 for three arrays, are skipped
// without an error.
TEST_F(ModelFilesTest, ExpandStateToBatch2) {
  std::vector<mx::array> state{mx::array({1.0f}, {1, 1}), mx::array({2.0f, 3.0f}, {1, 2}), mx::array({4.0f}, {1, 1})};
  struct Case {
    std::vector<int> indices;
    std::vector<int> rows;  // rows of each array afterwards
  } cases[] = {
      {{}, {1, 1, 1}}, {{0}, {2, 1, 1}}, {{0, 2}, {2, 1, 2}}, {{-1, 3, 7}, {1, 1, 1}}, {{1, 1}, {1, 4, 1}},
  };
  for (const auto& c : cases) {
    auto out = expand_state_to_b2(state, c.indices);
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].shape(0), c.rows[i]) << "array " << i;
  }
  auto out = expand_state_to_b2(state, {1});
  // Arrays are lazy in mlx, so the result must be evaluated before data() is read.
  mx::eval(out);
  std::vector<float> v(out[1].data<float>(), out[1].data<float>() + out[1].size());
  // The whole row is repeated, giving 2, 3, 2, 3; repeating along the wrong axis would give 2, 2,
  // 3, 3.
  EXPECT_EQ(v, (std::vector<float>{2, 3, 2, 3}));
  EXPECT_EQ(state[1].shape(0), 1);  // the input is left alone
}

// The four flags from has_cfg to role go into the ProcessorConfig; everything from ok onwards is
// the expected result. Rows are filled by position, so a reordered field would silently change the
// meaning of the many adjacent bools.
struct SignatureCase {
  const char* name;
  Metadata meta;
  bool has_cfg, distilled, dad, role;
  bool ok;
  int scales, negatives;
  bool has_dad, guidance, batch1;
  std::vector<int> indices;
  int cond;
};

// Missing keys take defaults from the config: 2 scales if cfg or distilled is on, 2 negatives only
// for cfg without distilled, and 21 cells instead of 20 when role conditioning is on. One
// unreadable number rejects the whole signature: a scale count of 3 that parsed before the bad key
// still ends up as the default 2.
TEST(SignatureTest, KeyCombinationsAndDefaults) {
  // One case per row.
  // clang-format off
  const SignatureCase cases[] = {
      {"no metadata, default config", {}, true, false, false, false, true, 2, 2, false, false, true, {}, 20},
      {"no metadata, distilled", {}, true, true, false, false, true, 2, 0, false, false, true, {}, 20},
      {"no metadata, no cfg", {}, false, false, true, true, true, 0, 0, true, false, true, {}, 21},
      {"explicit values",
       {{"signature_num_float_scales", " 3"},
        {"signature_num_negative_inputs", "+1xyz"},
        {"signature_has_dad_alpha", "true"},
        {"signature_cond_size", "21"}},
       true, false, false, false, true, 3, 1, true, false, true, {}, 21},
      {"True is not true", {{"signature_has_dad_alpha", "True"}}, true, false, true, false, true, 2, 2, false, false,
       true, {}, 20},
      {"guidance without batch 1",
       {{"signature_logit_guidance", "true"}, {"signature_logit_guidance_batch_state_indices", "0"}},
       true, false, false, false, true, 2, 2, false, true, false, {}, 20},
      {"guidance with batch 1 and indices",
       {{"signature_logit_guidance", "true"},
        {"signature_supports_batch1", "true"},
        {"signature_logit_guidance_batch_state_indices", "0,,2,"}},
       true, false, false, false, true, 2, 2, false, true, true, {0, 2}, 20},
      {"batch 1 claimed without indices",
       {{"signature_logit_guidance", "true"}, {"signature_supports_batch1", "true"}},
       true, false, false, false, true, 2, 2, false, true, false, {}, 20},
      {"batch 1 keys ignored without guidance",
       {{"signature_supports_batch1", "false"}, {"signature_logit_guidance_batch_state_indices", "x"}},
       true, false, false, false, true, 2, 2, false, false, true, {}, 20},
      {"cond 20 turns role off", {{"signature_cond_size", "20"}}, true, false, false, true, true, 2, 2, false, false,
       true, {}, 20},
      {"negative scales parse", {{"signature_num_float_scales", "-1"}}, true, false, false, false, true, -1, 2, false,
       false, true, {}, 20},
      {"non-numeric value",
       {{"signature_num_float_scales", "3"}, {"signature_num_negative_inputs", "abc"}, {"signature_cond_size", "21"}},
       true, false, true, false, false, 2, 2, true, false, true, {}, 33},
      {"bad index item",
       {{"signature_logit_guidance", "true"},
        {"signature_supports_batch1", "true"},
        {"signature_logit_guidance_batch_state_indices", "0,x"}},
       true, false, false, false, false, 2, 2, false, false, true, {}, 33},
      {"int overflow", {{"signature_cond_size", "99999999999"}}, false, true, false, false, false, 2, 0, false, false,
       true, {}, 33},
  };  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorConfig config;
    config.has_cfg = c.has_cfg;
    config.distilled = c.distilled;
    config.dad_alpha = c.dad;
    config.role_conditioning = c.role;
    ModelSignature sig;
    // Neither default is 33, so finding it afterwards proves that the failed parse left the field
    // alone.
    sig.cond_size = 33;  // kept on a parse failure
    std::string error;
    EXPECT_EQ(parse_model_signature(c.meta, config, sig, error), c.ok);
    EXPECT_EQ(sig.num_float_scales, c.scales);
    EXPECT_EQ(sig.num_negative_inputs, c.negatives);
    EXPECT_EQ(sig.has_dad_alpha, c.has_dad);
    EXPECT_EQ(sig.logit_guidance, c.guidance);
    EXPECT_EQ(sig.supports_batch1, c.batch1);
    EXPECT_EQ(sig.batch_state_indices, c.indices);
    EXPECT_EQ(sig.cond_size, c.cond);
    EXPECT_EQ(error.empty(), c.ok);
  }
}

// The unified entry turns to Yes once guidance is on and an index is listed, although the test
// never sets supports_batch1.
TEST(SignatureTest, Line) {
  ModelSignature sig;
  sig.num_float_scales = 2;
  sig.num_negative_inputs = 2;
  EXPECT_EQ(signature_line(sig),
            "[tamboril] Signature - Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, "
            "Unified batch=1+2: No, Cond size: 20");
  sig.has_dad_alpha = sig.logit_guidance = true;
  sig.batch_state_indices = {0};
  sig.cond_size = 21;
  EXPECT_EQ(signature_line(sig),
            "[tamboril] Signature - Scales: 2, Negatives: 2, DAD Alpha: Yes, Logit Guidance: Yes, "
            "Unified batch=1+2: Yes, Cond size: 21");
}

// Without guidance only the batch 1 list is filled. Guidance alone fills only the batch 2 list,
// with the arrays as loaded. With both, the batch 1 list holds the loaded arrays and the batch 2
// list has the indexed ones doubled: array 0 gets 2 rows and array 1 keeps 1.
TEST_F(ModelFilesTest, ProcessorSignatureAndInitialStates) {
  TamborilProcessor& p = shared_processor();
  const std::vector<mx::array> loaded{mx::zeros({1, 1}), mx::zeros({1, 3})};
  struct Case {
    const char* name;
    Metadata meta;
    size_t b1, b2;
    int b2_rows0;
    bool role;
    int cond;
  } cases[] = {
      {"plain", {{"signature_cond_size", "21"}}, 2, 0, 0, true, 21},
      {"guided only", {{"signature_logit_guidance", "true"}}, 0, 2, 1, false, 20},
      {"both",
       {{"signature_logit_guidance", "true"},
        {"signature_supports_batch1", "true"},
        {"signature_logit_guidance_batch_state_indices", "0"}},
       2,
       2,
       2,
       false,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // read_signature() writes role conditioning back into config_, so without this reset one case
    // would change the defaults of the next.
    p.config_ = ProcessorConfig{};
    p.cond_token_size_ = 20;
    ASSERT_TRUE(p.read_signature(c.meta));
    p.fill_initial_states(loaded);
    EXPECT_EQ(p.initial_state_b1_.size(), c.b1);
    EXPECT_EQ(p.initial_state_b2_.size(), c.b2);
    if (c.b2) {
      EXPECT_EQ(p.initial_state_b2_[0].shape(0), c.b2_rows0);
      EXPECT_EQ(p.initial_state_b2_[1].shape(0), 1);
    }
    EXPECT_EQ(p.config_.role_conditioning, c.role);
    EXPECT_EQ(p.cond_token_size_, c.cond);
    EXPECT_EQ(p.role_number(), c.role ? 6 : -1);
  }
  // A parse failure keeps the cond size and role conditioning and falls back.
  p.config_.role_conditioning = true;
  p.cond_token_size_ = 21;
  // The guidance key is readable, yet it is dropped together with the bad scale count, so guidance
  // ends up off and batch 1 on.
  EXPECT_FALSE(p.read_signature({{"signature_logit_guidance", "true"}, {"signature_num_float_scales", "zz"}}));
  EXPECT_EQ(p.cond_token_size_, 21);
  EXPECT_TRUE(p.config_.role_conditioning);
  EXPECT_FALSE(p.signature_logit_guidance_);
  EXPECT_TRUE(p.signature_supports_batch1_);
  EXPECT_TRUE(p.logit_guidance_batch_state_indices_.empty());
}

}  // namespace
}  // namespace tamboril
