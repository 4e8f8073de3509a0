#include "platform/parallel_sgemm.h"

#include <blis.h>
#include <cblas.h>
#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace tamboril::platform {

namespace {

// Below this many multiply-adds a product runs on its caller: sharing it
// would cost more than it saves. The products of one row against an
// attention cache (a hundred frames of keys or values, 400 KB at a width of
// 1024) are above it: they read as much memory per multiply-add as the
// weight products, and sharing them shortens a model step.
constexpr std::ptrdiff_t kMinSharedMacs = std::ptrdiff_t{1} << 15;
// Each block holds at least this much work, and a multiple of this many
// columns (or rows), so that blocks start on whole cache lines of C.
constexpr std::ptrdiff_t kMinBlockMacs = std::ptrdiff_t{1} << 14;
constexpr std::ptrdiff_t kBlockAlign = 16;
// Blocks per thread: more than one, so that a thread the scheduler delays
// leaves its share to the others instead of holding up the product.
constexpr std::ptrdiff_t kBlocksPerThread = 4;
// How long an idle pool thread, and the caller waiting for the last block,
// spin before they sleep: longer than the gap between two products of one
// model step, far shorter than the gap between frames.
constexpr auto kSpin = std::chrono::microseconds(200);
// The most threads a product may use: its block count (at most this times
// kBlocksPerThread) must fit the 16 bits the pool publishes it in.
constexpr int kMaxThreads = 0xffff / kBlocksPerThread;

struct Split {
  bool columns = true;       // blocks of output columns, else of rows
  std::ptrdiff_t size = 0;   // columns (rows) per block
  std::ptrdiff_t count = 1;  // blocks
};

Split plan(const SgemmOperands& op, int threads) {
  Split split;
  if (threads < 2 || op.m <= 0 || op.n <= 0 || op.k <= 0 || op.m * op.n * op.k < kMinSharedMacs) return split;
  split.columns = op.n >= op.m;
  const std::ptrdiff_t extent = split.columns ? op.n : op.m;
  const std::ptrdiff_t macs_per_line = (split.columns ? op.m : op.n) * op.k;
  const std::ptrdiff_t target = std::max<std::ptrdiff_t>(threads * kBlocksPerThread, 1);
  std::ptrdiff_t size = std::max((extent + target - 1) / target, (kMinBlockMacs + macs_per_line - 1) / macs_per_line);
  size = (size + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  split.size = std::min(size, extent);
  split.count = (extent + split.size - 1) / split.size;
  return split;
}

// One block of the product: its columns (or rows) of op(B) (op(A)) and C.
SgemmOperands block_of(const SgemmOperands& op, const Split& split, std::ptrdiff_t index) {
  SgemmOperands block = op;
  const std::ptrdiff_t first = index * split.size;
  const std::ptrdiff_t extent = split.columns ? op.n : op.m;
  const std::ptrdiff_t count = std::min(split.size, extent - first);
  if (split.columns) {
    block.n = count;
    block.b += first * (op.transpose_b ? op.b_row_stride : op.b_column_stride);
    block.c += first * op.c_column_stride;
  } else {
    block.m = count;
    block.a += first * (op.transpose_a ? op.a_column_stride : op.a_row_stride);
    block.c += first * op.c_row_stride;
  }
  return block;
}

// BLIS with one thread.
void run_on_blis(const SgemmOperands& op) {
  rntm_t rntm = BLIS_RNTM_INITIALIZER;
  bli_rntm_set_num_threads(1, &rntm);
  float alpha = op.alpha, beta = op.beta;
  bli_sgemm_ex(op.transpose_a ? BLIS_TRANSPOSE : BLIS_NO_TRANSPOSE, op.transpose_b ? BLIS_TRANSPOSE : BLIS_NO_TRANSPOSE,
               op.m, op.n, op.k, &alpha, const_cast<float*>(op.a), op.a_row_stride, op.a_column_stride,
               const_cast<float*>(op.b), op.b_row_stride, op.b_column_stride, &beta, op.c, op.c_row_stride,
               op.c_column_stride, nullptr, &rntm);
}

// Spins until `ready()` or the spin time has passed; true when ready.
template <class Ready>
bool spin_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    _mm_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Threads that stay for the life of the pool and take blocks of the
// product at hand. A product is published through one word: its number
// (32 bits), its block count and the next block to take (16 bits each).
// A thread takes a block by raising that word while it still names the
// product it read; so a thread late from an earlier product can never take
// a block of a later one, and the operands it then reads stay put until
// every block, its own included, is done.
class Pool {
 public:
  // Starts `helpers` threads, or as many as the system lets it: the blocks
  // are shared by those that started and the caller.
  explicit Pool(int helpers) : wanted_(helpers) {
    threads_.reserve(static_cast<size_t>(helpers));
    for (int i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this, i] {
          const std::string name = "tamboril-gemm" + std::to_string(i + 1);
          pthread_setname_np(pthread_self(), name.c_str());
          work();
        });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[tamboril] Matrix products: %d of %d threads started (%s).\n", i, helpers, e.what());
        break;
      }
    }
  }

  ~Pool() {
    stop_.store(true, std::memory_order_release);
    publish_.fetch_add(1, std::memory_order_seq_cst);
    publish_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The helpers asked for (some may not have started).
  int wanted() const { return wanted_; }

  // On the calling thread; one product at a time.
  void run(const SgemmOperands& op, const Split& split) {
    op_ = op;
    split_ = split;
    done_.store(0, std::memory_order_relaxed);
    ++product_;
    claim_.store(std::uint64_t{product_} << 32 | static_cast<std::uint64_t>(split.count) << 16,
                 std::memory_order_release);
    publish_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) publish_.notify_all();
    take_blocks();
    const auto count = static_cast<std::uint32_t>(split.count);
    const auto all_done = [&] { return done_.load(std::memory_order_acquire) == count; };
    if (spin_until(all_done)) return;
    for (std::uint32_t seen = done_.load(std::memory_order_acquire); seen != count;
         seen = done_.load(std::memory_order_acquire)) {
      done_.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  void work() {
    std::uint32_t seen = publish_.load(std::memory_order_acquire);
    for (;;) {
      spin_then_wait_for_product(seen);
      seen = publish_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire)) return;
      take_blocks();
    }
  }

  void spin_then_wait_for_product(std::uint32_t seen) {
    if (spin_until([&] { return publish_.load(std::memory_order_acquire) != seen; })) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    publish_.wait(seen, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  void take_blocks() {
    std::uint64_t word = claim_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t index = word & 0xffff;
      const std::uint64_t count = (word >> 16) & 0xffff;
      if (index >= count) return;
      if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;  // `word` now holds the current value, of this product or of a later one
      }
      run_on_blis(block_of(op_, split_, static_cast<std::ptrdiff_t>(index)));
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done_.notify_all();
      word = claim_.load(std::memory_order_acquire);
    }
  }

  const int wanted_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> publish_{0};   // raised once per product, to wake the pool
  std::atomic<std::uint32_t> sleepers_{0};  // pool threads asleep on publish_
  std::atomic<std::uint64_t> claim_{0};
  std::atomic<std::uint32_t> done_{0};
  std::uint32_t product_ = 0;  // the calling side's count of products
  SgemmOperands op_;
  Split split_;
};

