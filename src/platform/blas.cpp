#include "platform/blas.h"

#include <blis.h>
#include <cblas.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/parallel_sgemm.h"

namespace tamboril::platform {

namespace {

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The thread count asked for: a positive whole number (of any size: a
// count beyond int is as good as the largest int), or 0 for anything else.
long long parse_threads(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  long long value = 0;
  for (const char digit : text) {
    value = std::min<long long>(value * 10 + (digit - '0'), std::numeric_limits<int>::max());
  }
  return value;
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
  const int cores = usable_cores();
  int threads = default_blas_threads(cores);
  if (const char* text = std::getenv(kBlasThreadsVariable); text != nullptr && *text != '\0') {
    const long long asked = parse_threads(text);
    if (asked == 0) {
      std::fprintf(stderr, "[tamboril] %s=%s is not a positive whole number; ignored: %d matrix-product threads.\n",
                   kBlasThreadsVariable, text, threads);
    } else if (asked > cores) {
      // More threads than cores only wait for each other, and their spinning
      // takes time from the audio threads.
      threads = cores;
      std::fprintf(stderr, "[tamboril] %s=%s is more than the %d cores this process may use; using %d.\n",
                   kBlasThreadsVariable, text, cores, threads);
    } else {
      threads = static_cast<int>(asked);
    }
  }
  set_sgemm_threads(threads);
  return threads;
}

int blas_threads() { return sgemm_threads(); }

std::string sgemm_entry_file() { return file_of(dlsym(RTLD_DEFAULT, "cblas_sgemm")); }

std::string blas_kernel_file() { return file_of(reinterpret_cast<void*>(&bli_sgemm_ex)); }

std::string blas_version() { return std::string("BLIS ") + bli_info_get_version_str(); }

}  // namespace tamboril::platform
