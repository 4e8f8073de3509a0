#pragma once
// The BLAS under MLX's matrix products on the CPU: BLIS, driven in parallel
// by parallel_sgemm, both loaded into every binary that runs MLX ahead of
// the reference BLAS the MLX wheel bundles; and the number of threads a
// product may use.
//
// The thread count is set when the library loads: TAMBORIL_BLAS_THREADS
// when it holds a positive whole number (lowered to the cores this process
// may run on, with a line on standard error), else default_blas_threads()
// of those cores (any other text in the variable is named on standard
// error and ignored).

#include <string>

namespace tamboril::platform {

// The variable that overrides the thread count.
inline constexpr char kBlasThreadsVariable[] = "TAMBORIL_BLAS_THREADS";

// The default thread count for a process allowed to run on `cores` cores:
// all of them up to two, else all but one.
int default_blas_threads(int cores);

// Sets the thread count again, from the variable or from the cores this
// process may run on now (after a change of its CPU affinity); returns it.
int configure_blas_threads();

// The thread count in force.
int blas_threads();

// The file that serves cblas_sgemm to this process, as the dynamic linker
// resolves it for libmlx.so, and the file whose kernels compute it.
std::string sgemm_entry_file();
std::string blas_kernel_file();

// "BLIS <version>".
std::string blas_version();

}  // namespace tamboril::platform
