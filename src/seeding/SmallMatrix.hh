#ifndef KELM_SEEDING_SMALLMATRIX_HH
#define KELM_SEEDING_SMALLMATRIX_HH

#include <algorithm>
#include <array>
#include <cstring>

#include "TMatrixT.h"

namespace KELM {

/** Two doubles side by side, as one vector register holds them (SSE2 on
 *  x86-64): arithmetic on pairs is lane by lane, each lane rounded exactly as
 *  the same operation on a lone double. */
using DoublePair = double __attribute__((vector_size(2 * sizeof(double))));

/** A small dense matrix in row order, every entry +0 to begin with, like a
 *  new TMatrixT. The seed arithmetic runs on these: a TMatrixT is a TObject
 *  whose every element access is range-checked, and the seed needs only the
 *  two it stores. */
template <int Rows, int Columns>
class SmallMatrix {
 public:
  double& operator()(int row, int column) { return _entries[row * Columns + column]; }
  double operator()(int row, int column) const { return _entries[row * Columns + column]; }

  /** Entries (row, column) and (row, column + 1). */
  DoublePair pair(int row, int column) const {
    DoublePair entries;
    std::memcpy(&entries, &_entries[row * Columns + column], sizeof entries);
    return entries;
  }
  void set_pair(int row, int column, DoublePair entries) {
    std::memcpy(&_entries[row * Columns + column], &entries, sizeof entries);
  }

  /** The same matrix as a TMatrixT. */
  TMatrixT<double> ToTMatrix() const {
    // Filled through the array: the constructor that takes the entries
    // parses an option text on every call.
    TMatrixT<double> m(Rows, Columns);
    std::copy(_entries.begin(), _entries.end(), m.GetMatrixArray());
    return m;
  }

 private:
  std::array<double, Rows * Columns> _entries{};
};

/** The transpose of `m`. */
template <int Rows, int Columns>
SmallMatrix<Columns, Rows> transposed(const SmallMatrix<Rows, Columns>& m) {
  SmallMatrix<Columns, Rows> t;
  for (int i = 0; i < Rows; ++i) {
    for (int j = 0; j < Columns; ++j) t(j, i) = m(i, j);
  }
  return t;
}

// The products a b below: each entry summed from +0 over the inner index in
// increasing order, one rounding per multiplication and per addition, which
// is the order of TMatrixT's product, so every number comes out as the
// matrix library gives it. Only which of two NaN operands an operation
// passes on is left to the compiler.
//
// A row is held in pairs of columns, so that each step of k adds one
// product to every pair at once; two rows are worked on together. The sums
// of the entries are independent, so they proceed side by side instead of
// as one chain of additions, each waiting on the one before. The helpers
// are declared inline: GCC keeps them out of line otherwise, and the
// arithmetic then loses more than the pairs gain.

namespace detail {

// Rows `upper` and `lower` of a b into `ab`; the last column of an odd
// count is summed as one more pair, across the two rows.
template <int Rows, int Inner, int Columns>
inline void product_rows(const SmallMatrix<Rows, Inner>& a, const SmallMatrix<Inner, Columns>& b, int upper, int lower,
                         SmallMatrix<Rows, Columns>& ab) {
  constexpr int kPairs = Columns / 2;
  std::array<DoublePair, kPairs> upper_sums{};  // +0
  std::array<DoublePair, kPairs> lower_sums{};
  DoublePair last_column_sums{};  // (upper, Columns - 1) and (lower, Columns - 1)
  for (int k = 0; k < Inner; ++k) {
    const DoublePair upper_a = {a(upper, k), a(upper, k)};
    const DoublePair lower_a = {a(lower, k), a(lower, k)};
    for (int p = 0; p < kPairs; ++p) {
      const DoublePair b_pair = b.pair(k, 2 * p);
      upper_sums[p] += upper_a * b_pair;
      lower_sums[p] += lower_a * b_pair;
    }
    if constexpr (Columns % 2 == 1) {
      const DoublePair a_column = {a(upper, k), a(lower, k)};
      const DoublePair b_last = {b(k, Columns - 1), b(k, Columns - 1)};
      last_column_sums += a_column * b_last;
    }
  }
  for (int p = 0; p < kPairs; ++p) {
    ab.set_pair(upper, 2 * p, upper_sums[p]);
    ab.set_pair(lower, 2 * p, lower_sums[p]);
  }
  if constexpr (Columns % 2 == 1) {
    ab(upper, Columns - 1) = last_column_sums[0];
    ab(lower, Columns - 1) = last_column_sums[1];
  }
}

// Row `row` of a b into `ab`, for the last row of an odd count.
template <int Rows, int Inner, int Columns>
inline void product_row(const SmallMatrix<Rows, Inner>& a, const SmallMatrix<Inner, Columns>& b, int row,
                        SmallMatrix<Rows, Columns>& ab) {
  constexpr int kPairs = Columns / 2;
  std::array<DoublePair, kPairs> sums{};  // +0
  double last_column_sum = 0.;
  for (int k = 0; k < Inner; ++k) {
    const DoublePair row_a = {a(row, k), a(row, k)};
    for (int p = 0; p < kPairs; ++p) sums[p] += row_a * b.pair(k, 2 * p);
    if constexpr (Columns % 2 == 1) last_column_sum += a(row, k) * b(k, Columns - 1);
  }
  for (int p = 0; p < kPairs; ++p) ab.set_pair(row, 2 * p, sums[p]);
  if constexpr (Columns % 2 == 1) ab(row, Columns - 1) = last_column_sum;
}

}  // namespace detail

/** The product a b, every entry rounded as TMatrixT's product rounds it
 *  (see above). */
template <int Rows, int Inner, int Columns>
inline SmallMatrix<Rows, Columns> product(const SmallMatrix<Rows, Inner>& a, const SmallMatrix<Inner, Columns>& b) {
  SmallMatrix<Rows, Columns> ab;
  int row = 0;
  for (; row + 1 < Rows; row += 2) detail::product_rows(a, b, row, row + 1, ab);
  if (row < Rows) detail::product_row(a, b, row, ab);
  return ab;
}

}  // namespace KELM

#endif
