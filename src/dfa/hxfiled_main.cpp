// hxfiled: the file-assist daemon (dfa/hxfiled.h), a utility daemon that
// hxcored starts through hxprocd. Option -S: stand-alone (no hxcored).
#include "dfa/hxfiled.h"
#include "utd/cl_utd_ext.h"

namespace {

void cl_create_external_utility_daemon(int argc, char **argv, char **envp)
{
    cl_utd_ext_init(argc, argv, envp, HXFILED_NAME, "HXFILED_LOG", hxfiled_request_handler, 0,
                    CL_UTD_EXT_NO_SDB, nullptr);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    return cl_utd_main(argc, argv, envp, cl_create_external_utility_daemon);
}
