// Runs an emulated grid: blocks one after another, in ascending order or a seeded shuffle; the
// threads of a block as cooperatively switched contexts on the calling host thread. A thread runs until it reaches the barrier or
// finishes; when every thread of the block waits at the barrier, all of them go on. Threads run
// last index first, so a thread that reads what thread 0 stages before the barrier has passed
// reads it unstaged.
#include <c10/util/Exception.h>
#include <ucontext.h>

#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "launch_emulated.h"

namespace tessvar {
namespace cuda {
namespace emulation {
namespace {

constexpr int kThreadsPerBlock = 256;  // as launch.cuh
constexpr int kMaxThreadsPerBlock = 1024;
constexpr size_t kStackBytes = 256 * 1024;

enum class State { kRunnable, kAtBarrier, kFinished };

struct Thread {
  ucontext_t context;
  std::unique_ptr<char[]> stack;
  State state;
};

dim3 thread_index, block_index, block_dim, grid_dim;

// The block being run; only one grid runs at a time.
struct Block {
  ucontext_t scheduler;
  std::vector<Thread> threads;  // grows to the largest block run so far; stacks are reused
  const std::function<void()>* body = nullptr;
  std::exception_ptr error;
  bool running = false;
} block;

// Marks the grid as running for as long as it is in scope, also when a block raises.
struct Running {
  Running() { block.running = true; }
  ~Running() { block.running = false; }
};

std::mutex grid_mutex;
LaunchShape test_shape{0, 0};
uint64_t block_order_seed = 0;

// The order of a grid's blocks: block (a·position + c) mod blocks runs in `position`, a coprime
// with the block count, so every block runs once; a = 1, c = 0 without a seed.
struct BlockOrder {
  uint64_t blocks, a = 1, c = 0;
  explicit BlockOrder(uint64_t count) : blocks(count) {
    if (block_order_seed == 0 || blocks < 2) return;
    std::mt19937_64 random(block_order_seed);
    a = random() % blocks;
    while (std::gcd(a, blocks) != 1) a = (a + 1) % blocks;
    c = random() % blocks;
  }
  unsigned operator[](uint64_t position) const {
    return static_cast<unsigned>((static_cast<unsigned __int128>(a) * position + c) % blocks);
  }
};

Thread& current_thread() { return block.threads[thread_index.x]; }

void thread_main() {
  try {
    (*block.body)();
  } catch (...) {
    if (!block.error) block.error = std::current_exception();
  }
  current_thread().state = State::kFinished;
}  // returns to the scheduler through uc_link

void start_threads(unsigned count) {
  while (block.threads.size() < count) {
    block.threads.emplace_back();
    block.threads.back().stack.reset(new char[kStackBytes]);
  }
  for (unsigned t = 0; t < count; t++) {
    Thread& thread = block.threads[t];
    getcontext(&thread.context);
    thread.context.uc_stack.ss_sp = thread.stack.get();
    thread.context.uc_stack.ss_size = kStackBytes;
    thread.context.uc_link = &block.scheduler;
    makecontext(&thread.context, thread_main, 0);
    thread.state = State::kRunnable;
  }
}

void run_block(unsigned count) {
  start_threads(count);
  for (;;) {
    unsigned waiting = 0;
    for (unsigned t = count; t-- > 0;) {
      thread_index.x = t;
      Thread& thread = block.threads[t];
      if (thread.state == State::kRunnable) swapcontext(&block.scheduler, &thread.context);
      if (thread.state == State::kAtBarrier) waiting++;
    }
    if (block.error) std::rethrow_exception(block.error);
    if (waiting == 0) return;
    TORCH_CHECK(waiting == count, "__syncthreads() reached by ", waiting, " of ", count,
                " threads of block ", block_index.x,
                ": every thread of a block must reach every barrier");
    for (unsigned t = 0; t < count; t++) block.threads[t].state = State::kRunnable;
  }
}

}  // namespace

LaunchShape launch_shape(int64_t items) {
  if (test_shape.blocks > 0) return test_shape;
  return {(items + kThreadsPerBlock - 1) / kThreadsPerBlock, kThreadsPerBlock};
}

void set_launch_shape(int64_t blocks, int threads) {
  const bool restore = blocks == 0 && threads == 0;
  TORCH_CHECK_VALUE(restore || (blocks >= 1 && blocks <= INT32_MAX && threads >= 1 &&
                                threads <= kMaxThreadsPerBlock),
                    "a launch shape needs 1 to ", INT32_MAX, " blocks of 1 to ",
                    kMaxThreadsPerBlock, " threads (or 0, 0 for the default), not ", blocks,
                    " blocks of ", threads);
  test_shape = {blocks, threads};
}

void set_block_order(uint64_t seed) { block_order_seed = seed; }

void run_grid(const LaunchShape& shape, const std::function<void()>& thread_body) {
  const std::lock_guard<std::mutex> lock(grid_mutex);
  const unsigned count = static_cast<unsigned>(shape.threads);
  block_dim = {count, 1, 1};
  grid_dim = {static_cast<unsigned>(shape.blocks), 1, 1};
  block.body = &thread_body;
  block.error = nullptr;
  const Running running;
  const BlockOrder order(grid_dim.x);
  for (unsigned b = 0; b < grid_dim.x; b++) {
    block_index = {order[b], 0, 0};
    run_block(count);
  }
}

}  // namespace emulation
}  // namespace cuda
}  // namespace tessvar

const dim3& threadIdx = tessvar::cuda::emulation::thread_index;
const dim3& blockIdx = tessvar::cuda::emulation::block_index;
const dim3& blockDim = tessvar::cuda::emulation::block_dim;
const dim3& gridDim = tessvar::cuda::emulation::grid_dim;

void __syncthreads() {
  using namespace tessvar::cuda::emulation;
  TORCH_CHECK(block.running, "__syncthreads() called outside a kernel");
  Thread& thread = current_thread();
  thread.state = State::kAtBarrier;
  swapcontext(&thread.context, &block.scheduler);
}
