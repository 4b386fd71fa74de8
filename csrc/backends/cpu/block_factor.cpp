// The block Cholesky factorisation S = UᵀU of the regularised reduced pose system, over the
// stored blocks of the upper block triangle (block_structure.h).
//
// Right-looking in panels of a few block rows: the panel's rows are factorised one after the
// other, each subtracting its products from the panel's later rows; then every row below the
// panel subtracts the products of the panel's rows at once, the rows in parallel, two blocks of a
// row at a time while they stay in cache. Either way every block is updated by ascending row k with
// A ← A − (Σ_m U_ki[m]ᵀ·U_kj[m]), the sum from zero over m, so the result is that of one
// block row at a time, whatever the panels and the thread count.
#include <c10/util/Exception.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "block_system.h"
#include "instruction_set.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Block rows per panel: the rows below a panel wait for it, so a wider panel means fewer waits
// for the pool and more products per block brought into cache, but a longer serial panel.
constexpr int kPanelRows = 8;
// 6 × 6 products per task of the update below a panel: a product takes 10 to 30 ns, so a task
// takes 0.1 to 0.25 ms on one core and outweighs handing it to a thread.
constexpr int64_t kUpdateGrain = 8192;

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

// A ← U_kk⁻ᵀ·A for a block right of the diagonal block U_kk: row r of the result is
// (A_r − Σ_{m<r} U_kk[m][r]·X_m) / U_kk[r][r].
void solve_right_of_diagonal(const Block& Ukk, Block& A) {
  for (int r = 0; r < 6; r++) {
    Lanes sum{};
    for (int m = 0; m < r; m++) sum += splat(Ukk.row[m][r]) * load_lanes(A.row[m]);
    store_lanes(A.row[r], (load_lanes(A.row[r]) - sum) / splat(Ukk.row[r][r]));
  }
}

// a ← a − Xᵀ·Y for two blocks X = U_ki, Y = U_kj of one block row of the factor, a the six rows
// of the block (i, j).
inline void subtract_product(const Block& X, const Block& Y, Lanes a[6]) {
  Lanes acc[6] = {};
  for (int m = 0; m < 6; m++) {
    const Lanes row = load_lanes(Y.row[m]);
    for (int r = 0; r < 6; r++) acc[r] += splat(X.row[m][r]) * row;
  }
  for (int r = 0; r < 6; r++) a[r] -= acc[r];
}

// Block row k of U: its diagonal block, then the blocks right of it.
void factor_row(const BlockStructure& st, BlockSystem& system, int k) {
  const int64_t diagonal = st.row_begin[k];
  Block& Ukk = system.pose[diagonal];
  factor_diagonal(Ukk, 6 * static_cast<int64_t>(k));
  for (int64_t t = diagonal + 1; t < st.row_begin[k + 1]; t++)
    solve_right_of_diagonal(Ukk, system.pose[t]);
}

// Subtracts from row i = column of position x of row k (x right of k's diagonal) the products of
// row k's blocks x and y ≥ x. Row i holds every column of row k beyond i (the fill), ascending.
void update_from_row(const BlockStructure& st, BlockSystem& system, int k, int64_t x) {
  const int i = st.row_columns[x];
  const int64_t end = st.row_begin[k + 1], row_end = st.row_begin[i + 1];
  for (int64_t y = x, t = st.row_begin[i]; y < end; y++) {
    t = st.position_from(t, row_end, st.row_columns[y]);
    Lanes a[6];
    for (int r = 0; r < 6; r++) a[r] = load_lanes(system.pose[t].row[r]);
    subtract_product(system.pose[x], system.pose[y], a);
    for (int r = 0; r < 6; r++) store_lanes(system.pose[t].row[r], a[r]);
  }
}

// The rows below a panel that its rows reach: row i = rows[n] meets panel row k0 + q at
// position from[n · kPanelRows + q] of that row (−1: not at all).
struct PanelReach {
  std::vector<int32_t> rows;
  std::vector<int64_t> from;
};

void find_reach(const BlockStructure& st, int k0, int k1, std::vector<int32_t>& slot_of_row,
                PanelReach& reach) {
  reach.rows.clear();
  reach.from.clear();
  for (int k = k0; k < k1; k++)
    for (int64_t t = st.row_begin[k] + 1; t < st.row_begin[k + 1]; t++) {
      const int32_t i = st.row_columns[t];
      if (i < k1) continue;
      if (slot_of_row[i] < 0 || slot_of_row[i] >= static_cast<int32_t>(reach.rows.size()) ||
          reach.rows[slot_of_row[i]] != i) {
        slot_of_row[i] = static_cast<int32_t>(reach.rows.size());
        reach.rows.push_back(i);
        reach.from.resize(reach.from.size() + kPanelRows, -1);
      }
      reach.from[slot_of_row[i] * int64_t{kPanelRows} + (k - k0)] = t;
    }
}