std::atomic<int> g_threads{1};
std::atomic<bool> g_pool_busy{false};
Pool* g_pool = nullptr;  // used and replaced only while g_pool_busy is held; never freed

}  // namespace

void set_sgemm_threads(int threads) { g_threads.store(std::clamp(threads, 1, kMaxThreads), std::memory_order_relaxed); }

int sgemm_threads() { return g_threads.load(std::memory_order_relaxed); }

void parallel_sgemm(const SgemmOperands& op) {
  const int threads = sgemm_threads();
  const Split split = plan(op, threads);
  if (split.count < 2 || g_pool_busy.exchange(true, std::memory_order_acquire)) {
    run_on_blis(op);
    return;
  }
  if (!g_pool || g_pool->wanted() != threads - 1) {
    delete g_pool;
    g_pool = new Pool(threads - 1);
  }
  g_pool->run(op, split);
  g_pool_busy.store(false, std::memory_order_release);
}

}  // namespace tamboril::platform

// The entry point MLX calls for its float32 products.
extern "C" void cblas_sgemm(enum CBLAS_ORDER order, enum CBLAS_TRANSPOSE transpose_a, enum CBLAS_TRANSPOSE transpose_b,
                            f77_int m, f77_int n, f77_int k, float alpha, const float* a, f77_int lda, const float* b,
                            f77_int ldb, float beta, float* c, f77_int ldc) {
  const bool row_major = order == CblasRowMajor;
  // Element (i, j) of a stored matrix with leading dimension ld lies at
  // i * ld + j in row-major order and at i + j * ld in column-major order.
  const auto row_stride = [&](f77_int ld) { return row_major ? std::ptrdiff_t{ld} : 1; };
  const auto column_stride = [&](f77_int ld) { return row_major ? 1 : std::ptrdiff_t{ld}; };
  tamboril::platform::SgemmOperands op;
  op.transpose_a = transpose_a != CblasNoTrans;
  op.transpose_b = transpose_b != CblasNoTrans;
  op.m = m;
  op.n = n;
  op.k = k;
  op.alpha = alpha;
  op.beta = beta;
  op.a = a;
  op.a_row_stride = row_stride(lda);
  op.a_column_stride = column_stride(lda);
  op.b = b;
  op.b_row_stride = row_stride(ldb);
  op.b_column_stride = column_stride(ldb);
  op.c = c;
  op.c_row_stride = row_stride(ldc);
  op.c_column_stride = column_stride(ldc);
  tamboril::platform::parallel_sgemm(op);
}
