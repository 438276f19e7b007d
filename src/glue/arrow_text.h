// Text columns whose cells pandas keeps in Arrow memory (the `str` dtype of
// pandas 3 with pyarrow installed, `string[pyarrow]`, ArrowDtype strings):
// read in place and built anew through the Arrow C data interface, with no
// Python object per cell. pyarrow stays optional: without it no column has
// Arrow storage, and every function here answers "not Arrow" for a column it
// cannot read that way, so that the caller takes its general path.
//
// Contracts
// - Called with the GIL held; arrow_text's cells stay valid while it lives,
//   whatever happens to the column or frame they came from, and may be read
//   without the GIL.
// - Throws py::error_already_set for errors of the interpreter or of pyarrow,
//   py::value_error for an array whose layout is invalid.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/packed_text.h"
#include "core/stop_check.h"

namespace precuro::glue {

namespace py = pybind11;

struct arrow_chunks;    // the imported arrays, released with the holder
struct imported_texts;  // the arrays and how their texts are laid out

// The cells of one Arrow-backed text column, as byte views into its buffers.
class arrow_text {
 public:
  // The column's texts, or an empty holder (ok() == false) when `column`
  // (a Series) has no Arrow text storage this code reads: string,
  // large_string and string_view, or a dictionary of one of them; chunked,
  // sliced, with nulls.
  // Every offset, view and dictionary index is checked before a cell is
  // made of it, after pyarrow's own cheap validation of the buffers' sizes:
  // a column whose cells would point outside its buffers raises ValueError
  // (pyarrow's ArrowInvalid, or "In chunk 0: Invalid: ..." in the words of
  // pyarrow's full validation), never reads there.
  static arrow_text of(const py::object& column);

  arrow_text();
  ~arrow_text();
  arrow_text(arrow_text&&) noexcept;
  arrow_text& operator=(arrow_text&&) noexcept;

  bool ok() const noexcept { return chunks_ != nullptr; }
  // One per row; a null is {nullptr, 0}.
  const std::vector<packed::cell>& cells() const noexcept { return cells_; }
  // The Arrow format of the storage: 'u' (string), 'U' (large_string) or
  // 'v' (string_view); 0 for a dictionary column, which is read only.
  char offsets_kind() const noexcept { return kind_; }

 private:
  std::unique_ptr<arrow_chunks> chunks_;
  std::vector<packed::cell> cells_;
  char kind_ = 0;
};

// The same cells, checked the same way, read a block at a time and not
// kept: for one pass over a long column, which then needs no memory per row.
class arrow_cells {
 public:
  // As arrow_text::of (with the GIL): ok() == false for a column whose
  // texts arrow_text would not give.
  static arrow_cells of(const py::object& column);

  arrow_cells();
  ~arrow_cells();
  arrow_cells(arrow_cells&&) noexcept;
  arrow_cells& operator=(arrow_cells&&) noexcept;

  bool ok() const noexcept { return in_ != nullptr; }

  // Calls visit(first_row, cells, count) for each block of cells, in row
  // order; the cells are valid during that call only. Touches no Python
  // object (the arrays are held here): may run without the GIL, on any
  // thread, while this object lives. Asks `interrupt` between blocks;
  // throws py::value_error for an array whose layout is invalid, which may
  // come after the blocks before the fault were visited (no cell of the
  // block that holds it is).
  using cell_visitor = std::function<void(std::size_t, const packed::cell*, std::size_t)>;
  void visit(const cell_visitor& visit, const core::stop_check& interrupt) const;

 private:
  std::unique_ptr<imported_texts> in_;
};

// out[j] = texts[rows[j]] as an array of `dtype`, the dtype of the column
// `texts` were read from, built without the interpreter's strings; None when
// that dtype's array cannot be built from an Arrow array here (a dictionary
// column, texts beyond 32-bit offsets, a dtype pandas makes otherwise), for
// the caller to take through pandas. rows[0..n) is a merge of the rows'
// samples: row r appears row_begin[r + 1] - row_begin[r] times.
py::object repeat_arrow_text(const py::object& dtype, const arrow_text& texts, const std::size_t* row_begin,
                             const std::uint32_t* rows, std::size_t n);
// The same for `cells` that are not (or no longer) all of an arrow_text,
// laid out in storage of `kind` (arrow_text::offsets_kind(), not 0): the
// cells must stay valid for the call.
py::object repeat_arrow_text(const py::object& dtype, char kind, const std::vector<packed::cell>& cells,
                             const std::size_t* row_begin, const std::uint32_t* rows, std::size_t n);

// Asks pyarrow's default memory pool, if pyarrow is loaded, to give the
// memory it keeps for reuse back to the system (a frame's text columns
// built in Arrow memory leave as much behind as they hold). Nothing is
// imported for it.
void release_unused_arrow_memory();

}  // namespace precuro::glue
