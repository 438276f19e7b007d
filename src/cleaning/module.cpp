/*
 * Builds the cleaning module: numpy and pandas are bound as module attributes, which the functions
 * look up at call time through module_name; then the five functions are defined with their
 * signatures and docstrings, and the module is finished.
 */
#include "cleaning/cleaning.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"
#include "glue/signatures.h"

PYBIND11_MODULE(cleaning, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  namespace sig = precuro::signatures;
  using namespace precuro::cleaning;
  using precuro::glue::bind;
  using precuro::glue::def;

  // read_frame and the others fetch "np" and "pd" from this module by name, so these must be bound
  // before any call.
  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));

  def(m, sig::kSplitLines, &split_lines, docs::kSplitLines);
  def(m, sig::kConcatDf, &concat_df, docs::kConcatDf);
  def(m, sig::kRemoveSteps, &remove_steps_v2, docs::kRemoveSteps);
  def(m, sig::kOnGrid, &on_grid, docs::kOnGrid);
  def(m, sig::kGaps, &gaps, docs::kGaps);
  precuro::glue::finish_module(m, docs::kCleaningModule);

  // Last: only an initialisation that completes names the module.
  module_name.settle(m);
}
