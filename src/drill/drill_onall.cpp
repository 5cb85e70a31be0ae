// hxonall: one command on every node of the local cluster, through each
// node's configuration daemon (see drill/drill.h); the rehearsal commands
// run it to remove a rehearsal's directory and start file everywhere. Also
// the main every rehearsal tool shares.
//
// The nodes come from the local cluster's configuration; the command goes
// to one node at a time, so that a node that cannot be reached costs only
// its own result and the others are still done (the remote execution of
// several nodes at once answers all of them or none). A cluster of 64
// nodes is at most 64 requests, each bounded by HXONALL_TIMEOUT_SECS.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/hxcopy.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_rexec.h"
#include "config/discovery/cf_discovery.h"
#include "drill/drill.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"

std::string drill_shell_words(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &w : words) {
        if (!line.empty())
            line += ' ';
        line += '\'';
        for (char ch : w) {
            if (ch == '\'')
                line += "'\\''";
            else
                line += ch;
        }
        line += '\'';
    }
    return line;
}

int hxonall_run(int argc, char **argv, cl_clogh *log)
{
    if (argc < 2 || argv[1][0] == '-') {
        fputs(HXONALL_USAGE, stderr);
        return 1;
    }
    std::vector<std::string> words(argv + 1, argv + argc);
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    errno = 0;
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (clh == nullptr) {
        fprintf(stderr, "hxonall: Unable to connect to local cluster: %s\n", strerror(errno));
        return 1;
    }
    cl *c = nullptr;
    if (cf_get_cluster(clh, &c, 0, log) != 0) {
        fprintf(stderr, "hxonall: Unable to read the cluster configuration: %s\n", strerror(errno));
        cl_com_close_cluster(clh);
        return 1;
    }
    std::string line = drill_shell_words(words);
    char shell[] = "/bin/sh", dash_c[] = "-c", path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *av[] = {shell, dash_c, line.data(), nullptr};
    char *ev[] = {path, nullptr};
    int worst = 0;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        char name[sizeof n->node.node_name + 1] = {};
        memcpy(name, n->node.node_name, sizeof n->node.node_name);
        const char *names[] = {name};
        cmd_output *out = nullptr;
        int count = 0;
        if (cf_rexec_cmd(c, names, 1, shell, av, ev, CF_REXEC_WAIT, &out, &count, 0, "", HXONALL_TIMEOUT_SECS,
                         log) != 0 ||
            count < 1) {
            fprintf(stderr, "hxonall: Unable to execute command on node %s: %s\n", name, strerror(errno));
            cf_free_cmd_output(&out, count);
            worst = worst > 1 ? worst : 1;
            continue;
        }
        const cmd_output &o = out[0];
        // A status outside 0-255 (the daemon's own failure) counts as 1.
        const int status = o.status >= 0 && o.status <= 255 ? o.status : 1;
        if (o.output != nullptr && o.output_length > 0)
            fwrite(o.output, 1, size_t(o.output_length), status != 0 ? stderr : stdout);
        if (status != 0)
            fprintf(stderr, "hxonall: The command exited with %d on node %s.\n", o.status, name);
        worst = status > worst ? status : worst;
        cf_free_cmd_output(&out, count);
    }
    fflush(stdout);
    cf_destroy_cluster(&c);
    cl_com_close_cluster(clh);
    return worst;
}

int drill_tool_main(const char *tool, int (*run)(int, char **, cl_clogh *), int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "%s: Must be super-user to run this command.\n", tool);
        return 1;
    }
    if (cf_init(tool) != 0) {
        fprintf(stderr, "%s: Unable to initialize config library: %s\n", tool, strerror(errno));
        return 1;
    }
    hxcopy_setup_log();
    cl_clogh log{};
    flogh log_rec{};
    cl_flog_clog_handle_setup_fp(&log, &log_rec, stderr, 0, 0);
    return run(argc, argv, &log);
}
