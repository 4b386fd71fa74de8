// Long calls stay interruptible: forward calls the installed interrupt check between iterations,
// and an exception that the check throws ends the call. The library installs none; the Python
// module installs one that runs the Python handlers of pending signals (Ctrl-C raises
// KeyboardInterrupt there).
#pragma once

namespace tessvar {

// Runs between iterations; may throw to end the call. Takes no arguments and returns nothing.
using InterruptCheck = void (*)();

// Installs `check` for every later call in the process (nullptr removes it).
void set_interrupt_check(InterruptCheck check);

// Calls the installed check, if any.
void raise_pending_signals();

}  // namespace tessvar
