// The command server's start in hxcored (apart from the module table: the
// command-message and membership headers share names).
#include "cmdsrv/cmdsrv.h"
#include "daemon/hxcored.h"
#include "utils/core/cl_log.h"

void cld_cmdsrv_init(void)
{
    if (cl_cmdsrv_init() == 0)
        cld_hooks.cs_shutdown = cs_shutdown;
    else
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Module 26 (command server) did not start; node halts skip its shutdown link\n");
}
