#include "checks.h"

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "backends/backend.h"
#include "plain_dispatch.h"

namespace tessvar {
namespace check {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// The largest offset, in elements, of an element from the first: what a kernel forms.
int64_t largest_offset(const at::Tensor& x) {
  if (x.numel() == 0) return 0;
  int64_t offset = 0;
  for (int64_t d = 0; d < x.dim(); d++) offset += (x.size(d) - 1) * x.stride(d);
  return offset;
}

// Whether two elements of x lie at one offset, decided exactly. Dimensions of one element play
// no part, and a zero stride over several elements is an overlap. With the rest sorted by stride,
// the offsets are distinct when every stride exceeds the reach (largest offset) of the smaller
// ones. Where one does not, the dimensions up to the last such decide: no larger stride brings
// two elements together, and of the last one only the steps within the reach of the smaller
// ones can. More elements than the offsets they reach must overlap; fewer are told apart by
// marking each offset (in units of the strides' common divisor).
bool self_overlapping(const at::Tensor& x) {
  if (x.numel() == 0) return false;
  std::vector<std::pair<int64_t, int64_t>> dims;  // (stride, size)
  for (int64_t d = 0; d < x.dim(); d++) {
    if (x.size(d) == 1) continue;
    if (x.stride(d) == 0) return true;
    dims.emplace_back(x.stride(d), x.size(d));
  }
  std::sort(dims.begin(), dims.end());
  const auto reach_below = [&dims](size_t end) {
    int64_t reach = 0;
    for (size_t d = 0; d < end; d++) reach += (dims[d].second - 1) * dims[d].first;
    return reach;
  };
  size_t deciding = 0;
  for (size_t d = 0; d < dims.size(); d++)
    if (dims[d].first <= reach_below(d)) deciding = d + 1;
  if (deciding == 0) return false;
  dims.resize(deciding);
  auto& [last_stride, last_size] = dims.back();
  last_size = std::min(last_size, reach_below(deciding - 1) / last_stride + 1);
  const int64_t reach = reach_below(deciding);
  int64_t count = 1, unit = 0;
  for (const auto& [stride, size] : dims) {
    count *= size;
    unit = std::gcd(unit, stride);
  }
  if (count > reach + 1) return true;
  std::vector<bool> marked(static_cast<size_t>(reach / unit) + 1);
  std::vector<int64_t> index(dims.size(), 0);
  int64_t offset = 0;
  for (int64_t n = 0; n < count; n++) {
    if (marked[offset / unit]) return true;
    marked[offset / unit] = true;
    for (size_t d = 0; d < dims.size(); d++) {  // the next index, first dimension fastest
      offset += dims[d].first;
      if (++index[d] < dims[d].second) break;
      offset -= index[d] * dims[d].first;
      index[d] = 0;
    }
  }
  return false;
}

// Whether any of the tensors has symbolic sizes or strides (a fake tensor of torch.compile's
// dynamic shapes), for which the checks that read sizes are left to the real kernels.
bool symbolic(std::initializer_list<Named> tensors) {
  return std::any_of(tensors.begin(), tensors.end(), [](const Named& x) {
    return x.tensor.unsafeGetTensorImpl()->has_symbolic_sizes_strides();
  });
}

// All the tensors on the device of the first.
void one_device(std::initializer_list<Named> tensors) {
  const Named& first = *tensors.begin();
  for (const Named& x : tensors) {
    TORCH_CHECK_VALUE(x.tensor.device() == first.tensor.device(), x.name, " is on ",
                      x.tensor.device(), " but ", first.name, " is on ", first.tensor.device());
  }
}

}  // namespace

void defined(std::initializer_list<Named> tensors) {
  for (const Named& x : tensors)
    TORCH_CHECK_TYPE(x.tensor.defined(), x.name, " must be a tensor, got None");
}

void same_device(std::initializer_list<Named> tensors) {
  one_device(tensors);
  require_backend(tensors.begin()->tensor);
}

void dtype(const Named& x, at::ScalarType type) {
  TORCH_CHECK_TYPE(x.tensor.scalar_type() == type, x.name, " must hold ", type, ", got ",
                   x.tensor.scalar_type());
}

void one_dimensional(const Named& x) {
  TORCH_CHECK_VALUE(x.tensor.dim() == 1, x.name, " must be one-dimensional, got shape ",
                    x.tensor.sizes());
}

int int32(const char* name, int64_t value) {
  TORCH_CHECK_VALUE(value >= std::numeric_limits<int>::min() &&
                        value <= std::numeric_limits<int>::max(),
                    name, " is ", value, ", outside the 32-bit range");
  return static_cast<int>(value);
}

void documented_shape(const Named& x, std::initializer_list<int64_t> trailing, bool batched,
                      const char* documented) {
  const at::IntArrayRef sizes = x.tensor.sizes();
  const size_t rank = trailing.size() + 1;
  const bool leading_one = batched && sizes.size() == rank + 1 && sizes[0] == 1;
  const bool fits = (sizes.size() == rank || leading_one) &&
                    std::equal(trailing.begin(), trailing.end(), sizes.end() - trailing.size(),
                               [](int64_t want, int64_t have) { return want < 0 || want == have; });
  TORCH_CHECK_VALUE(fits, x.name, " must have shape ", documented, ", got ", sizes);
}

// Rows are the entries of a one-dimensional tensor, else n of (n, c) or (1, n, c).
void rows(const Named& x, int64_t count, const std::string& what, bool exact) {
  const int64_t have = x.tensor.size(x.tensor.dim() == 1 ? 0 : -2);
  TORCH_CHECK_VALUE(exact ? have == count : have >= count, x.name, " has ", have,
                    x.tensor.dim() == 1 ? " entries but " : " rows but ", what);
}

void writable(const Named& x) {
  TORCH_CHECK_VALUE(!self_overlapping(x.tensor), x.name,
                    " has elements that share memory (strides ", x.tensor.strides(),
                    ") but is updated in place; pass a copy");
}

void plain_bits(const Named& x) {
  TORCH_CHECK_VALUE(!x.tensor.is_neg(), x.name,
                    " has PyTorch's negative bit set (a lazily negated view, such as "
                    "z.conj().imag) but is updated in place; pass ",
                    x.name, ".resolve_neg() and read the result from it");
  TORCH_CHECK_VALUE(!x.tensor.is_conj(), x.name,
                    " has PyTorch's conjugate bit set but is updated in place; pass ", x.name,
                    ".resolve_conj() and read the result from it");
}

void apart(const Named& written, const Named& other) {
  const at::Tensor &a = written.tensor, &b = other.tensor;
  if (a.numel() == 0 || b.numel() == 0 || !a.has_storage() || !b.has_storage()) return;
  // Two storages may lie over the same memory (two from_numpy views of one array), so the ranges
  // are compared as addresses. Storages without memory (meta and fake tensors) share none with
  // another storage, only within their own, where the offsets from their common null base tell.
  const bool one_storage = a.storage().is_alias_of(b.storage());
  if (!one_storage && (a.storage().data() == nullptr || b.storage().data() == nullptr)) return;
  // Byte ranges from each tensor's first to the end of its last element. Dense tensors fill
  // theirs, so for them an intersection is an overlap; strided ones that interleave within
  // their ranges are refused too.
  const auto range = [](const at::Tensor& x) {
    const auto first = reinterpret_cast<uintptr_t>(x.storage().data()) +
                       static_cast<uintptr_t>(x.storage_offset()) * x.itemsize();
    return std::make_pair(first, first + static_cast<uintptr_t>(largest_offset(x) + 1) *
                                             x.itemsize());
  };
  const auto [a_first, a_end] = range(a);
  const auto [b_first, b_end] = range(b);
  TORCH_CHECK_VALUE(a_end <= b_first || b_end <= a_first, written.name, " and ", other.name,
                    " share memory, and ", written.name,
                    " is updated in place while the call reads ", other.name,
                    "; pass tensors that do not overlap (a clone() of one of them)");
}

void countable(const Named& x) {
  TORCH_CHECK_VALUE(x.tensor.numel() < kInt32Max, x.name, " has ", x.tensor.numel(),
                    " elements, but the kernels index with 32-bit offsets and take at most ",
                    kInt32Max - 1);
}

void addressable(const Named& x) {
  TORCH_CHECK_VALUE(largest_offset(x.tensor) <= kInt32Max, x.name, " has elements ",
                    largest_offset(x.tensor), " storage elements apart (sizes ", x.tensor.sizes(),
                    ", strides ", x.tensor.strides(),
                    "), but the kernels address at most ", kInt32Max,
                    " with 32-bit offsets, and ", x.name,
                    " is updated in place; pass a compact copy (", x.name,
                    ".contiguous()) and read the result from it");
}

at::Tensor addressable_copy(const at::Tensor& x) {
  return largest_offset(x) <= kInt32Max ? x : x.contiguous();
}

IndexSummary index_ranges(std::initializer_list<IndexLimit> ranges, const at::Tensor& patch_ids,
                          int64_t patches) {
  const PlainDispatch plain;
  std::vector<at::Tensor> indices;
  for (const IndexLimit& range : ranges) indices.push_back(range.x.tensor);
  IndexSummary summary = summarise_indices(indices, patch_ids, patches);
  size_t n = 0;
  for (const IndexLimit& range : ranges) {
    const auto [lowest, highest] = summary.extremes[n++];
    if (range.x.tensor.numel() == 0) continue;
    TORCH_CHECK_INDEX(lowest >= 0, range.x.name, " holds ", lowest, ", a negative index");
    TORCH_CHECK_INDEX(highest < range.limit, range.x.name, " holds ", highest, " but ", range.what);
  }
  return summary;
}

namespace {

// The documented shapes of the arguments forward and reproject share: poses (F, 7) or (1, F, 7),
// patches (K, 3, P, P) or (1, K, 3, P, P), intrinsics (C, 4) or (1, C, 4). Checked before the
// views, which would also take shapes that mean something else, such as poses (2, F, 7) read as
// 2F frames; then a patch size of at least `min_patch_size` and a camera row.
void camera_shapes(const at::Tensor& poses, const at::Tensor& patches,
                   const at::Tensor& intrinsics, int64_t min_patch_size) {
  documented_shape({"poses", poses}, {7}, true, "(F, 7) or (1, F, 7)");
  const int64_t P = patches.dim() > 0 ? patches.size(-1) : 0;
  documented_shape({"patches", patches}, {3, P, P}, true, "(K, 3, P, P) or (1, K, 3, P, P)");
  documented_shape({"intrinsics", intrinsics}, {4}, true, "(C, 4) or (1, C, 4)");
  TORCH_CHECK_VALUE(P >= min_patch_size, "patches must have a patch size of at least ",
                    min_patch_size, ", got ", P);
}

// The three edge tensors: one-dimensional int64.
void edge_indices(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                  const at::Tensor& patch_ids) {
  for (const Named& x : {Named{"src_frames", src_frames}, Named{"dst_frames", dst_frames},
                         Named{"patch_ids", patch_ids}}) {
    dtype(x, at::kLong);
    one_dimensional(x);
  }
}

}  // namespace

void forward_arguments(const at::Tensor& poses, const at::Tensor& patches,
                       const at::Tensor& intrinsics, const at::Tensor& targets,
                       const at::Tensor& weights, const at::Tensor& damping,
                       const at::Tensor& src_frames, const at::Tensor& dst_frames,
                       const at::Tensor& patch_ids, std::optional<int> frame_begin,
                       std::optional<int> frame_end) {
  const std::initializer_list<Named> all{
      {"poses", poses},         {"patches", patches},       {"intrinsics", intrinsics},
      {"targets", targets},     {"weights", weights},       {"damping", damping},
      {"src_frames", src_frames}, {"dst_frames", dst_frames}, {"patch_ids", patch_ids}};
  defined(all);
  same_device(all);
  for (const Named& x : {Named{"poses", poses}, Named{"patches", patches},
                         Named{"intrinsics", intrinsics}, Named{"targets", targets},
                         Named{"weights", weights}, Named{"damping", damping}})
    dtype(x, at::kFloat);
  one_dimensional({"damping", damping});
  edge_indices(src_frames, dst_frames, patch_ids);
  if (symbolic(all)) return;
  camera_shapes(poses, patches, intrinsics, 2);
  documented_shape({"targets", targets}, {2}, true, "(E, 2) or (1, E, 2)");
  documented_shape({"weights", weights}, {2}, true, "(E, 2) or (1, E, 2)");

  if (frame_begin && frame_end) {
    const int64_t frames = poses.size(-2);
    TORCH_CHECK_INDEX(*frame_begin >= 0, "frame_begin is ", *frame_begin, ", a negative frame");
    TORCH_CHECK_VALUE(*frame_begin <= *frame_end, "frame_begin is ", *frame_begin,
                      " but frame_end is ", *frame_end);
    TORCH_CHECK_INDEX(*frame_end <= frames, "frame_end is ", *frame_end, " but poses has ",
                      frames, " frames");
  }
  const int64_t edges = src_frames.size(0);
  const std::string edge_count = "src_frames has " + std::to_string(edges);
  for (const Named& x : {Named{"dst_frames", dst_frames}, Named{"patch_ids", patch_ids},
                         Named{"targets", targets}, Named{"weights", weights}})
    rows(x, edges, edge_count, false);
  rows({"intrinsics", intrinsics}, 1, "a camera row is needed", false);

  for (const Named& x : all) countable(x);
  addressable({"poses", poses});
  addressable({"patches", patches});
  writable({"poses", poses});
  writable({"patches", patches});
  for (const Named& x : all) {
    if (&x.tensor != &poses) apart({"poses", poses}, x);
    if (&x.tensor != &poses && &x.tensor != &patches) apart({"patches", patches}, x);
  }
}

void reproject_arguments(const at::Tensor& poses, const at::Tensor& patches,
                         const at::Tensor& intrinsics, const at::Tensor& src_frames,
                         const at::Tensor& dst_frames, const at::Tensor& patch_ids) {
  const std::initializer_list<Named> all{{"poses", poses},           {"patches", patches},
                                         {"intrinsics", intrinsics}, {"src_frames", src_frames},
                                         {"dst_frames", dst_frames}, {"patch_ids", patch_ids}};
  defined(all);
  same_device(all);
  for (const Named& x : {Named{"poses", poses}, Named{"patches", patches},
                         Named{"intrinsics", intrinsics}})
    dtype(x, at::kFloat);
  edge_indices(src_frames, dst_frames, patch_ids);
  if (symbolic(all)) return;
  camera_shapes(poses, patches, intrinsics, 1);
  const int64_t edges = src_frames.size(0);
  const std::string edge_count = "src_frames has " + std::to_string(edges);
  rows({"dst_frames", dst_frames}, edges, edge_count, true);
  rows({"patch_ids", patch_ids}, edges, edge_count, true);
  rows({"intrinsics", intrinsics}, 1, "a camera row is needed", false);
  for (const Named& x : all) countable(x);
}

void coords_gradient(const at::Tensor& grad_coords, const at::Tensor& poses,
                     const at::Tensor& patches, const at::Tensor& src_frames) {
  defined({{"grad_coords", grad_coords}});
  same_device({{"poses", poses}, {"grad_coords", grad_coords}});
  dtype({"grad_coords", grad_coords}, at::kFloat);
  if (symbolic({{"grad_coords", grad_coords}, {"patches", patches}, {"src_frames", src_frames}}))
    return;
  countable({"grad_coords", grad_coords});
  const int64_t edges = src_frames.size(0);
  const int64_t patch_size = patches.size(-1);
  const std::array<int64_t, 5> shape{1, edges, 2, patch_size, patch_size};
  const at::IntArrayRef coords(shape);
  TORCH_CHECK_VALUE(grad_coords.sizes() == coords, "grad_coords has shape ", grad_coords.sizes(),
                    " but the coords have shape ", coords);
}

namespace {

// Keys whose values compare for equality: bool, integer, floating and complex ones; not the bit,
// sub-byte and packed types, which hold no plain values (the dispatcher refuses quantized ones).
void comparable_keys(const Named& x) {
  const at::ScalarType type = x.tensor.scalar_type();
  const bool comparable = c10::isIntegralType(type, true) || c10::isComplexType(type) ||
                          (c10::isFloatingType(type) && type != at::kFloat4_e2m1fn_x2);
  TORCH_CHECK_TYPE(comparable, "neighbors cannot group ", x.name, " of element type ", type,
                   ": it takes bool, integer, floating or complex keys");
}

}  // namespace

void neighbors_arguments(const at::Tensor& group_keys, const at::Tensor& order_keys) {
  defined({{"group_keys", group_keys}, {"order_keys", order_keys}});
  // Torch's own operations group the keys: any build takes them on any one device.
  one_device({{"group_keys", group_keys}, {"order_keys", order_keys}});
  comparable_keys({"group_keys", group_keys});
  dtype({"order_keys", order_keys}, at::kLong);
  one_dimensional({"order_keys", order_keys});
  one_dimensional({"group_keys", group_keys});
  if (symbolic({{"group_keys", group_keys}, {"order_keys", order_keys}})) return;
  TORCH_CHECK_VALUE(order_keys.size(0) >= group_keys.size(0), "order_keys has ",
                    order_keys.size(0), " entries but group_keys has ", group_keys.size(0));
}

void advance_versions(const at::Tensor& poses, const at::Tensor& patches) {
  poses.unsafeGetTensorImpl()->bump_version();
  patches.unsafeGetTensorImpl()->bump_version();
}

}  // namespace check
}  // namespace tessvar
