// The CUDA backend's iterations: dense normal equations summed by its kernels, the inverse depths
// eliminated by its kernels, the reduced pose system factorised and solved in double by the
// tensor library (no float32 precision setting reaches it), all on the current stream without a
// wait. A failure stays on the device (a status the retraction kernels read) until the call asks
// for it.
#include <ATen/core/Tensor.h>
#include <ATen/ops/_linalg_check_errors.h>
#include <ATen/ops/cholesky_solve.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/linalg_cholesky_ex.h>
#include <ATen/ops/zeros.h>
#include <c10/util/Exception.h>

#include "backends/backend.h"
#include "backends/normal_equations.h"
#include "edge_terms.h"
#include "launches.h"

namespace tessvar {
namespace cuda {
namespace {

class DenseIterations : public Iterations {
 public:
  explicit DenseIterations(const Problem& problem)
      : p_(problem),
        N_(p_.frame_end - p_.frame_begin),
        M_(p_.active_patches.size(0)),
        groups_(group_edges(p_.src_frames, p_.dst_frames, p_.patch_slot, p_.frame_begin, N_, M_)) {
    const auto options = p_.poses.options();
    const auto doubles = options.dtype(at::kDouble);
    const int64_t rows = 6 * N_;
    edge_terms_ = at::empty({p_.src_frames.size(0), kEdgeTerms}, options);
    system_ = {at::empty({rows, rows}, options), at::empty({rows, M_}, options),
               at::empty({M_}, options), at::empty({rows}, options), at::empty({M_}, options)};
    depth_inverse_ = at::empty({M_}, options);
    slot_major_ = at::empty({M_, 2, rows}, options);
    reduced_ = at::empty({rows, rows}, doubles);
    factor_ = at::empty({rows, rows}, doubles);
    factorisation_ = at::empty(at::IntArrayRef{}, options.dtype(at::kInt));
    reduced_rhs_ = at::empty({rows}, doubles);
    pose_step_ = at::empty({rows, 1}, doubles);
    pose_update_ = at::empty({N_, 6}, options);
    depth_update_ = at::empty({M_}, options);
    status_ = at::zeros({4}, options.dtype(at::kLong));
  }

  void run(int iteration) override {
    const NormalEquations& s = system_;
    launch_linearization(p_.poses, p_.patches, p_.intrinsics, p_.targets, p_.weights,
                         p_.src_frames, p_.dst_frames, p_.patch_ids, edge_terms_);
    launch_normal_equations(edge_terms_, groups_, p_.damping, s.pose_hessian,
                            s.pose_depth_hessian, s.depth_hessian, s.pose_rhs, s.depth_rhs,
                            depth_inverse_, slot_major_);
    // With G = pose_depth_hessian and Q = diag(depth_inverse): S = B − G·Q·Gᵀ, damped;
    // S·Δx = v − G·Q·u; Δz = Q·(u − Gᵀ·Δx), the Q last (launch_iteration_status). S, its
    // factor and Δx are double; Δx is rounded to float for the retraction only.
    if (N_ > 0) {
      launch_reduced_system(s.pose_hessian, slot_major_, s.pose_rhs, s.depth_rhs, reduced_,
                            reduced_rhs_);
      at::linalg_cholesky_ex_out(factor_, factorisation_, reduced_, false, false);
      at::cholesky_solve_out(pose_step_, reduced_rhs_.view({-1, 1}), factor_, false);
      launch_back_substitution(s.pose_depth_hessian, s.depth_rhs, pose_step_, depth_update_);
    }
    const at::Tensor& depth_update = N_ > 0 ? depth_update_ : s.depth_rhs;
    launch_iteration_status(iteration, N_ > 0 ? factorisation_ : at::Tensor(), pose_step_,
                            pose_update_, depth_update, depth_inverse_, status_);
    if (N_ > 0) launch_pose_retr(p_.frame_begin, p_.frame_end, p_.poses, pose_update_, status_);
    launch_patch_retr(p_.active_patches, p_.patches, depth_update, status_);
  }

  IterationFailure failure() override {
    const at::Tensor status = read_on_host(status_);
    const int64_t* v = status.const_data_ptr<int64_t>();
    IterationFailure failure{static_cast<int>(v[0]), "", v[2], v[3]};
    if (v[1] != 0) {
      try {
        at::_linalg_check_errors(status.narrow(0, 1, 1).to(at::kInt).squeeze(0), "linalg.cholesky",
                                 true);
      } catch (const c10::LinAlgError& error) {
        failure.factorisation = error.what_without_backtrace();
      }
    }
    return failure;
  }

 private:
  Problem p_;
  int64_t N_, M_;
  EdgeGroups groups_;
  at::Tensor edge_terms_;
  NormalEquations system_;
  at::Tensor depth_inverse_, slot_major_, reduced_, factor_, factorisation_, reduced_rhs_,
      pose_step_, pose_update_, depth_update_, status_;
};

}  // namespace

std::unique_ptr<Iterations> make_iterations(const Problem& problem) {
  return std::make_unique<DenseIterations>(problem);
}

// Float32 buffers: the pose blocks, the pose-depth block three times (with its two slot-major
// copies) and 30 per edge; double: the reduced pose system, its factor and the solve's
// column-major copy of the factor; int64: the grouping's N² and N·M offsets, its nine records per
// edge and the sort that forms them.
std::string solve_memory(int64_t N, int64_t M, int64_t E) {
  const double n = static_cast<double>(N), m = static_cast<double>(M), e = static_cast<double>(E);
  const double bytes = 4.0 * (36.0 * n * n + 6.0 * n * m * 3.0 + 30.0 * e) +
                       8.0 * (36.0 * n * n * 3.0 + n * n + n * m + 9.0 * e + 8.0 * e);
  return "the dense normal equations of " + std::to_string(N) + " free frames, " +
         std::to_string(M) + " patches and " + std::to_string(E) + " edges: " + gibibytes(bytes);
}

}  // namespace cuda
}  // namespace tessvar
