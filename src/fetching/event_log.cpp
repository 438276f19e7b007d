// fetching_dialog_zq, which reads nothing (fetching_dialog of both modules:
// fetch_common/event_log.cpp).
#include "fetching/fetching.h"

namespace precuro::fetching {

py::object fetching_dialog_zq() { return py::none(); }

}  // namespace precuro::fetching
