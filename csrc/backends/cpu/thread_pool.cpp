#include "thread_pool.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessvar {
namespace cpu {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool running_chunk = false;

// How long a worker that found nothing to do looks for a new job before it sleeps: the stages of
// one call follow each other within microseconds, and waking a sleeping thread takes tens of
// microseconds (more on a virtual machine). Between two looks at one shared counter the worker
// yields its core, so on a busy core the threads that have work run first.
constexpr std::chrono::microseconds kLookBeforeSleep{200};

// How the caller waits for the chunks that workers hold: it spins while every such worker is
// running, which it tells from the worker's CPU clock: one that gained less than half of
// kProgressInterval over that interval has lost its core (a busy machine), and the caller sleeps
// rather than wait for it awake. A chunk is tens of microseconds; kSpinLimit bounds a spin on one
// that turns out longer. Sleeping costs a wake-up of tens of microseconds, spinning on a running
// worker nothing.
constexpr std::chrono::microseconds kProgressInterval{10};
constexpr std::chrono::microseconds kSpinLimit{100};

// A worker's CPU clock in nanoseconds; -1 where it cannot be read.
int64_t cpu_nanoseconds(clockid_t clock) {
  timespec t;
  if (clock_gettime(clock, &t) != 0) return -1;
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Nanoseconds spent by calling threads in stages of more than one chunk (parallel_stage_seconds).
std::atomic<int64_t> stage_nanoseconds{0};

// Marks the calling thread as running chunks for its lifetime.
class ChunkScope {
 public:
  ChunkScope() : outer_(running_chunk) { running_chunk = true; }
  ~ChunkScope() { running_chunk = outer_; }

 private:
  bool outer_;
};

// One call of run_chunks. Shared with the workers that joined it, so that a worker which joined
// late and finds nothing to claim never touches freed memory, and the caller never waits for it.
struct Job {
  Job(int64_t chunks, int helpers, ChunkBody body)
      : body(body), chunks(chunks), helpers(helpers), joined(new Helper[helpers]) {}

  // A worker that joined: its CPU clock, and whether it may still hold a chunk.
  struct Helper {
    clockid_t clock;
    bool has_clock;
    std::atomic<bool> working{false};
  };

  const ChunkBody body;
  const int64_t chunks;
  std::atomic<int64_t> next{0};      // the next chunk to claim
  std::atomic<int64_t> finished{0};  // chunks run or skipped
  std::atomic<bool> failed{false};
  int helpers;  // workers that may still join; guarded by the pool's mutex
  const std::unique_ptr<Helper[]> joined;
  int joined_count = 0;  // guarded by the pool's mutex, final once the job is closed

  std::mutex mutex;  // guards error and done
  std::condition_variable all_finished;
  std::exception_ptr error;
  bool done = false;

  // Claims and runs chunks until none is left to claim.
  void work() {
    const ChunkScope scope;
    for (int64_t chunk = next.fetch_add(1); chunk < chunks; chunk = next.fetch_add(1)) {
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          body.run(body.context, chunk);
        } catch (...) {
          const std::lock_guard<std::mutex> lock(mutex);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
        {
          const std::lock_guard<std::mutex> lock(mutex);
          done = true;
        }
        all_finished.notify_one();
      }
    }
  }

  bool all_done() const { return finished.load(std::memory_order_acquire) == chunks; }

  // Waits for the chunks that other threads claimed and have not finished; called once the job
  // is closed.
  void wait() {
    if (all_done() || spin_while_helpers_run()) return;
    std::unique_lock<std::mutex> lock(mutex);
    all_finished.wait(lock, [&] { return done; });
  }

 private:
  // True once every chunk has finished; false as soon as a worker still working has lost its
  // core, or after kSpinLimit.
  bool spin_while_helpers_run() const {
    constexpr int kWatched = 64;
    if (joined_count > kWatched) return false;
    int64_t before[kWatched];
    for (int h = 0; h < joined_count; h++)
      before[h] = joined[h].has_clock ? cpu_nanoseconds(joined[h].clock) : -1;
    const auto start = Clock::now();
    auto last = start;
    for (;;) {
      for (int i = 0; i < 32; i++) {
        if (all_done()) return true;
        spin_pause();
      }
      const auto now = Clock::now();
      if (now - start > kSpinLimit) return false;
      if (now - last < kProgressInterval) continue;
      const int64_t half =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() / 2;
      for (int h = 0; h < joined_count; h++) {
        if (!joined[h].working.load(std::memory_order_acquire)) continue;
        const int64_t at = joined[h].has_clock ? cpu_nanoseconds(joined[h].clock) : -1;
        if (at < 0 || before[h] < 0 || at - before[h] < half) return all_done();
        before[h] = at;
      }
      last = now;
    }
  }
};

// The pool's mutex, which the caller and the workers joining a stage hold for a few hundred
// nanoseconds each: a thread that finds it taken spins a little before it sleeps (glibc's adaptive
// kind), where a plain mutex would put each one to sleep at once and wake them one by one, tens
// of microseconds for the last.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

class Pool {
 public:
  void run(int64_t chunks, int threads, ChunkBody body) {
    const int helpers = static_cast<int>(std::min<int64_t>(threads - 1, chunks - 1));
    const auto job = std::make_shared<Job>(chunks, helpers, body);
    {
      const std::lock_guard<AdaptiveMutex> lock(mutex_);
      while (workers_ < helpers && start_worker()) workers_++;
      open_.push_back(job);
      posted_.fetch_add(1, std::memory_order_release);
    }
    // Every sleeping worker at once: a chain of wake-ups would start the last one a few wake-ups
    // late. Those that find no room go back to sleep; the caller starts on its chunks at once.
    if (helpers > 0) wake_.notify_all();
    job->work();
    {
      // Every chunk is claimed: no worker needs to join any more.
      const std::lock_guard<AdaptiveMutex> lock(mutex_);
      close(job.get());
    }
    job->wait();
    if (job->error) std::rethrow_exception(job->error);
  }

