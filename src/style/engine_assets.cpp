// Loading the tokenizer and the tensor models from a resources folder.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sentencepiece_processor.h>

#include "style/mlx_engine_impl.h"

namespace quillon::core {

// init_assets calls this before loading, so after an early return the models it did not reach are
// null instead of left over from the previous folder.
void MLXEngine::Impl::release_assets() {
  sp_processor_.reset();
  text_encoder_.reset();
  quantizer_.reset();
  mapper_.reset();
  audio_preprocessor_.reset();
  music_encoder_.reset();
}

// The reason comes back empty both on success and when the file is absent. A null result with a
// non-empty reason therefore means that the file is there but did not load, which lets callers
// word the two cases differently.
std::unique_ptr<TensorModel> MLXEngine::Impl::create_model(const std::string& path, std::string* reason) {
  // One compiled model per file, CPU accelerator (XNNPACK) with one thread. A
  // file that is missing, corrupt or cannot be compiled counts as not loaded;
  // CPU options that cannot be created are an error of the runtime and thrown.
  std::string error;
  auto model = TensorModel::load(tensor_env_, path, &error);
  // The runtime error is recognised by comparing the text, so TensorModel::load must hand back
  // kCpuOptionsError unaltered; otherwise the failure would pass for a bad file.
  if (!model && error == kCpuOptionsError) {
    throw std::runtime_error("failed to create XNNPACK delegate");
  }
  if (reason) {
    // The error_code overload makes a failing existence check return false instead of throwing, so
    // such a path is reported like an absent file.
    std::error_code ec;
    *reason = model || !std::filesystem::exists(path, ec) ? std::string() : error;
  }
  return model;
}

namespace {

// ": <reason>" after a failure line when a file was there but did not load.
std::string because(const std::string& reason) { return reason.empty() ? std::string() : ": " + reason; }

}  // namespace

void MLXEngine::Impl::log_tensor_lines(const TensorModel& model) {
  // Each dimension is followed by a space, so a first input of shape 1 by 128 begins "  Input 0:
  // dims=2 [1 128 ]".
  auto line = [](const char* kind, size_t index, const TensorInfo& info) {
    std::ostringstream s;
    s << "  " << kind << ' ' << index << ": dims=" << info.dims.size() << " [";
    for (int32_t d : info.dims) s << d << ' ';
    s << "], type=" << info.type;
    return s.str();
  };
  for (size_t i = 0; i < model.input_count(); ++i) add_log(line("Input", i, model.input(i)));
  for (size_t i = 0; i < model.output_count(); ++i) add_log(line("Output", i, model.output(i)));
}

// The tokenizer, the text encoder and the quantizer are required: the first of them to fail ends
// the load with false. The codebooks, the mapper, the audio preprocessor and the music encoder are
// optional; their failure is only reported, and a model among them that fails stays null. Assets
// loaded before a failure are kept until the next release_assets.
bool MLXEngine::Impl::init_assets(const char* dir, const char* sub) {
  release_assets();
  // Building a std::string from a null pointer is undefined, so a null argument becomes an empty
  // text.
  const std::string dir_s = dir ? dir : "";
  const std::string sub_s = sub ? sub : "";
  add_log("[MLXEngine] init_assets called. dir=" + dir_s + ", sub=" + sub_s);
  const std::string folder = dir_s + "/" + sub_s;

  const std::string spm_path = folder + "/spm.model";
  sp_processor_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
  add_log("[MLXEngine] Loading tokenizer from: " + spm_path);
  const auto status = sp_processor_->Load(spm_path);
  if (!status.ok()) {
    log_error("[MLXEngine] Failed to load SPM tokenizer from " + spm_path + ": " + status.ToString());
    return false;
  }

  const std::string text_path = folder + "/text_encoder.tflite";
  add_log("[MLXEngine] Loading text encoder from: " + text_path);
  // One variable serves all the loads below, because create_model overwrites it on every normal
  // return, success included; no reason carries over to the next file.
  std::string reason;
  text_encoder_ = create_model(text_path, &reason);
  if (!text_encoder_) {
    log_error("[MLXEngine] Failed to load text encoder model from " + text_path + because(reason));
    return false;
  }

  const std::string quantizer_path = folder + "/pretrained_vector_quantizer.tflite";
  add_log("[MLXEngine] Loading quantizer from: " + quantizer_path);
  quantizer_ = create_model(quantizer_path, &reason);
  if (!quantizer_) {
    log_error("[MLXEngine] Failed to load quantizer model from " + quantizer_path + because(reason));
    return false;
  }

  // The codebooks come from the same file as the quantizer model but are read separately, so the
  // model can be usable while this step fails.
  if (load_rvq_codebooks(quantizer_path)) {
    add_log("[MLXEngine] Extracted Tonalis RVQ codebooks from quantizer.");
  } else {
    log_error("[MLXEngine] Could not extract Tonalis RVQ codebooks from " + quantizer_path +
              "; token dequantization disabled.");
  }

  const std::string mapper_path = folder + "/mapper.tflite";
  add_log("[MLXEngine] Loading mapper from: " + mapper_path);
  mapper_ = create_model(mapper_path, &reason);
  // Three outcomes are told apart: loaded, absent (empty reason) and present but not loadable.
  // None of them stops the load.
  if (mapper_) {
    add_log("[MLXEngine] Loaded mapper.tflite");
  } else if (reason.empty()) {
    add_log("[MLXEngine] mapper.tflite not found at " + mapper_path + " \u2014 text embedding refinement disabled.");
  } else {
    add_log("[MLXEngine] Failed to load mapper.tflite from " + mapper_path + because(reason) +
            " \u2014 text embedding refinement disabled.");
  }

  const std::string pre_path = folder + "/audio_preprocessor.tflite";
  audio_preprocessor_ = create_model(pre_path, &reason);
  // The pointer is the only record of success for the caller, since the return value does not
  // reflect this model or the music encoder.
  if (audio_preprocessor_) {
    add_log("[MLXEngine] Loaded audio_preprocessor.tflite");
    log_tensor_lines(*audio_preprocessor_);
  } else {
    std::fprintf(stderr, "Failed to load audio_preprocessor.tflite from %s%s\n", pre_path.c_str(),
                 because(reason).c_str());
  }

  const std::string enc_path = folder + "/music_encoder.tflite";
  music_encoder_ = create_model(enc_path, &reason);
  if (music_encoder_) {
    add_log("[MLXEngine] Loaded music_encoder.tflite");
    log_tensor_lines(*music_encoder_);
  } else {
    std::fprintf(stderr, "Failed to load music_encoder.tflite from %s%s\n", enc_path.c_str(), because(reason).c_str());
  }

  {
    // generate_frame copies these tokens under the same mutex, so it cannot see a half-written
    // list. The default is set only after the required assets have loaded; an early return leaves
    // the earlier tokens in place.
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    tonalis_tokens_.assign(kDefaultTonalisTokensPiano.begin(), kDefaultTonalisTokensPiano.end());
  }
  return true;
}

}  // namespace quillon::core
