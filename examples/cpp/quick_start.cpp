// The README's Python quick start in C++: the same scene from the same seed, the same calls, the
// same output. Links tessvar::tessvar and libtorch; no Python.
#include <tessvar/tessvar.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// A 0-d float tensor as Python prints it with torch's default options: "tensor(1.1921e-07)",
// "tensor(0.0312)", "tensor(2.)".
std::string printed(const at::Tensor& scalar) {
  const double value = scalar.item<double>();
  const double size = std::fabs(value);
  char text[64];
  if (value == std::floor(value) && size < 1e8)
    std::snprintf(text, sizeof text, "%.0f.", value);
  else if (size < 1e-4 || size >= 1e8)
    std::snprintf(text, sizeof text, "%.4e", value);
  else
    std::snprintf(text, sizeof text, "%.4f", value);
  return "tensor(" + std::string(text) + ")";
}

}  // namespace

int main() {
  using torch::indexing::None;
  using torch::indexing::Slice;

  torch::manual_seed(0);
  const int64_t F = 6, K = 300, P = 3;  // frames, patches, patch side
  const at::Tensor intrinsics = torch::tensor({{200.0, 200.0, 160.0, 120.0}}, torch::kFloat);  // fx fy cx cy

  // A camera moving forward along +z; world-to-camera poses tx ty tz qx qy qz qw.
  at::Tensor poses = torch::zeros({F, 7});
  poses.index_put_({Slice(), 2}, -0.2 * torch::arange(F));
  poses.index_put_({Slice(), 6}, 1.0);

  // Patches: 3 x 3 pixel grids with one inverse depth (2 to 8 m), patch k hosted by frame k % F.
  const at::Tensor centres = torch::rand({K, 2}) * torch::tensor({280.0, 200.0}, torch::kFloat) + 20;
  const at::Tensor offsets = torch::arange(P) - 1.0;
  at::Tensor patches = torch::empty({K, 3, P, P});
  patches.index_put_({Slice(), 0}, centres.index({Slice(), 0, None, None}) + offsets);
  patches.index_put_({Slice(), 1}, centres.index({Slice(), 1, None, None}) + offsets.index({Slice(), None}));
  patches.index_put_({Slice(), 2}, (2 + 6 * torch::rand({K, 1, 1})).reciprocal());

  // Edges: every patch observed in every frame.
  const at::Tensor src_frames = (torch::arange(K) % F).repeat_interleave(F);
  const at::Tensor dst_frames = torch::arange(F).repeat({K});
  const at::Tensor patch_ids = torch::arange(K).repeat_interleave(F);

  // Targets: where the true state puts each patch centre (sample 1, 1) in the observing frame.
  const at::Tensor coords =
      tessvar::reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  const at::Tensor targets = coords.index({0, Slice(), Slice(), 1, 1}).contiguous();  // (E, 2)
  const at::Tensor weights = torch::ones_like(targets);

  // Disturb all frames but the first two (which fix gauge and scale) and the depths, then refine.
  const at::Tensor true_poses = poses.clone(), true_patches = patches.clone();
  poses.index({Slice(2), Slice(None, 3)}) += 0.02 * torch::randn({F - 2, 3});
  patches.index({Slice(), 2}) *= 1.1;
  const at::Tensor damping = torch::tensor({1e-4}, torch::kFloat);
  tessvar::forward(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
                   patch_ids, 2, F, 8);  // frames 2 .. F-1, 8 iterations
  std::printf("%s %s\n", printed((poses - true_poses).abs().max()).c_str(),
              printed((patches - true_patches).abs().max()).c_str());

  // Each observation's previous and next observation of the same patch, in frame order.
  const auto [prev_edges, next_edges] = tessvar::neighbors(patch_ids, dst_frames);
  return prev_edges.size(0) == src_frames.size(0) && next_edges.size(0) == src_frames.size(0) ? 0 : 1;
}
