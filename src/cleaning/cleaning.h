// The cleaning module: packed day rows to one row per sample, joining frames,
// removing steps, series on their grid and their gaps.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/import_name.h"

namespace precuro::cleaning {

namespace py = pybind11;

// Name under which the module was imported ("precuro.cleaning"), by which its
// functions find the module's attributes at call time.
inline glue::import_name module_name;

py::object split_lines(py::object df, py::object sample_by_seconds);
py::object concat_df(py::object df_1, py::object df_2);
py::object remove_steps_v2(py::object df, py::object remove_peaks_steps);
py::object on_grid(py::object df, py::object data_type, py::object wide);
py::object gaps(py::object df, py::object data_type);

}  // namespace precuro::cleaning
