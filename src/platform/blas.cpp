#include "platform/blas.h"

#include <blis.h>
#include <cblas.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/parallel_sgemm.h"

namespace tamboril::platform {

namespace {

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A positive decimal number, or 0.
int parse_threads(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

std::string file_of(void* symbol) {
  Dl_info info{};
  if (!symbol || dladdr(symbol, &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

__attribute__((constructor)) void configure_at_load() { configure_blas_threads(); }

}  // namespace

int default_blas_threads(int cores) {
#ifdef TAMBORIL_BLAS_DEFAULT_THREADS
  (void)cores;
  return TAMBORIL_BLAS_DEFAULT_THREADS;
#else
  // On two cores a product shared by both is far quicker than on one, even
  // beside the audio threads. On more, all cores but one: the largest
  // models that fit play with fewer late frames than with three quarters of
  // the cores, for as much CPU, and one core stays for the audio threads,
  // the live style and the page.
  if (cores <= 2) return std::max(1, cores);
  return cores - 1;
#endif
}

int configure_blas_threads() {
  int threads = parse_threads(std::getenv(kBlasThreadsVariable));
  if (threads == 0) threads = default_blas_threads(usable_cores());
  set_sgemm_threads(threads);
  return threads;
}

int blas_threads() { return sgemm_threads(); }

std::string sgemm_entry_file() { return file_of(dlsym(RTLD_DEFAULT, "cblas_sgemm")); }

std::string blas_kernel_file() { return file_of(reinterpret_cast<void*>(&bli_sgemm_ex)); }

std::string blas_version() { return std::string("BLIS ") + bli_info_get_version_str(); }

}  // namespace tamboril::platform
