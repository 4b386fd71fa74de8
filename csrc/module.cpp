// The Python module: three positional functions over tensors and 32-bit integers.
#include <torch/extension.h>

#include "ops.h"
#include "strict_int.h"

namespace {

std::vector<at::Tensor> ba(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                           at::Tensor targets, at::Tensor weights, at::Tensor damping,
                           at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids,
                           tessvar::StrictInt frame_begin, tessvar::StrictInt frame_end,
                           tessvar::StrictInt iterations) {
  return tessvar::tessvar(poses, patches, intrinsics, targets, weights, damping, src_frames,
                          dst_frames, patch_ids, frame_begin, frame_end, iterations);
}

at::Tensor reproject(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                     at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids) {
  return tessvar::cuda_reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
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
  pybind11::options options;
  options.disable_function_signatures();
  m.def("forward", &ba,
        documented("forward", 9, 3, "List[torch.Tensor]", "BA forward operator").c_str());
  m.def("neighbors", &tessvar::neighbors,
        documented("neighbors", 2, 0, "List[torch.Tensor]", "temporal neighboor indicies").c_str());
  m.def("reproject", &reproject,
        documented("reproject", 6, 0, "torch.Tensor",
                   "reproject patches along edges into their destination frames")
            .c_str());
}
