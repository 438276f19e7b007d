/*
 * Joins each item's str() with single spaces and logs the line through precuro._messages.say.
 */
#include "glue/messages.h"

namespace precuro::glue {

void say_items(const py::tuple& items) {
  py::list parts;
  for (py::handle item : items) parts.append(py::str(item));
  py::object line = py::str(" ").attr("join")(parts);
  py::module_::import("precuro._messages").attr("say")(line);
}

}  // namespace precuro::glue
