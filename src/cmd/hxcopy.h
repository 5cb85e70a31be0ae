// hxcopy: files and directory trees copied from any node to any node
// (the local one included) through the configuration daemons of the two
// nodes; the command never opens a file itself. A file travels whole
// through the command's memory with its mode, owner and group, so files
// are limited to HXCOPY_FILE_MAX bytes.
//
// Every check (operands, the destination, each source and, with -r, every
// file below a source directory) is done before the first byte is copied;
// a failed check copies nothing (exit 1). Once copying has begun, a failed
// file or directory is reported and the rest still copied (exit 255).
//
// Paths are kept absolute and literal here. A path holding "$" is sent to
// the daemons in single quotes, so that they do not expand platform
// variables in it; a path holding both "$" and "'" cannot be sent
// literally and is refused, as is any path longer than HXCOPY_PATH_MAX
// once joined with the working directory or quoted.
//
// Messages go to standard error, each beginning "hxcopy: " (the -v
// progress lines go to standard output). Single-threaded; the node access
// layer must have been started (cf_init).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "utils/core/cf_file_local.h"
#include "utils/core/cl_log.h"

#define HXCOPY_OPERANDS_MAX 1024   // the destination and 1023 sources
#define HXCOPY_NODE_MAX 64         // characters of a node name
#define HXCOPY_PATH_MAX 4096       // characters of a path as sent
#define HXCOPY_FILE_MAX 100000000u // bytes of one file
#define HXCOPY_DIR_ENTRY 260       // bytes of one entry of a directory listing

// One operand: entry 0 of the table is the destination, then the sources.
struct hxcopy_operand {
    std::string node;
    std::string path; // absolute, literal
    int is_dir = 0;   // destination: exists as a directory; source: is one
};

// Test seam: where the messages go (NULL: standard error).
extern FILE *hxcopy_messages;

// The command's settings.
struct hxcopy_opts {
    int recursive = 0;
    int verbose = 0;
    cl_clogh *log = nullptr;
};

// The global log of hxcopy and hxdo: to the file named by CMDLOG_FILE
// when it is set and not empty (appended), else no output; at most the
// level of CONTEXT_LOG_LEVEL when it is set and not empty.
void hxcopy_setup_log(void);

// Splits a destination or source operand ("node:path", ":path" or "path";
// an empty node is the local one) into node and absolute path; prints the
// operand's message and returns -1 when it is refused.
int process_destination(const char *operand, std::string *node, std::string *path);
int process_source(const char *operand, std::string *node, std::string *path);

// The local node's name: the host name up to its first '.'; "" when it
// cannot be read.
std::string hxcopy_local_node(void);

// path made absolute in buffer (size bytes): taken as it is when it begins
// with "/", else joined to the working directory with "/". 0, or -1 with
// errno (ENOENT: no working directory, printed as such; ENAMETOOLONG: the
// result does not fit).
int get_absolute_path(const char *path, char *buffer, size_t size);

// directory and name joined with one "/" between them (none added when
// directory ends with one or name begins with one), into buffer
// (HXCOPY_PATH_MAX + 1 bytes). 0, or -1 (ENAMETOOLONG) when it does not
// fit.
int get_file_path(char *buffer, const char *directory, const char *name);

// The path as the daemons are to receive it: in single quotes when it
// holds "$". Empty when it cannot be sent literally (it holds "$" and "'")
// or would be longer than HXCOPY_PATH_MAX.
std::string hxcopy_wire_path(const std::string &path);

// The names of a directory listing (HXCOPY_DIR_ENTRY-byte entries, each
// beginning with a NUL-terminated name) in listing order, without "." and
// "..". Entries with an empty name (the listing's padding) are skipped; an
// entry whose name is not terminated inside the entry, or holds "/", makes
// the listing unusable: -1 (EPROTO).
int hxcopy_listing_names(const void *data, size_t len, std::vector<std::string> *names);

// Probes the distinct nodes of the operands (cl_com_search, named nodes).
void search_for_nodes(const std::vector<std::string> &nodes, cl_clogh *log);

// Attributes of path on node through its configuration daemon. 0, or -1
// with errno; *unreachable set when the node could not be opened.
int get_file_attributes(const char *node, const char *path, cf_file_attr *attr, bool *unreachable,
                        cl_clogh *log);
int attr_isdir(const cf_file_attr *attr);

// The destination of count operands (sources and destination): sets
// *is_dir for an existing directory. -1 (printed) when there is more than
// one source and the destination is not an existing directory.
int validate_destination(const char *node, const char *path, int count, int *is_dir,
                         const hxcopy_opts &o);
// One source (and, with -r, everything below it): 0, or -1 (printed).
int validate_source(const char *node, const char *path, const char *dst_node,
                    const char *dst_path, int dst_is_dir, int *is_dir, const hxcopy_opts &o);

// Copies one file or one tree: 0, or -1 (printed); a tree goes on after a
// failed entry.
int copy_remote_file(const char *src_node, const char *src_path, const char *dst_node,
                     const char *dst_path, const hxcopy_opts &o);
int copy_remote_dir(const char *src_node, const char *src_path, const char *dst_node,
                    const char *dst_path, const hxcopy_opts &o);

// The last component of an absolute path ("/" for the root itself).
std::string hxcopy_base_name(const std::string &path);
