#include "interrupt.h"

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tessvar {

void raise_pending_signals() {
  if (!Py_IsInitialized()) return;
  // The caller may have released the interpreter lock; handlers run on the main thread only.
  pybind11::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace tessvar
