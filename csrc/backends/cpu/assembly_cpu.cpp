// CPU assembly of the normal equations into the block system.
//
// The GPU's atomic additions are replaced by ownership and a fixed order. Edges are taken in
// runs of one frame pair (see BlockStructure): a run shares its relative pose, and its edges are
// linearised eight at a time, one per lane, with the scalar body's operations. A run sums its
// pose blocks and right-hand sides itself: in float lanes over chunks of a few edges per lane,
// the chunks added in double precision. Frame f then owns its diagonal block, the blocks (f, o)
// with every later frame o and its right-hand side, and adds the sums of its runs; patch slot s
// owns its pose-depth blocks and depth entries and adds the shares of its edges: in double
// precision, in ascending order, rounding once. The slot also forms its q and writes its blocks
// of G and G·Q in frame order, so that the elimination reads them without a copy.
// Results are therefore bit-identical from run to run, whatever the thread count, and long sums
// of same-sign terms keep their digits.

#include <algorithm>

#include "accessors.h"
#include "backends/backend.h"
#include "block_system.h"
#include "edge_lanes.h"
#include "instruction_set.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Nanoseconds per unit on one core (AVX2 build, an AMD EPYC core), as measured with
// bench/stages.py when they were set: an edge's linearisation; a unit of a slot's or a frame's
// sums (below). The stages now take a quarter of that or less (17, 1.8 and 0.3 in the AVX-512
// build), so their chunks are some 6 µs; chunks of the full kChunkNanoseconds, with 16 at least
// per stage, measured no faster on quiet cores and slower for small windows on busy ones.
constexpr double kLinearizeNanoseconds = 80, kSlotSumNanoseconds = 8, kFrameSumNanoseconds = 3;
// Work per chunk (see grain_of): edges per linearisation chunk; units per summing chunk, a
// frame's being 36 per stored block and 90 per run, a slot's one per edge and per pose-depth
// block.
constexpr int64_t kEdgeGrain = grain_of(kLinearizeNanoseconds);
constexpr int64_t kSlotSumGrain = grain_of(kSlotSumNanoseconds);
constexpr int64_t kFrameSumGrain = grain_of(kFrameSumNanoseconds);
// Groups of kLanes edges summed in float lanes before the chunk is added in double precision:
// each float sum has at most this many terms.
constexpr int kChunkGroups = 16;
// Pose-depth blocks of one slot summed at a time.
constexpr int64_t kMaxSumBlocks = 64;
// Edges ahead of the one summed whose share lines a slot sum asks for.
constexpr int64_t kShareLookAhead = 16;

// A run's float partial sums, one edge per lane.
struct RunLanes {
  Lanes own[2][21];
  Lanes cross[6][6];
  Lanes rhs[2][6];
};

// Adds the lanes' sum to sum: the lanes summed pairwise in float, (0 + 1) + (2 + 3) and so on up
// the tree, then in double precision.
inline void add_chunk(Lanes& lanes, double& sum) {
  Lanes x = lanes;
  x = x + __builtin_shuffle(x, LaneMask{1, 0, 3, 2, 5, 4, 7, 6});
  x = x + __builtin_shuffle(x, LaneMask{2, 3, 0, 1, 6, 7, 4, 5});
  x = x + __builtin_shuffle(x, LaneMask{4, 5, 6, 7, 0, 1, 2, 3});
  sum += x[0];
  lanes = Lanes{};
}

inline void add_chunk(RunLanes& lanes, RunSums& sums) {
  for (int side = 0; side < 2; side++) {
    for (int x = 0; x < 21; x++) add_chunk(lanes.own[side][x], sums.own[side][x]);
    for (int n = 0; n < 6; n++) add_chunk(lanes.rhs[side][n], sums.rhs[side][n]);
  }
  for (int n = 0; n < 6; n++)
    for (int c = 0; c < 6; c++) add_chunk(lanes.cross[n][c], sums.cross[n][c]);
}

// A run's sums, fed its contributing edges eight at a time in the order they come: the lanes an
// edge lands in depend only on the contributing edges before it, so edges that contribute
// nothing leave the sums bit for bit as they would be without them.
class RunAccumulator {
 public:
  RunAccumulator(int I, int J, RunSums& sums)
      : free_side_{I >= 0, J >= 0}, cross_(I >= 0 && J >= 0), row_side_(J < I ? 1 : 0),
        sums_(sums) {
    sums_ = RunSums{};
  }