  Pool* abandoned_before = nullptr;  // see forget_pool_in_child

 private:
  // Called with mutex_ held.
  void close(const Job* job) {
    const auto it = std::find_if(open_.begin(), open_.end(),
                                 [&](const std::shared_ptr<Job>& j) { return j.get() == job; });
    if (it != open_.end()) open_.erase(it);
  }

  // Called with mutex_ held; false when the system has no thread to give, and the stage goes on
  // with the workers it has. Workers take no signals: those go to the threads that handle them.
  bool start_worker() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
      std::thread worker([this] { serve(); });
      pthread_setname_np(worker.native_handle(), "tessvar-worker");
      // The pool lives until the process ends, and its workers with it; a process that exits
      // does not wait for them.
      worker.detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
  }

  // Called with mutex_ held: the oldest open job with room for a helper and chunks to claim.
  Job* wanting_help() const {
    for (const auto& open : open_)
      if (open->helpers > 0 && open->next.load(std::memory_order_relaxed) < open->chunks)
        return open.get();
    return nullptr;
  }

  // Whether a job is posted after the one counted `seen`, looking for kLookBeforeSleep at most.
  bool posted_soon(uint64_t seen) const {
    const auto until = Clock::now() + kLookBeforeSleep;
    for (;;) {
      if (posted_.load(std::memory_order_acquire) != seen) return true;
      std::this_thread::yield();
      if (Clock::now() > until) return false;
    }
  }

  // A worker: joins the oldest open job that wants help, else looks briefly for the next job
  // and sleeps.
  [[noreturn]] void serve() {
    clockid_t clock{};
    const bool has_clock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
    std::unique_lock<AdaptiveMutex> lock(mutex_);
    for (;;) {
      Job* wanting = wanting_help();
      if (!wanting) {
        const uint64_t seen = posted_.load(std::memory_order_relaxed);
        lock.unlock();
        const bool posted = posted_soon(seen);
        lock.lock();
        // Jobs are posted with mutex_ held: none can slip in between this test and the wait.
        if (!posted && posted_.load(std::memory_order_relaxed) == seen) wake_.wait(lock);
        continue;
      }
      wanting->helpers--;
      std::shared_ptr<Job> job = *std::find_if(
          open_.begin(), open_.end(), [&](const std::shared_ptr<Job>& j) { return j.get() == wanting; });
      Job::Helper& me = job->joined[job->joined_count++];
      me.clock = clock;
      me.has_clock = has_clock;
      me.working.store(true, std::memory_order_relaxed);
      if (job->helpers == 0) close(job.get());
      lock.unlock();
      job->work();
      me.working.store(false, std::memory_order_release);
      job.reset();
      lock.lock();
    }
  }

  // The counter that idle workers keep reading has a cache line of its own, apart from the mutex
  // that the caller and joining workers take.
  alignas(64) AdaptiveMutex mutex_;  // guards open_ and workers_; posted_ changes only with it held
  std::condition_variable_any wake_;
  alignas(64) std::atomic<uint64_t> posted_{0};  // jobs posted so far
  std::vector<std::shared_ptr<Job>> open_;  // jobs that workers may join
  int workers_ = 0;
};

std::atomic<Pool*> current_pool{nullptr};
// Pools of the parent processes, unreachable from a child's threads but kept reachable.
Pool* abandoned_pools = nullptr;

// After fork only the forking thread exists: the child starts a pool of its own when it needs
// one, and never touches the parent's, whose mutex may have been held by a thread that is gone.
void forget_pool_in_child() {
  Pool* parent = current_pool.exchange(nullptr);
  if (parent) {
    parent->abandoned_before = abandoned_pools;
    abandoned_pools = parent;
  }
}

Pool& pool() {
  Pool* existing = current_pool.load(std::memory_order_acquire);
  if (existing) return *existing;
  static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  (void)registered;
  // Never destroyed: a worker may still be asleep in it when the process exits.
  Pool* fresh = new Pool;
  if (current_pool.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel))
    return *fresh;
  delete fresh;
  return *existing;
}

}  // namespace

double parallel_stage_seconds() {
  return 1e-9 * static_cast<double>(stage_nanoseconds.load(std::memory_order_relaxed));
}

void run_chunks(int64_t chunks, int threads, ChunkBody body) {
  if (chunks <= 0) return;
  if (chunks == 1 || running_chunk) {
    const ChunkScope scope;
    for (int64_t chunk = 0; chunk < chunks; chunk++) body.run(body.context, chunk);
    return;
  }
  const auto start = Clock::now();
  // Counted however the stage ends.
  struct Count {
    Clock::time_point start;
    ~Count() {
      stage_nanoseconds.fetch_add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(),
          std::memory_order_relaxed);
    }
  } count{start};
  if (threads <= 1) {
    const ChunkScope scope;
    for (int64_t chunk = 0; chunk < chunks; chunk++) body.run(body.context, chunk);
    return;
  }
  pool().run(chunks, threads, body);
}

}  // namespace cpu
}  // namespace tessvar
