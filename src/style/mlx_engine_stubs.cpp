// Engine operations whose models are not part of this build yet.
// Each keeps its contract's failure answer: nothing is loaded or generated,
// and the published tokens and statuses stay untouched.
#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"

namespace quillon::core {

bool MLXEngine::load_model(const char*) { return false; }
bool MLXEngine::load_prefill_model(const char*, const char*) { return false; }
bool MLXEngine::prefill_state(const float*, int, int, int, ProgressFn, std::vector<float>*,
                              std::vector<float>*, bool) {
  return false;
}
bool MLXEngine::prefill_state_from_tokens(const int*, int, ProgressFn, std::vector<float>*,
                                          std::vector<float>*, bool) {
  return false;
}
bool MLXEngine::prefill_silence(int, bool, ProgressFn, std::vector<float>*, std::vector<float>*) {
  return false;
}
void MLXEngine::reset_state() {}
void MLXEngine::reset_to_factory() {}
bool MLXEngine::save_state(const char*) { return false; }
bool MLXEngine::load_state(const char*) { return false; }
bool MLXEngine::is_loaded() const { return false; }
bool MLXEngine::generate_frame(float*, float*, int*) { return false; }

bool MLXEngine::reblend_tonalis_tokens(const float*, int, const float*, int) { return false; }
bool MLXEngine::load_pca_data(const float*, const float*, int) { return false; }
bool MLXEngine::load_pca_file(const char*) { return false; }
bool MLXEngine::is_pca_loaded() const { return false; }
int MLXEngine::pca_component_count() const { return 0; }
int MLXEngine::pca_centroid_count() const { return 0; }

void MLXEngine::set_note_on(int) {}
void MLXEngine::set_note_off(int) {}

}  // namespace quillon::core