  // Adds the lanes of t that `contributes` marks; the other lanes of t must be zero.
  void add(const EdgeLinearization<Lanes>& t, LaneMask contributes, int count) {
    const Lanes* from = &t.Ji[0][0];
    int lanes = 0;
    for (int l = 0; l < count; l++) lanes += contributes[l] != 0;
    if (lanes == kLanes) {
      if (pending_ == 0) {
        add_group(t);
        return;
      }
      // The pending edges and the first of these make a group; the rest become pending.
      LaneMask take, keep;  // lane indices
      for (int l = 0; l < kLanes; l++) {
        take[l] = l < pending_ ? l : kLanes + l - pending_;
        keep[l] = (l + kLanes - pending_) % kLanes;
      }
      EdgeLinearization<Lanes> group;
      Lanes* to = &group.Ji[0][0];
      for (int x = 0; x < kTerms; x++) {
        to[x] = __builtin_shuffle(packed_[x], from[x], take);
        packed_[x] = __builtin_shuffle(from[x], keep);
      }
      add_group(group);
      return;
    }
    for (int l = 0; l < count; l++) {
      if (!contributes[l]) continue;
      for (int x = 0; x < kTerms; x++) packed_[x][pending_] = from[x][l];
      if (++pending_ == kLanes) add_packed();
    }
  }

  // Adds what is pending, then the float lanes into the double sums.
  void finish() {
    if (pending_ > 0) add_packed();
    add_chunk(acc_, sums_);
  }

 private:
  static constexpr int kTerms = sizeof(EdgeLinearization<Lanes>) / sizeof(Lanes);

  void add_packed() {
    LaneMask pending;
    for (int l = 0; l < kLanes; l++) pending[l] = l < pending_ ? -1 : 0;
    EdgeLinearization<Lanes> group;
    Lanes* to = &group.Ji[0][0];
    for (int x = 0; x < kTerms; x++) to[x] = pending ? packed_[x] : Lanes{};
    pending_ = 0;
    add_group(group);
  }

  void add_group(const EdgeLinearization<Lanes>& t) {
    for (int a = 0; a < 2; a++) {
      const Lanes* Js[2] = {t.Ji[a], t.Jj[a]};
      const Lanes wr = t.w[a] * t.r[a];
      Lanes wJ[2][6];
      for (int side = 0; side < 2; side++) {
        if (!free_side_[side]) continue;
        const Lanes* J = Js[side];
        for (int n = 0; n < 6; n++) wJ[side][n] = t.w[a] * J[n];
        for (int n = 0; n < 6; n++)
          for (int c = n; c < 6; c++) acc_.own[side][upper(n, c)] += wJ[side][n] * J[c];
        for (int n = 0; n < 6; n++) acc_.rhs[side][n] += wr * J[n];
      }
      if (cross_) {
        const Lanes* columns = Js[1 - row_side_];
        for (int n = 0; n < 6; n++)
          for (int c = 0; c < 6; c++) acc_.cross[n][c] += wJ[row_side_][n] * columns[c];
      }
    }
    if (++groups_ == kChunkGroups) {
      add_chunk(acc_, sums_);
      groups_ = 0;
    }
  }

  const bool free_side_[2];
  const bool cross_;
  // The cross block's rows: those of the lower frame, of the source frame within one frame.
  const int row_side_;
  RunSums& sums_;
  RunLanes acc_{};
  int groups_ = 0;
  Lanes packed_[kTerms];  // lanes 0 .. pending_ − 1 hold the pending edges
  int pending_ = 0;
};

// What one assembly reads: the accessors, and for the per-edge values their first element and
// strides (patch sample (1, 1) of channel 0).
struct Inputs {
  Acc<float, 2> poses;
  Acc<int64_t, 1> src, dst, ids;
  Camera cam;
  const float* patch_centre;
  int64_t patch_stride, channel_stride;
  const float* targets;
  int64_t target_stride[2];
  const float* weights;
  int64_t weight_stride[2];

  // Edge e's patch sample, target and weights.
  const float* sample(int64_t e) const {
    return patch_centre + static_cast<int64_t>(ids[e]) * patch_stride;
  }
  const float* target(int64_t e) const { return targets + e * target_stride[0]; }
  const float* weight(int64_t e) const { return weights + e * weight_stride[0]; }
};

