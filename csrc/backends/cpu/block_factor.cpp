// The block Cholesky factorisation S = UᵀU of the regularised reduced pose system, over the
// stored blocks of the upper block triangle (block_structure.h).
//
// Right-looking in panels of kPanelRows block rows k0 .. k1 − 1 (k0 a multiple of kPanelRows).
// A panel's own rows first: within the panel's columns row by row on one thread, then right of
// the panel row by row within ranges of columns. Then the rows below the panel take its rows'
// products, split over the threads; the next panel's rows come first, and its own rows are
// factorised while the other threads update the rows beyond it. Every block is updated by
// ascending row k with A ← A − (Σ_m U_ki[m]ᵀ·U_kj[m]), the sum from zero over ascending m (row m
// of the 6 × 6 blocks), then, in a panel row, factorised (the diagonal block) or solved by the
// diagonal block. So the result is that of one block row at a time, whatever the panels, the
// ranges, the pairing of blocks and the thread count.
#include <c10/util/Exception.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "block_system.h"
#include "instruction_set.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Block rows per panel: each panel waits for the pool once (some 40 µs here), and the rows below
// take its rows' products while they stay in cache; a wider panel means fewer waits but more
// work for its own rows, which fewer threads share.
constexpr int kPanelRows = 16;
// 6 × 6 products per task of the update below a panel and of the panel's rows right of it: a
// product takes about 5 ns in the widest build, so a task takes some 20 µs, far above what a
// hand-over to an awake worker costs.
constexpr int64_t kUpdateGrain = 4096;
constexpr int64_t kPanelGrain = 4096;

[[noreturn]] void not_positive_definite(int64_t order) {
  TORCH_CHECK_LINALG(false,
                     "linalg.cholesky: The factorization could not be completed because the "
                     "input is not positive-definite (the leading minor of order ",
                     order, " is not positive-definite).");
  __builtin_unreachable();
}

// The upper triangle of a diagonal block in place: A = UᵀU. Entries below the diagonal are left
// as they are and never read. first_row: the block's first row in the whole system.
void factor_diagonal(Block& A, int64_t first_row) {
  float(&U)[6][kLanes] = A.row;
  for (int r = 0; r < 6; r++) {
    float d = 0.0f;
    for (int m = 0; m < r; m++) d += U[m][r] * U[m][r];
    d = U[r][r] - d;
    if (!(d > 0.0f)) not_positive_definite(first_row + r + 1);
    U[r][r] = std::sqrt(d);
    for (int c = r + 1; c < 6; c++) {
      float sum = 0.0f;
      for (int m = 0; m < r; m++) sum += U[m][r] * U[m][c];
      U[r][c] = (U[r][c] - sum) / U[r][r];
    }
  }
}

// The products below multiply lanes by a scalar, which puts it in every lane as it is: one
// broadcast, not splat's addition. The two differ only for −0, whose product added to a sum that
// starts from +0 gives the same bits, and the solve divides by positive entries only. The loops
// over m stay loops: unrolled, the compiler loads all 36 entries of X first and spills the sums.

// acc ← acc + Xᵀ·Y, ascending m, for blocks X = U_ki, Y = U_kj of one block row of the factor.
inline void add_product(const Block& X, const Block& Y, Lanes acc[6]) {
#pragma GCC unroll 1
  for (int m = 0; m < 6; m++) {
    const Lanes y = load_lanes(Y.row[m]);
    for (int r = 0; r < 6; r++) acc[r] += X.row[m][r] * y;
  }
}

// add_product for Y and Z at once: each entry of X serves both.
inline void add_two_products(const Block& X, const Block& Y, const Block& Z, Lanes y_acc[6],
                             Lanes z_acc[6]) {
#pragma GCC unroll 1
  for (int m = 0; m < 6; m++) {
    const Lanes y = load_lanes(Y.row[m]), z = load_lanes(Z.row[m]);
    for (int r = 0; r < 6; r++) {
      const float x = X.row[m][r];
      y_acc[r] += x * y;
      z_acc[r] += x * z;
    }
  }
}

// A ← A − acc.
inline void subtract(Block& A, const Lanes acc[6]) {
  for (int r = 0; r < 6; r++) store_lanes(A.row[r], load_lanes(A.row[r]) - acc[r]);
}

