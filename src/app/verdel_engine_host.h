#pragma once
// A host that drives the style-token engine directly: the engine plus the
// values such a host keeps beside it (output level and switches, buffer
// size, the six cursor values, the six PCA coefficients, a change counter
// and a reset request). VerdelSettings' engine operations read and write it.

#include <array>
#include <atomic>
#include <cstdint>

#include "style/mlx_engine.h"

namespace tamboril::app {

struct VerdelEngineHost {
  quillon::core::MLXEngine engine;
  float volume = 1.0f;
  bool mute = false;
  bool latency_compensation = false;
  bool bypass = false;
  bool midi_gate = false;
  // Both buffer-size fields get the same value.
  int buffer_size = 2048;
  int requested_buffer_size = 2048;
  std::array<float, 6> cursor{};
  std::array<float, 6> pca_coefficients{};
  // Raised after every cursor or PCA change.
  std::atomic<std::uint64_t> change_counter{0};
  // Set by a reset request; the host clears `reset_progress` with it.
  std::atomic<int> reset_request{0};
  int reset_progress = 0;
};

}  // namespace tamboril::app
