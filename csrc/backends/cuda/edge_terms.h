// One linearised edge as the CUDA sums read it, a row of edge_terms: Ji (2 × 6) from column 0,
// Jj from column 12, Jz, w and r (2 each) from columns 24, 26 and 28, component x first.
#pragma once

namespace tessvar {
namespace cuda {

constexpr int kSourceJacobian = 0;
constexpr int kDestinationJacobian = 12;
constexpr int kDepthJacobian = 24;
constexpr int kWeight = 26;
constexpr int kResidual = 28;
constexpr int kEdgeTerms = 30;

}  // namespace cuda
}  // namespace tessvar
