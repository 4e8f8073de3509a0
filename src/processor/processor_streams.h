#pragma once
// Makes the processor's own array-framework streams the thread's defaults for
// the life of the scope, and puts back the streams that were the defaults
// before on every exit (return or exception).

#include <mlx/mlx.h>

#include <optional>

namespace tamboril {

class OnProcessorStreams {
 public:
  // `gpu` is empty on a build without a GPU back end: the GPU defaults are
  // then neither read nor set (naming a GPU stream there throws).
  OnProcessorStreams(const std::optional<mlx::core::Stream>& gpu, const mlx::core::Stream& cpu) {
    if (gpu) {
      previous_gpu_ = mlx::core::default_stream(mlx::core::Device::gpu);
      mlx::core::set_default_stream(*gpu);
    }
    previous_cpu_ = mlx::core::default_stream(mlx::core::Device::cpu);
    mlx::core::set_default_stream(cpu);
  }
  ~OnProcessorStreams() {
    if (previous_gpu_) mlx::core::set_default_stream(*previous_gpu_);
    if (previous_cpu_) mlx::core::set_default_stream(*previous_cpu_);
  }
  OnProcessorStreams(const OnProcessorStreams&) = delete;
  OnProcessorStreams& operator=(const OnProcessorStreams&) = delete;

 private:
  std::optional<mlx::core::Stream> previous_gpu_;
  std::optional<mlx::core::Stream> previous_cpu_;
};

}  // namespace tamboril