// Linearises run r and sums it into system.run_sums[r]; writes its edges' shares.
inline void assemble_run(const BlockStructure& st, BlockSystem& system, const Inputs& in,
                         int64_t r) {
  using L = Numbers<Lanes>;
  const int64_t first = st.run_begin[r], last = st.run_begin[r + 1];
  const int I = st.src_offset[first], J = st.dst_offset[first];
  const bool free_side[2] = {I >= 0, J >= 0};
  const int64_t e0 = st.edge_of[first];
  float tij[3], qij[4];
  relative_pose(in.poses, static_cast<int>(in.src[e0]), static_cast<int>(in.dst[e0]), tij, qij);

  RunAccumulator sums(I, J, system.run_sums[r]);
  EdgeShares& shares = system.shares;
  for (int64_t p = first; p < last; p += kLanes) {
    const int count = static_cast<int>(std::min<int64_t>(kLanes, last - p));
    // The next group's inputs are read at random (edges in frame-pair order): fetch them now.
    for (int64_t q = p + kLanes; q < std::min(p + 2 * kLanes, last); q++) {
      const int e = st.edge_of[q];
      __builtin_prefetch(in.sample(e));
      __builtin_prefetch(in.sample(e) + 2 * in.channel_stride);
      __builtin_prefetch(in.target(e));
      __builtin_prefetch(in.weight(e));
    }
    float px[kLanes], py[kLanes], d[kLanes], tx[kLanes], ty[kLanes], wx[kLanes], wy[kLanes];
    for (int l = 0; l < kLanes; l++) {
      // Lanes past the run repeat its last edge and are masked out.
      const int e = st.edge_of[p + std::min(l, count - 1)];
      const float* sample = in.sample(e);
      px[l] = sample[0];
      py[l] = sample[in.channel_stride];
      d[l] = sample[2 * in.channel_stride];
      const float* target = in.target(e);
      tx[l] = target[0];
      ty[l] = target[in.target_stride[1]];
      const float* weight = in.weight(e);
      wx[l] = weight[0];
      wy[l] = weight[in.weight_stride[1]];
    }
    LaneMask present;
    for (int l = 0; l < kLanes; l++) present[l] = l < count ? -1 : 0;
    const EdgeSample<Lanes> sample{load_lanes(px), load_lanes(py), load_lanes(d),
                                   {load_lanes(tx), load_lanes(ty)},
                                   {load_lanes(wx), load_lanes(wy)}};
    EdgeLinearization<Lanes> t;
    const LaneMask contributes = linearize_terms(tij, qij, in.cam, sample, t) & present;
    // The shares by term, padded to the stride with zeros, then transposed to one row per edge.
    static_assert(EdgeShares::kStride == 2 * kLanes, "a share row is two groups of lanes");
    Lanes share[EdgeShares::kStride] = {};
    if (!L::none(contributes)) {
      // Lanes that do not contribute add exact zeros.
      Lanes* all = &t.Ji[0][0];
      for (int x = 0; x < static_cast<int>(sizeof(t) / sizeof(Lanes)); x++)
        all[x] = contributes ? all[x] : Lanes{};
      sums.add(t, contributes, count);
      for (int side = 0; side < 2; side++) {
        if (!free_side[side]) continue;  // a fixed frame's shares stay zero
        const int base = side == 0 ? EdgeShares::kSource : EdgeShares::kDestination;
        const Lanes* J[2] = {side == 0 ? t.Ji[0] : t.Jj[0], side == 0 ? t.Ji[1] : t.Jj[1]};
        for (int n = 0; n < 6; n++)
          share[base + n] = t.w[0] * J[0][n] * t.Jz[0] + t.w[1] * J[1][n] * t.Jz[1];
      }
      share[EdgeShares::kDepthHessian] = t.w[0] * t.Jz[0] * t.Jz[0] + t.w[1] * t.Jz[1] * t.Jz[1];
      share[EdgeShares::kDepthRhs] = t.w[0] * t.r[0] * t.Jz[0] + t.w[1] * t.r[1] * t.Jz[1];
    }
    transpose(share);
    transpose(share + kLanes);
    for (int l = 0; l < count; l++) {
      float* out = shares.at(p + l);
      store_lanes(out, share[l]);
      store_lanes(out + kLanes, share[kLanes + l]);
    }
  }
  sums.finish();
}

