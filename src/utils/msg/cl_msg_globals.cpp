// Globals of the common library that commands set before they use the
// transport and node probing: the discovery command's subnet restriction.
// (is_command_run, the command flag of the transport, is in cl_msg_table.cpp.)
#include "utils/msg/cl_msg.h"

int sflag = 0;
char *hxquery_subnet_info = nullptr;
