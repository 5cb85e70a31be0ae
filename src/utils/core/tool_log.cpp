// The command log's level and file for helper tools (see tool_log.h).
#include "utils/core/tool_log.h"

int tool_log_level = 0;
const char *tool_log_file = nullptr;
