/*
 * Holds one process-wide callback in an atomic, loaded once so the pointer tested is the one
 * called.
 */
#include "interrupt.h"

#include <atomic>

namespace tessvar {
namespace {
std::atomic<InterruptCheck> installed{nullptr};
}  // namespace

void set_interrupt_check(InterruptCheck check) { installed.store(check); }

void raise_pending_signals() {
  if (const InterruptCheck check = installed.load()) check();
}

}  // namespace tessvar
