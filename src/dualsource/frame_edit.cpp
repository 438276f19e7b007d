/*
 * Assigns a frame column while holding a second reference, as frame_edit.h explains.
 */
#include "dualsource/frame_edit.h"

namespace precuro::dualsource {

void set_column(const py::object& frame, const char* name, const py::object& value) {
  const py::object held = frame;
  held[name] = value;
}

}  // namespace precuro::dualsource
