#include "core/kdqvars.h"

namespace qvs {

vars_state g_vars;

}  // namespace qvs