// Row f of B and its right-hand side from its runs, in double precision, rounded once.
inline void sum_frame(const BlockStructure& st, BlockSystem& system, int f,
                      std::vector<double>& row) {
  double own[21] = {}, rhs[6] = {};
  const int64_t row_first = st.row_begin[f], row_blocks = st.row_begin[f + 1] - row_first;
  row.assign(row_blocks * 36, 0.0);
  for (int64_t x = st.runs_of_frame.begin[f]; x < st.runs_of_frame.begin[f + 1]; x++) {
    const int64_t r = st.runs_of_frame.items[x];
    const RunSums& sums = system.run_sums[r];
    const int I = st.src_offset[st.run_begin[r]], J = st.dst_offset[st.run_begin[r]];
    for (int side = 0; side < 2; side++) {
      if ((side == 0 ? I : J) != f) continue;
      for (int y = 0; y < 21; y++) own[y] += sums.own[side][y];
      for (int n = 0; n < 6; n++) rhs[n] += sums.rhs[side][n];
    }
    if (I == J) {
      for (int n = 0; n < 6; n++)
        for (int c = n; c < 6; c++) own[upper(n, c)] += sums.cross[n][c] + sums.cross[c][n];
    } else {
      const int other = I == f ? J : I;
      if (other > f) {
        double* block = row.data() + (st.position(f, other) - row_first) * 36;
        for (int y = 0; y < 36; y++) block[y] += sums.cross[y / 6][y % 6];
      }
    }
  }
  Block& diagonal = system.pose[row_first];
  diagonal = Block{};
  for (int n = 0; n < 6; n++)
    for (int c = n; c < 6; c++)
      diagonal.row[n][c] = diagonal.row[c][n] = static_cast<float>(own[upper(n, c)]);
  for (int64_t t = 1; t < row_blocks; t++) {
    Block& block = system.pose[row_first + t];
    block = Block{};
    for (int y = 0; y < 36; y++) block.row[y / 6][y % 6] = static_cast<float>(row[t * 36 + y]);
  }
  system.pose_rhs[f] = Column{};
  for (int n = 0; n < 6; n++) system.pose_rhs[f].v[n] = static_cast<float>(rhs[n]);

}

// Slot s's pose-depth blocks, depth-hessian and depth-rhs entries from the shares of its edges in
// ascending position, in double precision, rounded once; then q = 1 / (D + λ) and the blocks of G
// and G·Q at their places in frame order, where the elimination reads them. G holds the sums of
// up to kMaxSumBlocks blocks; it comes zero and is left zero (cleared as each block is stored,
// not in a pass of its own).
inline void sum_slot(const BlockStructure& st, BlockSystem& system, int s, float lambda,
                     DoubleLanes* G) {
  const int64_t first_block = st.patch_block_begin[s];
  double D = 0.0, u = 0.0;
  float q = 0.0f;
  const int64_t blocks = st.patch_block_begin[s + 1] - first_block;
  const EdgeShares& shares = system.shares;
  const int32_t* place = st.block_place.data();
  // Blocks beyond the local buffer (a patch seen in very many frames) are summed in turns.
  for (int64_t window = 0; window < std::max<int64_t>(blocks, 1); window += kMaxSumBlocks) {
    const int64_t count = std::min<int64_t>(kMaxSumBlocks, blocks - window);
    for (int64_t y = st.edges_of_slot.begin[s]; y < st.edges_of_slot.begin[s + 1]; y++) {
      // The shares lie at random, often in another core's cache: ask for those ahead now.
      if (y + kShareLookAhead < st.edges)
        __builtin_prefetch(shares.at(st.edges_of_slot.items[y + kShareLookAhead]));
      const float* share = shares.at(st.edges_of_slot.items[y]);
      if (window == 0) {
        D += share[EdgeShares::kDepthHessian];
        u += share[EdgeShares::kDepthRhs];
      }
      for (int side = 0; side < 2; side++) {
        const int32_t b = side == 0 ? st.slot_src_block[y] : st.slot_dst_block[y];
        const int64_t x = b - first_block - window;
        if (b < 0 || x < 0 || x >= count) continue;
        const int base = side == 0 ? EdgeShares::kSource : EdgeShares::kDestination;
        for (int n = 0; n < 6; n++) G[x][n] += share[base + n];
      }
    }
    if (window == 0) {
      system.depth_hessian[s] = static_cast<float>(D);
      system.depth_rhs[s] = static_cast<float>(u);
      q = 1.0f / (system.depth_hessian[s] + lambda);
      system.depth_inverse[s] = q;
    }
    for (int64_t x = 0; x < count; x++) {
      const int64_t b = first_block + window + x;
      const Lanes g = __builtin_convertvector(G[x], Lanes);
      G[x] = DoubleLanes{};
      store_lanes(system.pose_depth_by_frame[place[b]].v, g);
      store_lanes(system.scaled_pose_depth[place[b]].v, g * splat(q));
    }
  }
}

}  // namespace

