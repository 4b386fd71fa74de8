// The Python module: three positional functions over tensors and 32-bit integers, a thin binding
// of the operator library. Each calls the library's operator of the same name through PyTorch's
// dispatcher, as torch.ops.tessvar does, and releases the interpreter lock while it works. Import
// also gives the library what needs Python: the Ctrl-C check between iterations.
#include <c10/macros/Macros.h>
#include <tessvar/tessvar.h>
#include <torch/csrc/utils/pybind.h>

#include "host/interrupt.h"
#include "strict_int.h"

namespace {

// Runs the Python handlers of pending signals and throws their exception (KeyboardInterrupt), to
// be re-raised in Python. The caller may have released the interpreter lock; handlers run on the
// main thread only.
void raise_python_signals() {
  if (!Py_IsInitialized()) return;
  pybind11::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

std::vector<at::Tensor> ba(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                           at::Tensor targets, at::Tensor weights, at::Tensor damping,
                           at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids,
                           tessvar::StrictInt frame_begin, tessvar::StrictInt frame_end,
                           tessvar::StrictInt iterations) {
  tessvar::forward(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
                   patch_ids, frame_begin, frame_end, iterations);
  return {};
}

at::Tensor reproject(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                     at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids) {
  return tessvar::reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
}

std::vector<at::Tensor> neighbors(at::Tensor group_keys, at::Tensor order_keys) {
  auto [prev_edges, next_edges] = tessvar::neighbors(group_keys, order_keys);
  return {prev_edges, next_edges};
}

// Docstring opening with the function's signature, "name(arg0: torch.Tensor, ..., argN: int) ->
// result", followed by the text: the form these functions have always documented themselves in,
// written out because newer binding libraries spell integer and list annotations differently.
std::string documented(const char* name, int tensors, int integers, const char* result,
                       const char* text) {
  std::string doc = std::string(name) + "(";
  for (int n = 0; n < tensors + integers; n++) {
    doc += (n ? ", arg" : "arg") + std::to_string(n) + (n < tensors ? ": torch.Tensor" : ": int");
  }
  return doc + ") -> " + result + "\n\n" + text + "\n";
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  namespace py = pybind11;
  py::options options;
  options.disable_function_signatures();
  const auto without_gil = py::call_guard<py::gil_scoped_release>();
  m.def("forward", &ba,
        documented("forward", 9, 3, "List[torch.Tensor]", "BA forward operator").c_str(),
        without_gil);
  m.def("neighbors", &neighbors,
        documented("neighbors", 2, 0, "List[torch.Tensor]", "temporal neighboor indicies").c_str(),
        without_gil);
  m.def("reproject", &reproject,
        documented("reproject", 6, 0, "torch.Tensor",
                   "reproject patches along edges into their destination frames")
            .c_str(),
        without_gil);
  m.attr("__version__") = C10_STRINGIZE(TESSVAR_VERSION);
  tessvar::set_interrupt_check(&raise_python_signals);
}