// A ← A − Xᵀ·Y and B ← B − Xᵀ·Z for blocks X = U_ki, Y = U_kj, Z = U_kl of one block row of the
// factor, in memory: each broadcast entry of X serves both products.
inline void subtract_two_products(const Block& X, const Block& Y, const Block& Z, Block& A,
                                  Block& B) {
  Lanes y_acc[6] = {}, z_acc[6] = {};
  for (int m = 0; m < 6; m++) {
    const Lanes y = load_lanes(Y.row[m]), z = load_lanes(Z.row[m]);
    for (int r = 0; r < 6; r++) {
      const Lanes x = splat(X.row[m][r]);
      y_acc[r] += x * y;
      z_acc[r] += x * z;
    }
  }
  for (int r = 0; r < 6; r++) {
    store_lanes(A.row[r], load_lanes(A.row[r]) - y_acc[r]);
    store_lanes(B.row[r], load_lanes(B.row[r]) - z_acc[r]);
  }
}

// Subtracts from every block of row i the products of the panel rows k0 .. that reach it, in
// ascending k, two blocks of the row at a time. from: per panel row, the position of its block
// (k, i) or −1. A panel row's columns beyond i are all columns of row i.
void update_below_panel(const BlockStructure& st, BlockSystem& system, int k0, int i,
                        const int64_t* from) {
  int64_t next[kPanelRows], end[kPanelRows];
  // A panel row that does not reach row i has nothing to take: next = end.
  for (int q = 0; q < kPanelRows; q++) {
    next[q] = from[q] < 0 ? 0 : from[q];
    end[q] = from[q] < 0 ? 0 : st.row_begin[k0 + q + 1];
  }
  // Takes the next block of panel row q if its column is j.
  const auto take = [&](int q, int32_t j) -> int64_t {
    if (next[q] >= end[q] || st.row_columns[next[q]] != j) return -1;
    return next[q]++;
  };
  const int64_t row_end = st.row_begin[i + 1];
  for (int64_t t = st.row_begin[i]; t < row_end; t += 2) {
    Block& A = system.pose[t];
    const int32_t j = st.row_columns[t];
    if (t + 1 == row_end) {
      for (int q = 0; q < kPanelRows; q++) {
        const int64_t y = take(q, j);
        if (y < 0) continue;
        Lanes a[6];
        for (int r = 0; r < 6; r++) a[r] = load_lanes(A.row[r]);
        subtract_product(system.pose[from[q]], system.pose[y], a);
        for (int r = 0; r < 6; r++) store_lanes(A.row[r], a[r]);
      }
      break;
    }
    Block& B = system.pose[t + 1];
    const int32_t l = st.row_columns[t + 1];
    for (int q = 0; q < kPanelRows; q++) {
      const int64_t y = take(q, j), z = take(q, l);
      if (y >= 0 && z >= 0) {
        subtract_two_products(system.pose[from[q]], system.pose[y], system.pose[z], A, B);
        continue;
      }
      for (const auto& [block, at] : {std::pair<Block*, int64_t>{&A, y}, {&B, z}}) {
        if (at < 0) continue;
        Lanes a[6];
        for (int r = 0; r < 6; r++) a[r] = load_lanes(block->row[r]);
        subtract_product(system.pose[from[q]], system.pose[at], a);
        for (int r = 0; r < 6; r++) store_lanes(block->row[r], a[r]);
      }
    }
  }
}

}  // namespace

void factorize(const BlockStructure& st, BlockSystem& system) {
  const int N = st.frames;
  std::vector<int32_t> slot_of_row(N, -1);
  PanelReach reach;
  for (int k0 = 0; k0 < N; k0 += kPanelRows) {
    const int k1 = std::min(N, k0 + kPanelRows);
    run_widest([&] {
      for (int k = k0; k < k1; k++) {
        factor_row(st, system, k);
        for (int64_t x = st.row_begin[k] + 1; x < st.row_begin[k + 1]; x++) {
          if (st.row_columns[x] >= k1) break;
          update_from_row(st, system, k, x);
        }
      }
    });
    find_reach(st, k0, k1, slot_of_row, reach);
    // A row's work: its blocks times the panel rows that reach it.
    const std::vector<int64_t> work =
        cumulative(static_cast<int64_t>(reach.rows.size()), [&](int64_t n) {
          const int i = reach.rows[n];
          int64_t rows = 0;
          for (int q = 0; q < kPanelRows; q++) rows += reach.from[n * kPanelRows + q] >= 0;
          return rows * (st.row_begin[i + 1] - st.row_begin[i]);
        });
    parallel_balanced(work, kUpdateGrain, [&](int64_t first, int64_t last) {
      run_widest([&] {
        for (int64_t n = first; n < last; n++)
          update_below_panel(st, system, k0, reach.rows[n], reach.from.data() + n * kPanelRows);
      });
    });
  }
}

}  // namespace cpu
}  // namespace tessvar
