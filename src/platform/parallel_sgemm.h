#pragma once
// MLX's float32 matrix products, run in parallel on a pool of threads that
// lives as long as the process, each block on BLIS with one thread.
//
// This library defines cblas_sgemm, and every binary that runs MLX loads it
// ahead of BLIS and of the reference BLAS the MLX wheel bundles, so MLX's
// products come here. A product large enough to share is cut into blocks
// of output columns (or rows, when it has more rows than columns); the
// calling thread and the pool's threads take blocks until none is left.
// BLIS's own threading would start and join threads on every call, dozens
// of times per frame; the pool's threads stay, spin briefly between the
// products of one model step and sleep between frames.
//
// One product at a time uses the pool; a product asked for on another
// thread meanwhile runs on its caller alone, so no caller ever waits for
// another's product.

#include <cstddef>

namespace tamboril::platform {

// The stored operands of C = alpha op(A) op(B) + beta C, op(A) m x k and
// op(B) k x n, each matrix given by its row and column strides.
struct SgemmOperands {
  bool transpose_a = false, transpose_b = false;
  std::ptrdiff_t m = 0, n = 0, k = 0;
  float alpha = 1.0f, beta = 0.0f;
  const float* a = nullptr;
  std::ptrdiff_t a_row_stride = 0, a_column_stride = 0;
  const float* b = nullptr;
  std::ptrdiff_t b_row_stride = 0, b_column_stride = 0;
  float* c = nullptr;
  std::ptrdiff_t c_row_stride = 0, c_column_stride = 0;
};

// The threads a product may use, the caller included (kept within 1 and a
// bound of some thousands). Takes effect from the next product; a pool of
// another size is made when needed. Threads the system refuses to start
// leave their share to those that did start and to the caller.
void set_sgemm_threads(int threads);
int sgemm_threads();

// Computes the product, shared between the caller and the pool when it is
// large enough and the pool is free.
void parallel_sgemm(const SgemmOperands& operands);

}  // namespace tamboril::platform
