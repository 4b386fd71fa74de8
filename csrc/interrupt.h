// Long calls stay interruptible: between iterations a pending signal (Ctrl-C) runs its Python
// handler, and the exception that handler raises (KeyboardInterrupt) ends the call.
#pragma once

namespace tessvar {

// Runs the Python handlers of pending signals; throws their exception, to be re-raised in Python.
void raise_pending_signals();

}  // namespace tessvar