// A ← U_kk⁻ᵀ·A for a block right of the diagonal block U_kk: row r of the result is
// (A_r − Σ_{m<r} U_kk[m][r]·X_m) / U_kk[r][r].
void solve_right_of_diagonal(const Block& Ukk, Block& A) {
  for (int r = 0; r < 6; r++) {
    Lanes sum{};
    for (int m = 0; m < r; m++) sum += Ukk.row[m][r] * load_lanes(A.row[m]);
    store_lanes(A.row[r], (load_lanes(A.row[r]) - sum) / Ukk.row[r][r]);
  }
}

// The panel rows k that reach one block row i, ascending: X = U_ki, the next block of row k to
// take (its column at least that of the next block of row i to update) and the end of row k.
// Row k's columns beyond i are all columns of row i (the fill).
struct Reaching {
  int count = 0;
  const Block* x[kPanelRows];
  int64_t next[kPanelRows], end[kPanelRows];

  void add(const Block& x_k, int64_t next_k, int64_t end_k) {
    x[count] = &x_k;
    next[count] = next_k;
    end[count++] = end_k;
  }
};

// Subtracts from the blocks [t, t_end) of one row the products of the panel rows that reach it,
// row by row, two blocks at a time.
void update_blocks(const BlockStructure& st, std::vector<Block>& pose, Reaching& reach,
                   int64_t t, int64_t t_end) {
  // The next block of reaching row n if its column is j.
  const auto take = [&](int n, int32_t j) -> const Block* {
    if (reach.next[n] >= reach.end[n] || st.row_columns[reach.next[n]] != j) return nullptr;
    return &pose[reach.next[n]++];
  };
  // Each product summed from zero and subtracted at once.
  const auto subtract_product = [&](int n, const Block* y, Block& A) {
    if (!y) return;
    Lanes a[6] = {};
    add_product(*reach.x[n], *y, a);
    subtract(A, a);
  };
  for (; t + 1 < t_end; t += 2) {
    const int32_t j = st.row_columns[t], l = st.row_columns[t + 1];
    for (int n = 0; n < reach.count; n++) {
      const Block *y = take(n, j), *z = take(n, l);
      if (y && z) {
        Lanes a[6] = {}, b[6] = {};
        add_two_products(*reach.x[n], *y, *z, a, b);
        subtract(pose[t], a);
        subtract(pose[t + 1], b);
        continue;
      }
      subtract_product(n, y, pose[t]);
      subtract_product(n, z, pose[t + 1]);
    }
  }
  if (t < t_end)
    for (int n = 0; n < reach.count; n++) subtract_product(n, take(n, st.row_columns[t]), pose[t]);
}

// One panel k0 .. k1 − 1: where its rows reach each other, and the rows below that they reach.
struct Panel {
  int k0 = 0, k1 = 0;
  // inner[q][p]: position of block (k0 + q, k0 + p), or −1.
  int64_t inner[kPanelRows][kPanelRows];
  // Row i = below[n] meets panel row k0 + q at position below_from[n · kPanelRows + q] (−1: not
  // at all).
  std::vector<int32_t> below;
  std::vector<int64_t> below_from;
};

void find_reach(const BlockStructure& st, std::vector<int32_t>& slot_of_row, Panel& panel) {
  const int k0 = panel.k0, k1 = panel.k1;
  std::fill(&panel.inner[0][0], &panel.inner[0][0] + kPanelRows * kPanelRows, -1);
  panel.below.clear();
  panel.below_from.clear();
  for (int k = k0; k < k1; k++)
    for (int64_t t = st.row_begin[k]; t < st.row_begin[k + 1]; t++) {
      const int32_t i = st.row_columns[t];
      if (i < k1) {
        panel.inner[k - k0][i - k0] = t;
        continue;
      }
      const int32_t slot = slot_of_row[i];
      if (slot < 0 || slot >= static_cast<int32_t>(panel.below.size()) || panel.below[slot] != i) {
        slot_of_row[i] = static_cast<int32_t>(panel.below.size());
        panel.below.push_back(i);
        panel.below_from.resize(panel.below_from.size() + kPanelRows, -1);
      }
      panel.below_from[slot_of_row[i] * int64_t{kPanelRows} + (k - k0)] = t;
    }
}

