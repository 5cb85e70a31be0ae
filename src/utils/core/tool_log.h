// The command log's level and file as the command frame finally chose them
// (cmd/cmd_init.h), read by the configuration library when it runs helper
// tools for the command. 0 and null in every other program. Set once by
// the command's start, on its only thread.
#pragma once

extern int tool_log_level;
extern const char *tool_log_file;
