// hxdo node_name [-o cmd_outfile] [-t timeout] {cmd [cmd_option...] | -k cmd_label}
// Runs one command on one node through its configuration daemon; see
// cmd/hxdo.h.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/hxcopy.h"
#include "cmd/hxdo.h"
#include "config/model/cf_cache.h"
#include "utils/com/cl_com_search.h"

namespace {

[[noreturn]] void print_usage_and_exit()
{
    fputs(HXDO_USAGE, stderr);
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "hxdo: Must be super-user to run this command.\n");
        return 1;
    }
    hxdo_args a;
    int rc = hxdo_parse(argc, argv, &a);
    if (rc == HXDO_USAGE_ERROR)
        print_usage_and_exit();
    if (rc != 0)
        return 1;
    const char *outfile = a.outfile.empty() ? nullptr : a.outfile.c_str();
    if (outfile != nullptr && setup_cmd_output(outfile) != 0) {
        fprintf(stderr, "hxdo: Unable to create cmd outfile: %s\n", strerror(errno));
        return 1;
    }
    if (cf_init("hxdo") != 0) {
        fprintf(stderr, "hxdo: Unable to initialize config library: %s\n", strerror(errno));
        return 1;
    }
    hxcopy_setup_log();
    cl_clogh log{};
    flogh log_rec{};
    cl_flog_clog_handle_setup_fp(&log, &log_rec, stderr, 0, 0);

    char *names[] = {a.node.data()};
    cl_com_search(0, names, 1, nullptr, 0, &log);
    int status = 0;
    rc = a.known ? exec_known_cmd(a.node.c_str(), a.label.c_str(), outfile, a.timeout_s, &status, &log)
                 : exec_cmd(a.node.c_str(), a.words, outfile, a.timeout_s, &status, &log);
    if (rc != 0) {
        fprintf(stderr, "hxdo: Unable to execute command on the remote node: %s\n", strerror(errno));
        return 1;
    }
    return status;
}
