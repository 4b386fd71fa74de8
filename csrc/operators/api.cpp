// The C++ API of <tessvar/tessvar.h>: the operators called through the dispatcher.
#include <tessvar/tessvar.h>

#include "operators.h"

namespace tessvar {

// Updates poses and patches in place despite the const references, as the schema's (a!) and (b!)
// marks declare; nothing is returned.
void forward(const at::Tensor& poses, const at::Tensor& patches, const at::Tensor& intrinsics,
             const at::Tensor& targets, const at::Tensor& weights, const at::Tensor& damping,
             const at::Tensor& src_frames, const at::Tensor& dst_frames,
             const at::Tensor& patch_ids, int64_t frame_begin, int64_t frame_end,
             int64_t iterations) {
  // The integers are wrapped as concrete SymInts, so the Meta kernel can check their values too.
  operators::forward(poses, patches, intrinsics, targets, weights, damping, src_frames,
                     dst_frames, patch_ids, c10::SymInt(frame_begin), c10::SymInt(frame_end),
                     c10::SymInt(iterations));
}

at::Tensor reproject(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids) {
  // The operators:: qualifier matters: a bare reproject here would call this function again
  // without end.
  return operators::reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
}

// Returns (prev_edges, next_edges), each with one int64 entry per element of group_keys.
std::tuple<at::Tensor, at::Tensor> neighbors(const at::Tensor& group_keys,
                                             const at::Tensor& order_keys) {
  return operators::neighbors(group_keys, order_keys);
}

}  // namespace tessvar
