// hxtracedump's checks, request and wait (see hxtracedump.h).
#include "cmd/hxtracedump.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmdcln/cln_request.h"
#include "utils/com/cl_com_online.h"

int frdump_wait_polls = FRDUMP_WAIT_POLLS;

namespace {

char cmd_name[64] = "hxtracedump";

void frdump_usage(FILE *to)
{
    fprintf(to, "usage: %s [-d daemon_name] -o dumpfile\n", cmd_name);
}

int frdump_invalid_usage()
{
    fprintf(stderr, "Invalid argument\n");
    frdump_usage(stderr);
    return 1;
}

int fr_query_is_root(std::string *message)
{
    if (geteuid() == 0)
        return 1;
    *message = "Must be super-user to run this command.\n";
    return 0;
}

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

void frdump_set_cmd_name(const char *argv0)
{
    const char *base = argv0 != nullptr ? strrchr(argv0, '/') : nullptr;
    base = base != nullptr ? base + 1 : (argv0 != nullptr ? argv0 : "");
    snprintf(cmd_name, sizeof cmd_name, "%s", base);
}

const char *frdump_getcmd(void)
{
    return cmd_name;
}

int get_daemon_id(const char *name)
{
    char cut[FRDUMP_DAEMON_NAME_MAX + 1];
    snprintf(cut, sizeof cut, "%s", name != nullptr ? name : "");
    return strcmp(cut, "hxcored") == 0 ? FRDUMP_DAEMON_HXCORED : -1;
}

int frdump_build_log_file_path(char *abs, size_t size, const char *path, std::string *why)
{
    char text[FRDUMP_PATH_MAX + 64];
    if (path == nullptr || path[0] == '\0') {
        *why = "Null filepath";
        return -1;
    }
    snprintf(text, sizeof text, "Specified path is too long (>= %d bytes)", static_cast<int>(size));
    if (strlen(path) >= size) {
        *why = text;
        return -1;
    }
    std::string full = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *why = "Detected a problem with the current working directory\n";
            return -1;
        }
        full = std::string(cwd) + "/" + path;
        if (full.size() >= size) {
            *why = text;
            return -1;
        }
    }
    size_t last = full.rfind('/');
    if (last == std::string::npos) {
        *why = "Detected a problem with the current working directory\n";
        return -1;
    }
    std::string dir = last == 0 ? "/" : full.substr(0, last);
    std::string name = full.substr(last + 1);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        *why = std::string("Could not find directory of file ") + path;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + " is not a directory";
        return -1;
    }
    if (lstat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = std::string(path) + " exists and is not a regular file";
        return -1;
    }
    // The daemon refuses ".." and links in the directory part: it gets
    // the directory as the system resolves it.
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) {
        *why = std::string("Could not find directory of file ") + path;
        return -1;
    }
    std::string resolved = std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + name;
    if (resolved.size() >= size) {
        *why = text;
        return -1;
    }
    snprintf(abs, size, "%s", resolved.c_str());
    return 0;
}

void frdump_handle_error(int err, const char *daemon)
{
    const char *c = cmd_name;
    switch (err) {
    case EIO:
        fprintf(stderr, "%s : Unable to perform dump for %s.\n", c, daemon);
        break;
    case ENOMEM:
        fprintf(stderr, "%s : Ran out of memory.\n", c);
        break;
    case EACCES:
        fprintf(stderr, "%s : Flight Recorder is disabled in %s.\n", c, daemon);
        break;
    case ENOLINK:
        fprintf(stderr, "%s : Connection to hxcored daemon has been broken.\n", c);
        break;
    case ECOMM:
        fprintf(stderr, "%s : Unable to connect to hxcored daemon.\n", c);
        fprintf(stderr, "To use this command, hxcored daemon must be running on this node.\n");
        break;
    case EILSEQ:
        fprintf(stderr, "%s : Installed versions of Hexmoor and this command are not compatible.\n", c);
        break;
    case ETIMEDOUT:
        fprintf(stderr, "%s : Unable to verify dump file creation for %s.\n", c, daemon);
        break;
    default:
        fprintf(stderr, "%s : Unable to complete command : %s\n", c, strerror(err));
        break;
    }
}

int frdump_main(int argc, char **argv)
{
    frdump_set_cmd_name(argc > 0 ? argv[0] : nullptr);
    if (strcmp(cmd_name, "hxtracedump") != 0) {
        fprintf(stderr, "%s: Unable to determine which command to run.\n", cmd_name);
        return 1;
    }
    std::string message;
    if (!fr_query_is_root(&message)) {
        fputs(message.c_str(), stderr);
        return 1;
    }
    const char *daemon = "hxcored";
    const char *file = nullptr;
    optind = 0; // a fresh scan (glibc), also when called again
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "d:o:h")) != -1) {
        switch (c) {
        case 'd':
            daemon = optarg;
            break;
        case 'o':
            file = optarg;
            break;
        case 'h':
            frdump_usage(stdout);
            return 0;
        default:
            return frdump_invalid_usage();
        }
    }
    int daemon_id = get_daemon_id(daemon);
    if (daemon_id < 0 || file == nullptr || optind < argc || strcmp(argv[argc - 1], "--") == 0)
        return frdump_invalid_usage();
    char name[FRDUMP_DAEMON_NAME_MAX + 1];
    snprintf(name, sizeof name, "%s", daemon);

    char path[FRDUMP_PATH_MAX];
    std::string why;
    if (frdump_build_log_file_path(path, sizeof path, file, &why) != 0) {
        fprintf(stderr, "Cannot open the specified file: %s\n", why.c_str());
        return 1;
    }
    if (cl_com_am_generic_client(cmd_name, nullptr) != 0)
        return 1;
    int rc = cln_fr_manual_dump(nullptr, daemon_id, path, nullptr);
    if (rc != 0) {
        frdump_handle_error(rc, name);
        return 1;
    }
    for (int i = 0; i < frdump_wait_polls; i++) {
        if (file_exists(path))
            return 0;
        sleep(1);
    }
    if (file_exists(path))
        return 0;
    frdump_handle_error(ETIMEDOUT, name);
    return 1;
}
