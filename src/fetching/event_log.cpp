// fetching_dialog_zq, which reads nothing (fetching_dialog: fetch_common).
#include "fetching/fetching.h"

namespace precuro::fetching {

py::object fetching_dialog_zq() { return py::none(); }

}  // namespace precuro::fetching