// The panel rows before panel row i that reach it, row k0 + q to be taken from position from[q].
Reaching reaching_panel_row(const BlockStructure& st, std::vector<Block>& pose,
                            const Panel& panel, int i, const int64_t* from) {
  Reaching reach;
  for (int q = 0; q < i - panel.k0; q++) {
    const int64_t at = panel.inner[q][i - panel.k0];
    if (at >= 0) reach.add(pose[at], from[q], st.row_begin[panel.k0 + q + 1]);
  }
  return reach;
}

// The panel's blocks within its own columns, row by row: each row's diagonal block factorised,
// then the others solved by it.
void factor_panel_columns(const BlockStructure& st, std::vector<Block>& pose, const Panel& panel) {
  int64_t from[kPanelRows];
  for (int i = panel.k0; i < panel.k1; i++) {
    const int p = i - panel.k0;
    for (int q = 0; q < p; q++) from[q] = panel.inner[q][p];
    Reaching reach = reaching_panel_row(st, pose, panel, i, from);
    const int64_t diagonal = st.row_begin[i];
    update_blocks(st, pose, reach, diagonal, diagonal + 1);
    factor_diagonal(pose[diagonal], 6 * static_cast<int64_t>(i));
    const int64_t end = st.position_from(diagonal, st.row_begin[i + 1], panel.k1);
    update_blocks(st, pose, reach, diagonal + 1, end);
    for (int64_t t = diagonal + 1; t < end; t++) solve_right_of_diagonal(pose[diagonal], pose[t]);
  }
}

// The panel's blocks in columns [c0, c1), all right of the panel, row by row.
void solve_panel_rows(const BlockStructure& st, std::vector<Block>& pose, const Panel& panel,
                      int32_t c0, int32_t c1) {
  int64_t from[kPanelRows];
  for (int q = 0; q < panel.k1 - panel.k0; q++) {
    const int k = panel.k0 + q;
    from[q] = st.position_from(st.row_begin[k], st.row_begin[k + 1], c0);
  }
  for (int i = panel.k0; i < panel.k1; i++) {
    const int p = i - panel.k0;
    Reaching reach = reaching_panel_row(st, pose, panel, i, from);
    const int64_t end = st.position_from(from[p], st.row_begin[i + 1], c1);
    update_blocks(st, pose, reach, from[p], end);
    for (int64_t t = from[p]; t < end; t++) solve_right_of_diagonal(pose[st.row_begin[i]], pose[t]);
  }
}

// The panel's rows right of the panel, split over column ranges of about equal work: bounds at
// the columns of the panel row with the most blocks there.
void solve_panel_rows_in_parallel(const BlockStructure& st, std::vector<Block>& pose,
                                  const Panel& panel) {
  int64_t widest_first = 0, widest = 0, products = 0;
  for (int k = panel.k0; k < panel.k1; k++) {
    const int64_t end = st.row_begin[k + 1];
    const int64_t first = st.position_from(st.row_begin[k], end, panel.k1);
    products += (end - first) * (k - panel.k0 + 1);
    if (end - first > widest) widest_first = first, widest = end - first;
  }
  const int64_t chunks = std::max<int64_t>(1, std::min(widest, products / kPanelGrain));
  const auto bound = [&](int64_t c) -> int32_t {
    if (c == 0) return panel.k1;
    if (c == chunks) return st.frames;
    return st.row_columns[widest_first + widest * c / chunks];
  };
  parallel_for(0, chunks, 1, [&](int64_t first, int64_t last) {
    run_widest([&] { solve_panel_rows(st, pose, panel, bound(first), bound(last)); });
  });
}

// The panel's own rows: within its own columns, then right of it.
void factor_panel(const BlockStructure& st, std::vector<Block>& pose, const Panel& panel) {
  run_widest([&] { factor_panel_columns(st, pose, panel); });
  solve_panel_rows_in_parallel(st, pose, panel);
}

// Rows below a panel that it reaches, as indices into panel.below, and the cumulative work of
// updating them: a row's blocks times the panel rows that reach it.
struct BelowRows {
  std::vector<int64_t> items, work_before{0};

