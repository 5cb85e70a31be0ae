// The probed-node table (see cl_com_probed.h).
#include "utils/cl_com_probed.h"

uint32_t valid_target_mask = 0;
