// The CPU layer's own thread pool.
//
// A parallel stage is split into chunks numbered 0 .. chunks − 1. Threads claim chunks from a
// shared counter, one at a time; the calling thread claims too. When no chunk is left to claim,
// the caller waits only for the chunks that other threads have claimed and not yet finished:
// a worker that the scheduler has not run yet claims nothing and costs nothing. The caller spins
// while the workers holding those chunks run, and sleeps once one of them has lost its core
// (a busy machine) or after a short while. A stage wakes every sleeping worker at once; a worker
// out of work looks for the next job for a short while, then sleeps on a condition variable.
// Workers start on the first stage that wants them, never at import; a child process after fork
// starts its own.
#pragma once

#include <cstdint>

namespace tessvar {
namespace cpu {

// A chunk body without its type: run(context, chunk).
struct ChunkBody {
  void (*run)(const void* context, int64_t chunk);
  const void* context;
};

// Runs every chunk of [0, chunks) once, on the calling thread and at most threads − 1 workers.
// A chunk that throws makes the unclaimed chunks be skipped; the first exception is rethrown
// here once every claimed chunk has finished, and the pool stays usable. Called from inside a
// chunk (a nested stage), it runs the chunks inline, in order.
void run_chunks(int64_t chunks, int threads, ChunkBody body);

// Seconds that calling threads have spent, since the process started, in stages of more than one
// chunk (outside any chunk), at any thread count: the part of a call that threads can share. The
// bench divides the rest of a call by the whole (its serial share).
double parallel_stage_seconds();

}  // namespace cpu
}  // namespace tessvar