  void add(const BlockStructure& st, const Panel& panel, int64_t n) {
    const int i = panel.below[n];
    int64_t reaching = 0;
    for (int q = 0; q < kPanelRows; q++) reaching += panel.below_from[n * kPanelRows + q] >= 0;
    items.push_back(n);
    work_before.push_back(work_before.back() + reaching * (st.row_begin[i + 1] - st.row_begin[i]));
  }
  int64_t work() const { return work_before.back(); }
  // Chunks of about equal work, each of kUpdateGrain at least; one at least.
  std::vector<int64_t> bounds() const {
    const int64_t n = static_cast<int64_t>(items.size());
    return balanced_bounds(work_before, std::max<int64_t>(1, std::min(n, work() / kUpdateGrain)));
  }
};

// Updates the rows items[first .. last) below the panel.
void update_rows(const BlockStructure& st, std::vector<Block>& pose, const Panel& panel,
                 const BelowRows& rows, int64_t first, int64_t last) {
  run_widest([&] {
    for (int64_t r = first; r < last; r++) {
      const int64_t n = rows.items[r];
      const int i = panel.below[n];
      Reaching reach;
      for (int q = 0; q < panel.k1 - panel.k0; q++) {
        const int64_t at = panel.below_from[n * kPanelRows + q];
        if (at >= 0) reach.add(pose[at], at, st.row_begin[panel.k0 + q + 1]);
      }
      update_blocks(st, pose, reach, st.row_begin[i], st.row_begin[i + 1]);
    }
  });
}

// The rows below the panel that its rows reach, split over the threads in chunks of about equal
// work; then the next panel's own rows (factor_panel), if there is one. When the update is worth
// splitting, the next panel does not wait for it: the first chunks are the next panel's rows, and
// the thread that finishes the last of them factorises the next panel's rows while the others
// go on with the rows beyond it, which the next panel's rows neither read nor write.
void update_below_panel(const BlockStructure& st, std::vector<Block>& pose, const Panel& panel,
                        const Panel* next) {
  BelowRows ahead, beyond;
  for (int64_t n = 0; n < static_cast<int64_t>(panel.below.size()); n++)
    (next && panel.below[n] < next->k1 ? ahead : beyond).add(st, panel, n);
  if (ahead.work() + beyond.work() < 2 * kUpdateGrain) {
    update_rows(st, pose, panel, ahead, 0, static_cast<int64_t>(ahead.items.size()));
    update_rows(st, pose, panel, beyond, 0, static_cast<int64_t>(beyond.items.size()));
    if (next) factor_panel(st, pose, *next);
    return;
  }
  const std::vector<int64_t> ahead_bounds = next ? ahead.bounds() : std::vector<int64_t>{0};
  const std::vector<int64_t> beyond_bounds = beyond.bounds();
  const int64_t ahead_chunks = static_cast<int64_t>(ahead_bounds.size()) - 1;
  std::atomic<int64_t> ahead_left{ahead_chunks};
  for_each_chunk(ahead_chunks + static_cast<int64_t>(beyond_bounds.size()) - 1, [&](int64_t c) {
    if (c >= ahead_chunks) {
      c -= ahead_chunks;
      update_rows(st, pose, panel, beyond, beyond_bounds[c], beyond_bounds[c + 1]);
      return;
    }
    update_rows(st, pose, panel, ahead, ahead_bounds[c], ahead_bounds[c + 1]);
    // The last to finish sees every other chunk's rows.
    if (ahead_left.fetch_sub(1, std::memory_order_acq_rel) == 1) factor_panel(st, pose, *next);
  });
}

}  // namespace

void factorize(const BlockStructure& st, BlockSystem& system) {
  if (st.frames == 0) return;
  std::vector<int32_t> slot_of_row(st.frames, -1);
  // This panel and the next.
  Panel panels[2];
  const auto start_panel = [&](Panel& panel, int k0) {
    panel.k0 = k0;
    panel.k1 = std::min(st.frames, k0 + kPanelRows);
    find_reach(st, slot_of_row, panel);
  };
  start_panel(panels[0], 0);
  factor_panel(st, system.pose, panels[0]);
  for (int k0 = 0, p = 0; k0 < st.frames; k0 += kPanelRows, p ^= 1) {
    const bool last = k0 + kPanelRows >= st.frames;
    if (!last) start_panel(panels[p ^ 1], k0 + kPanelRows);
    update_below_panel(st, system.pose, panels[p], last ? nullptr : &panels[p ^ 1]);
  }
}

}  // namespace cpu
}  // namespace tessvar