BlockSystem::BlockSystem(const BlockStructure& structure)
    : pose(structure.stored_blocks()),
      pose_depth_by_frame(structure.block_frame.size()),
      scaled_pose_depth(structure.block_frame.size()),
      pose_rhs(structure.frames),
      depth_hessian(structure.slots),
      depth_rhs(structure.slots),
      depth_inverse(structure.slots),
      run_sums(structure.runs()),
      shares{LargeBuffer<float>(EdgeShares::kStride * structure.edges)},
      products(product_list(structure)) {}

void linearize(const BlockStructure& st, BlockSystem& system, const at::Tensor& poses,
               const at::Tensor& patches, const at::Tensor& intrinsics, const at::Tensor& targets,
               const at::Tensor& weights, const at::Tensor& src_frames,
               const at::Tensor& dst_frames, const at::Tensor& patch_ids) {
  if (st.edges == 0) return;
  const Inputs in{acc<float, 2>(poses),
                  acc<int64_t, 1>(src_frames),
                  acc<int64_t, 1>(dst_frames),
                  acc<int64_t, 1>(patch_ids),
                  camera_of(acc<float, 2>(intrinsics)),
                  patches.data_ptr<float>() + patches.stride(2) + patches.stride(3),
                  patches.stride(0),
                  patches.stride(1),
                  targets.data_ptr<float>(),
                  {targets.stride(0), targets.stride(1)},
                  weights.data_ptr<float>(),
                  {weights.stride(0), weights.stride(1)}};
  const std::vector<int64_t> work =
      cumulative(st.runs(), [&](int64_t r) { return st.run_begin[r + 1] - st.run_begin[r]; });
  parallel_balanced(work, kEdgeGrain, [&](int64_t first, int64_t last) {
    run_widest([&] {
      for (int64_t r = first; r < last; r++) assemble_run(st, system, in, r);
    });
  });
}

void accumulate(const BlockStructure& st, BlockSystem& system, const at::Tensor& damping) {
  const auto lambda = damping.accessor<float, 1>();
  const bool shared = lambda.size(0) == 1;
  // Rows of free frames, and the columns of G and the depth entries per slot: independent sums in
  // one stage, each in tasks of groups of about equal work; the rows first, as their tasks are
  // fewer and longer.
  const std::vector<int64_t> frame_work = cumulative(st.frames, [&](int64_t f) {
    return 36 * (st.row_begin[f + 1] - st.row_begin[f]) + 90 * st.runs_of_frame.count(f);
  });
  const std::vector<int64_t> slot_work = cumulative(st.slots, [&](int64_t s) {
    return st.edges_of_slot.count(s) + st.patch_block_begin[s + 1] - st.patch_block_begin[s];
  });
  for_each_range_of_two(
      balanced_bounds_of(frame_work, kFrameSumGrain),
      [&](int64_t first, int64_t last) {
        std::vector<double> row;
        for (int64_t f = first; f < last; f++) sum_frame(st, system, static_cast<int>(f), row);
      },
      balanced_bounds_of(slot_work, kSlotSumGrain), [&](int64_t first, int64_t last) {
        DoubleLanes G[kMaxSumBlocks] = {};  // lanes 6 and 7 stay zero
        // Each block's two stores of 8 lanes are one instruction each in the AVX2 build.
        run_widest([&] {
          for (int64_t s = first; s < last; s++)
            sum_slot(st, system, static_cast<int>(s), lambda[shared ? 0 : s], G);
        });
      });
}

}  // namespace cpu
}  // namespace tessvar
