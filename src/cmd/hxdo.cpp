// hxdo's command line, remote execution and output (see hxdo.h).
#include "cmd/hxdo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/model/cf_cluster.h"
#include "utils/core/hm_alloc.h"

extern char **environ;

namespace {

// The time-out of -t: 1 to HXDO_TIMEOUT_MAX, else the value as read (0
// for a word that is not a number, or one beyond the range).
bool read_timeout(const char *text, int *value)
{
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    bool number = end != text && *end == '\0' && errno == 0 && v >= INT_MIN && v <= INT_MAX;
    *value = number ? static_cast<int>(v) : 0;
    return number && v >= 1;
}

// A record of the one target node: the remote execution takes its nodes
// from a cluster record.
struct Record {
    cl *c = nullptr;
    explicit Record(const char *node)
    {
        c = static_cast<cl *>(hm_alloc(sizeof(cl)));
        snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "%s", "cluster name");
        auto *n = static_cast<cf_node *>(cl_list_add(&c->nodes, sizeof(cf_node)));
        snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node);
    }
    ~Record()
    {
        int e = errno; // the caller reads the execution's errno
        cf_destroy_cluster(&c);
        errno = e;
    }
};

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int finish(int rc, cmd_output **out, int count, const char *outfile, int *status)
{
    if (rc != 0)
        return -1;
    *status = count > 0 ? (*out)[0].status : 127;
    print_cmd_output(*out, count, outfile);
    cf_free_cmd_output(out, count);
    return 0;
}

} // namespace

int hxdo_parse(int argc, char **argv, hxdo_args *a)
{
    *a = hxdo_args();
    if (argc < 3)
        return HXDO_USAGE_ERROR;
    bool have_node = false;
    int first = 0; // argv index that getopt sees as its program name
    if (argv[1][0] != '-') {
        a->node = argv[1];
        have_node = true;
        first = 1;
    }
    int gargc = argc - first;
    char **gargv = argv + first;
    optind = 0; // a fresh scan (glibc), also when called again
    opterr = 0;
    int c;
    while ((c = getopt(gargc, gargv, "+k:n:o:t:")) != -1) {
        switch (c) {
        case 'k':
            a->known = true;
            a->label = optarg;
            break;
        case 'n':
            if (have_node)
                return HXDO_USAGE_ERROR;
            a->node = optarg;
            have_node = true;
            break;
        case 'o':
            a->outfile = optarg;
            break;
        case 't':
            if (!read_timeout(optarg, &a->timeout_s)) {
                fprintf(stderr, "Invalid timeout with -t : %d. Specify value between 1 and %d\n",
                        a->timeout_s, HXDO_TIMEOUT_MAX);
                return HXDO_BAD_TIMEOUT;
            }
            break;
        default:
            return HXDO_USAGE_ERROR;
        }
    }
    for (int i = optind; i < gargc; i++)
        a->words.push_back(gargv[i]);
    if (!have_node || a->node.empty()) {
        fprintf(stderr, "hxdo: Must specify a node name\n");
        return HXDO_USAGE_ERROR;
    }
    if (a->known && !a->words.empty()) {
        fprintf(stderr, "hxdo: Can not specify -k and a regular command as well\n");
        return HXDO_USAGE_ERROR;
    }
    if (!a->known && a->words.empty())
        return HXDO_USAGE_ERROR;
    size_t dot = a->node.find('.');
    if (dot != std::string::npos)
        a->node.resize(dot);
    if (a->node.empty()) {
        fprintf(stderr, "hxdo: Must specify a node name\n");
        return HXDO_USAGE_ERROR;
    }
    return 0;
}

std::string hxdo_join_words(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &w : words) {
        if (!line.empty())
            line += ' ';
        line += w;
    }
    return line;
}

int setup_cmd_output(const char *outfile)
{
    if (unlink(outfile) != 0 && errno != ENOENT)
        return -1;
    int fd = open(outfile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    int rc = fchmod(fd, 0644);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

int print_cmd_output(const cmd_output *out, int count, const char *outfile)
{
    int status = count > 0 ? out[0].status : 127;
    if (outfile != nullptr && outfile[0] != '\0') {
        int fd = open(outfile, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            unlink(outfile);
            fprintf(stderr, "hxdo: Failed to open outfile %s: %s\n", outfile, strerror(e));
            return -1;
        }
        char line[32];
        int n = snprintf(line, sizeof line, "%d\n", status);
        bool ok = write_all(fd, line, static_cast<size_t>(n));
        for (int i = 0; i < count && ok; i++)
            if (out[i].output != nullptr && out[i].output_length > 0)
                ok = write_all(fd, out[i].output, static_cast<size_t>(out[i].output_length));
        int e = errno;
        if (close(fd) != 0 || !ok) {
            fprintf(stderr, "hxdo: Failed to write outfile %s: %s\n", outfile, strerror(ok ? errno : e));
            return -1;
        }
        return 0;
    }
    FILE *to = status != 0 ? stderr : stdout;
    for (int i = 0; i < count; i++)
        if (out[i].output != nullptr && out[i].output_length > 0)
            fwrite(out[i].output, 1, static_cast<size_t>(out[i].output_length), to);
    fflush(to);
    return 0;
}

int exec_cmd(const char *node, const std::vector<std::string> &words, const char *outfile,
             int timeout_s, int *status, cl_clogh *log)
{
    Record r(node);
    const char *env_shell = getenv("SHELL");
    std::string shell = env_shell != nullptr ? env_shell : "/bin/sh";
    std::string line = hxdo_join_words(words);
    char dash_c[] = "-c";
    char *argv[] = {shell.data(), dash_c, line.data(), nullptr};
    cmd_output *out = nullptr;
    int count = 0;
    int rc = cf_rexec_cmd(r.c, nullptr, 0, shell.c_str(), argv, environ, CF_REXEC_WAIT, &out, &count,
                          1, "", timeout_s, log);
    return finish(rc, &out, count, outfile, status);
}

int exec_known_cmd(const char *node, const char *label, const char *outfile, int timeout_s,
                   int *status, cl_clogh *log)
{
    Record r(node);
    cmd_output *out = nullptr;
    int count = 0;
    int rc = cf_rexec_known_cmd(r.c, nullptr, 0, label, nullptr, nullptr, &out, &count, timeout_s, log);
    return finish(rc, &out, count, outfile, status);
}
