// The name under which a module was imported ("precuro.fetching"), by which
// its functions find the module at call time.
//
// Contracts
// - settle() needs the GIL (it reads the module's __name__, and raises what
//   that read raises as py::error_already_set); operator() needs no GIL and
//   does not throw. No statement, no call back into Python beyond that read.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace precuro::glue {

namespace py = pybind11;

class import_name {
 public:
  // Called last in the module's initialisation. The name is taken from the
  // first initialisation that completes: a later load of this same library
  // under another name (or one that fails, as outside the package) must not
  // redirect the functions of the module already in use.
  void settle(const py::module_& m) {
    if (name_.empty()) name_ = m.attr("__name__").cast<std::string>();
  }

  // The name; "" before the first initialisation has completed.
  const char* operator()() const noexcept { return name_.c_str(); }

 private:
  std::string name_;
};

}  // namespace precuro::glue
