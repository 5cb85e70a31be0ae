// hxtracedump: asks the cluster daemon of this node to write its flight
// recorder to a file, and waits until the file appears.
//
//   hxtracedump [-d daemon_name] -o dumpfile
//
// The path is checked here first (its directory must exist, the file be
// new or a regular file) and sent absolute with its directory resolved,
// so that it holds no ".." and no link the daemon would refuse. The
// request is a command-server request (cln_fr_manual_dump) to the local
// hxcored; the daemon writes the file itself. Exit 0 when the file
// exists, 1 for every failure. Messages go to standard error.
#pragma once

#include <cstddef>
#include <string>

#define FRDUMP_PATH_MAX 4096       // bytes of the dump path with its NUL
#define FRDUMP_DAEMON_NAME_MAX 15  // characters of -d that count
#define FRDUMP_DAEMON_HXCORED 1
#define FRDUMP_WAIT_POLLS 60       // seconds the file is waited for

// Test seam: how many times (one second apart) the file is looked for.
extern int frdump_wait_polls;

// The command's name (the base name it was started under).
void frdump_set_cmd_name(const char *argv0);
const char *frdump_getcmd(void);

// 1 for "hxcored" (its first FRDUMP_DAEMON_NAME_MAX characters), else -1.
int get_daemon_id(const char *name);

// The path to send for the given path into abs (size bytes): 0, or -1
// with the reason in *why ("Null filepath", "Specified path is too long
// (>= 4096 bytes)", "Could not find directory of file <path>", "<dir> is
// not a directory", "<path> exists and is not a regular file", "Detected a
// problem with the current working directory\n").
int frdump_build_log_file_path(char *abs, size_t size, const char *path, std::string *why);

// Prints the text of a failed request (an errno value) for the daemon.
void frdump_handle_error(int err, const char *daemon_name);

// The whole command: the exit status.
int frdump_main(int argc, char **argv);
