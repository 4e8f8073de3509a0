// The parallel driver behind MLX's cblas_sgemm: every layout, transpose and
// leading dimension gives the product a plain loop gives, whether it runs on
// its caller or is cut into blocks for the pool; products asked for on
// several threads at once, thread counts changed between products, and
// pool threads the system refuses to start, give the same.
#include <cblas.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/blas.h"
#include "platform/parallel_sgemm.h"

namespace {

struct Case {
  const char* name;
  CBLAS_ORDER order;
  bool transpose_a, transpose_b;
  int m, n, k;
  int pad;  // leading dimensions beyond the stored extent
  float alpha, beta;
};

// One product through cblas_sgemm, checked against a loop in double.
void check(const Case& c, unsigned seed) {
  const bool row = c.order == CblasRowMajor;
  // Stored extents: rows x columns of A, B and C as kept in memory.
  const int a_rows = c.transpose_a ? c.k : c.m, a_cols = c.transpose_a ? c.m : c.k;
  const int b_rows = c.transpose_b ? c.n : c.k, b_cols = c.transpose_b ? c.k : c.n;
  const int lda = (row ? a_cols : a_rows) + c.pad;
  const int ldb = (row ? b_cols : b_rows) + c.pad;
  const int ldc = (row ? c.n : c.m) + c.pad;
  const auto at = [&](int i, int j, int ld) {
    return row ? static_cast<size_t>(i) * ld + j : static_cast<size_t>(j) * ld + i;
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> a(static_cast<size_t>(lda) * (row ? a_rows : a_cols));
  std::vector<float> b(static_cast<size_t>(ldb) * (row ? b_rows : b_cols));
  std::vector<float> cm(static_cast<size_t>(ldc) * (row ? c.m : c.n));
  for (auto& x : a) x = value(rng);
  for (auto& x : b) x = value(rng);
  for (auto& x : cm) x = value(rng);
  std::vector<float> expected = cm;
  for (int i = 0; i < c.m; ++i) {
    for (int j = 0; j < c.n; ++j) {
      double sum = 0;
      for (int p = 0; p < c.k; ++p) {
        const float av = c.transpose_a ? a[at(p, i, lda)] : a[at(i, p, lda)];
        const float bv = c.transpose_b ? b[at(j, p, ldb)] : b[at(p, j, ldb)];
        sum += static_cast<double>(av) * bv;
      }
      float& e = expected[at(i, j, ldc)];
      e = static_cast<float>(c.alpha * sum + c.beta * static_cast<double>(e));
    }
  }
  cblas_sgemm(c.order, c.transpose_a ? CblasTrans : CblasNoTrans, c.transpose_b ? CblasTrans : CblasNoTrans, c.m, c.n,
              c.k, c.alpha, a.data(), lda, b.data(), ldb, c.beta, cm.data(), ldc);
  const double tolerance = 1e-5 * std::sqrt(static_cast<double>(std::max(c.k, 1))) * 4;
  size_t wrong = 0;
  for (size_t i = 0; i < cm.size(); ++i) {
    if (std::abs(cm[i] - expected[i]) > tolerance) ++wrong;  // padding too: it must stay untouched
  }
  EXPECT_EQ(wrong, 0u) << c.name;
}

const Case kCases[] = {
    // Small enough to stay on the caller.
    {"small", CblasRowMajor, false, false, 3, 5, 7, 0, 1.0f, 0.0f},
    {"empty inner dimension", CblasRowMajor, false, true, 4, 6, 0, 0, 1.0f, 0.5f},
    // The shapes of a model step: a few rows against a weight matrix stored
    // as linear layers store it (transposed), cut into column blocks.
    {"rows x weights^T", CblasRowMajor, false, true, 3, 1536, 512, 0, 1.0f, 0.0f},
    {"one row x weights^T", CblasRowMajor, false, true, 1, 12288, 64, 0, 1.0f, 0.0f},
    {"rows x weights", CblasRowMajor, false, false, 3, 2048, 256, 0, 1.0f, 0.0f},
    {"odd columns, padded, scaled", CblasRowMajor, true, true, 5, 1001, 300, 3, 0.5f, -2.0f},
    // More rows than columns: cut into row blocks.
    {"row blocks", CblasRowMajor, false, false, 1000, 24, 300, 0, 1.0f, 1.0f},
    {"row blocks, A transposed", CblasRowMajor, true, false, 777, 40, 129, 2, -1.0f, 0.25f},
    // Column-major callers.
    {"column-major", CblasColMajor, false, false, 64, 900, 200, 1, 1.0f, 0.0f},
    {"column-major, both transposed", CblasColMajor, true, true, 500, 33, 150, 0, 2.0f, 1.0f},
};

int pool_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tamboril-gemm", 0) == 0) ++count;
  }
  closedir(tasks);
  return count;
}

// The pool threads once `expected` of them have named themselves (each does
// as it starts, which on a busy machine may be a little after the product),
// or after a few seconds.
int settled_pool_threads(int expected) {
  int count = pool_threads();
  for (int i = 0; i < 500 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = pool_threads();
  }
  return count;
}

TEST(ParallelSgemm, EveryLayoutGivesThePlainProduct) {
  for (int threads : {1, 4}) {
    tamboril::platform::set_sgemm_threads(threads);
    for (const Case& c : kCases) {
      SCOPED_TRACE(threads);
      check(c, 1);
    }
  }
  EXPECT_EQ(settled_pool_threads(3), 3);  // the caller and three pool threads shared the large products
  tamboril::platform::configure_blas_threads();
}

TEST(ParallelSgemm, ProductsOnSeveralThreadsAndChangingThreadCounts) {
  tamboril::platform::set_sgemm_threads(3);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t] {
      for (int round = 0; round < 6; ++round)
        check(kCases[2 + (t + round) % 6], static_cast<unsigned>(t * 100 + round));
    });
  }
  for (auto& c : callers) c.join();
  for (int threads : {2, 5, 1, 3}) {
    tamboril::platform::set_sgemm_threads(threads);
    check(kCases[2], static_cast<unsigned>(threads));
    check(kCases[6], static_cast<unsigned>(threads));
  }
  tamboril::platform::configure_blas_threads();
}

// Threads the system refuses to start (here: each asks for a stack larger
// than the address space) leave the product to the caller, whole and right;
// once threads start again, a pool of another size shares the products.
TEST(ParallelSgemm, ThreadsThatCannotStartLeaveTheProductToTheCaller) {
  pthread_attr_t usual;
  ASSERT_EQ(pthread_getattr_default_np(&usual), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  tamboril::platform::set_sgemm_threads(4);
  ::testing::internal::CaptureStderr();
  for (const Case& c : kCases) check(c, 7);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(pthread_setattr_default_np(&usual), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&usual);
  EXPECT_NE(log.find("[tamboril] Matrix products: 0 of 3 threads started ("), std::string::npos) << log;
  EXPECT_EQ(pool_threads(), 0);

  tamboril::platform::set_sgemm_threads(3);
  for (const Case& c : kCases) check(c, 8);
  EXPECT_EQ(settled_pool_threads(2), 2);
  tamboril::platform::configure_blas_threads();
}

}  // namespace
