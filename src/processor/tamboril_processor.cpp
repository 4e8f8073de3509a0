#include "processor/tamboril_processor.h"

namespace tamboril {

namespace mx = mlx::core;

namespace {

std::optional<mx::Stream> make_gpu_stream() {
  if (!mx::is_available(mx::Device::gpu)) return std::nullopt;
  return mx::new_thread_unsafe_stream(mx::Device::gpu);
}

}  // namespace

TamborilProcessor::TamborilProcessor()
    : gpu_stream_(make_gpu_stream()), cpu_stream_(mx::new_thread_unsafe_stream(mx::Device::cpu)) {}

TamborilProcessor::~TamborilProcessor() {
  running_.store(false, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tamboril
