// The Python module: three positional functions over tensors and 32-bit integers, a thin binding
// of the operator library. Each calls the library's operator of the same name through PyTorch's
// dispatcher, as torch.ops.tessvar does, and releases the interpreter lock while it works. Import
// also gives the library what needs Python: the Ctrl-C check between iterations.
#include <initializer_list>
#include <string>
#include <vector>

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
                           tessvar::StrictInt<"forward", "frame_begin"> frame_begin,
                           tessvar::StrictInt<"forward", "frame_end"> frame_end,
                           tessvar::StrictInt<"forward", "iterations"> iterations) {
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

// Docstring in CPython's form for built-in functions: a first line "name(a, b, /)" and "--",
// which inspect.signature and help() read as the positional-only signature, then the docstring
// proper. That opens with the typed signature, "name(a: torch.Tensor, ..., n: int, /) ->
// result", written out because newer binding libraries spell integer and list annotations
// differently, followed by the text.
std::string documented(const char* name, std::initializer_list<const char*> tensors,
                       std::initializer_list<const char*> integers, const char* result,
                       const char* text) {
  std::string names, typed;
  for (const char* argument : tensors) {
    names += std::string(argument) + ", ";
    typed += std::string(argument) + ": torch.Tensor, ";
  }
  for (const char* argument : integers) {
    names += std::string(argument) + ", ";
    typed += std::string(argument) + ": int, ";
  }
  return std::string(name) + "(" + names + "/)\n--\n\n" + name + "(" + typed + "/) -> " + result +
         "\n\n" + text + "\n";
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  namespace py = pybind11;
  py::options options;
  options.disable_function_signatures();
  const auto without_gil = py::call_guard<py::gil_scoped_release>();
  // Named for help() and inspect.signature, and positional only.
  m.def("forward", &ba,
        documented("forward",
                   {"poses", "patches", "intrinsics", "targets", "weights", "damping",
                    "src_frames", "dst_frames", "patch_ids"},
                   {"frame_begin", "frame_end", "iterations"}, "List[torch.Tensor]",
                   "BA forward operator")
            .c_str(),
        py::arg("poses"), py::arg("patches"), py::arg("intrinsics"), py::arg("targets"),
        py::arg("weights"), py::arg("damping"), py::arg("src_frames"), py::arg("dst_frames"),
        py::arg("patch_ids"), py::arg("frame_begin"), py::arg("frame_end"),
        py::arg("iterations"), py::pos_only(), without_gil);
  m.def("neighbors", &neighbors,
        documented("neighbors", {"group_keys", "order_keys"}, {}, "List[torch.Tensor]",
                   "temporal neighboor indicies")
            .c_str(),
        py::arg("group_keys"), py::arg("order_keys"), py::pos_only(), without_gil);
  m.def("reproject", &reproject,
        documented("reproject",
                   {"poses", "patches", "intrinsics", "src_frames", "dst_frames", "patch_ids"},
                   {}, "torch.Tensor", "reproject patches along edges into their destination frames")
            .c_str(),
        py::arg("poses"), py::arg("patches"), py::arg("intrinsics"), py::arg("src_frames"),
        py::arg("dst_frames"), py::arg("patch_ids"), py::pos_only(), without_gil);
  m.attr("__version__") = C10_STRINGIZE(TESSVAR_VERSION);
  tessvar::set_interrupt_check(&raise_python_signals);
}
