// Which of the two fetch modules a shared step works for.
//
// The steps both modules take alike get the module as one value: the name it
// was imported under, by which they reach its attributes at call time (`pd`,
// `sys`, `fetching_data`, ...), and the case of the column names it works
// with.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/import_name.h"
#include "glue/interp.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The column names a module works with: the Oracle module lower-cases the
// names of every frame it reads; the dual-source module keeps the names as
// the database reports them, which are upper case.
enum class name_case { lowered, as_reported };

struct fetch_module {
  explicit fetch_module(name_case names) : column_case(names) {}

  // The module's name ("precuro.fetching"), settled by its initialisation.
  glue::import_name name;
  const name_case column_case;

  // The module's attribute `attribute`, looked up now.
  py::object attr(const char* attribute) const { return glue::module_attr(name(), attribute); }
};

}  // namespace precuro::fetch_common
