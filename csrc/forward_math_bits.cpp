// forward on tensors with PyTorch's negative or conjugate bit (lazily negated or conjugated
// views such as z.conj().imag). PyTorch's own fallback for these bits copies a written argument
// and copies the operator's returned tensor back into it; forward returns nothing, so it is
// handled here instead: the written tensors are refused, the read-only ones resolved, and the
// call goes on below both keys.
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/ops/resolve_conj.h>
#include <ATen/ops/resolve_neg.h>
#include <torch/library.h>

#include "checks.h"
#include "operators.h"

#define TV_LIBRARY_IMPL(ns, key, m) TORCH_LIBRARY_IMPL(ns, key, m)

namespace tessvar {
namespace operators {
namespace {

using Tensor = const at::Tensor&;
using ForwardFn = void(Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor,
                       int64_t, int64_t, int64_t);

at::Tensor resolved(const at::Tensor& x) {
  return x.defined() ? at::resolve_neg(at::resolve_conj(x)) : x;
}

void forward_math_bits(c10::DispatchKeySet keys, Tensor poses, Tensor patches,
                       Tensor intrinsics, Tensor targets, Tensor weights, Tensor damping,
                       Tensor src_frames, Tensor dst_frames, Tensor patch_ids,
                       int64_t frame_begin, int64_t frame_end, int64_t iterations) {
  check::defined({{"poses", poses}, {"patches", patches}});
  check::plain_bits({"poses", poses});
  check::plain_bits({"patches", patches});
  static const auto op = c10::Dispatcher::singleton()
                             .findSchemaOrThrow(TESSVAR_OPERATOR("forward"), "")
                             .typed<ForwardFn>();
  // Negative is dispatched before Conjugate: below Conjugate is below both.
  const c10::DispatchKeySet below(c10::DispatchKeySet::FULL_AFTER, c10::DispatchKey::Conjugate);
  op.redispatch(keys & below, poses, patches, resolved(intrinsics), resolved(targets),
                resolved(weights), resolved(damping), resolved(src_frames),
                resolved(dst_frames), resolved(patch_ids), frame_begin, frame_end, iterations);
}

}  // namespace
}  // namespace operators
}  // namespace tessvar

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Negative, m) {
  m.impl("forward", &tessvar::operators::forward_math_bits);
}

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Conjugate, m) {
  m.impl("forward", &tessvar::operators::forward_math_bits);
}
