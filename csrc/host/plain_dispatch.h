// The host functions run their tensor operations as written, whatever the caller's context:
// in float32 inside an autocast region (which would otherwise run the solver's products in
// reduced precision), and on the tensors' own storage whatever __torch_dispatch__ a tensor
// subclass defines (which could otherwise answer the unique or the index checks falsely while
// the kernels read the real data). Hold one for the whole call.
#pragma once

#include <c10/core/DispatchKeySet.h>
#include <c10/core/impl/LocalDispatchKeySet.h>

namespace tessvar {

class PlainDispatch {
  c10::impl::ExcludeDispatchKeyGuard excluded_{c10::autocast_dispatch_keyset | c10::python_ks};
};

}  // namespace tessvar
