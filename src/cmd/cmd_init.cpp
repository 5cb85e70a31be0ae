// The command frame: see cmd_init.h. One pass over the arguments, a few
// look-ups, one UDP exchange with the local configuration daemon (the IP
// mode); the commands run it once at start.
#include "cmd/cmd_init.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

#include "cmdutils/cf_node_cmds.h"
#include "config/model/cf_cache.h"
#include "utils/com/cl_com_init.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_intf.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/platform_vars.h"

const hx_cmd hx_cmds[] = {
    {1, "hxbuildinfo", 0},   {2, "hxdiscover", 0},   {3, "hxdevbind", 0},     {4, "hxverify", 0},
    {5, "hxdeploy", 1},      {6, "hxexport", 0},     {7, "hxpkgtemplate", 0}, {8, "hxpurge", 1},
    {9, "hxshow", 0},        {10, "hxclusterup", 1}, {11, "hxclusterdown", 1}, {12, "hxnodeup", 1},
    {13, "hxnodedown", 1},   {14, "hxpkgstart", 1},  {15, "hxpkgstop", 1},    {16, "hxpkgset", 1},
    {17, "hxpkgvars", 0},    {18, "hxsvcstart", 1},  {19, "hxsvcstop", 1},    {22, "hxnetset", 1},
    {24, "hxstorscan", 0},   {25, "hxgresset", 0},   {26, "hxgresget", 0},    {29, "hxstatsview", 0},
    {33, "hxdefdump", 0},    {30, "hxdrillstart", 0}, {31, "hxdrillshow", 0}, {32, "hxdrillclear", 0},
    {0, nullptr, 0},
};

const char *Cmd_Name = "";
int Cmd = 0;
char mynode_name[4096];
const char *login_name = "";
char **cmd_argv = nullptr;
int cmd_argc = 0;

namespace {

// The command log's record is the caller's (a local of its main); the
// path it owns is kept reachable here, as the vector is, for the whole run.
const char *command_log_path = nullptr;

bool id_in(int id, std::initializer_list<int> ids)
{
    for (int i : ids)
        if (i == id)
            return true;
    return false;
}

} // namespace

const char *cmd_base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const hx_cmd *get_cmd_from_path(const char *path)
{
    Cmd_Name = cmd_base_name(path);
    for (const hx_cmd *c = hx_cmds; c->name != nullptr; c++) {
        if (strcmp(c->name, Cmd_Name) == 0) {
            Cmd = c->id;
            return c;
        }
    }
    fprintf(stderr, "%s: Unable to determine which command to run.\n", Cmd_Name);
    exit(1);
}

const hx_cmd *get_cmd_from_op(int id)
{
    for (const hx_cmd *c = hx_cmds; c->name != nullptr; c++)
        if (c->id == id)
            return c;
    return nullptr;
}

cmd_scan_result cmd_scan_args(int id, int argc, const char *const *argv, int level, const char *file)
{
    cmd_scan_result r;
    r.level = level;
    if (file != nullptr) {
        r.has_file = true;
        r.file = file;
    }
    if (argc <= 0)
        return r;
    r.argv.emplace_back(argv[0] != nullptr ? argv[0] : "");
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i] != nullptr ? argv[i] : "";
        bool t = strcmp(a, "-T") == 0, d = strcmp(a, "-D") == 0, o = strcmp(a, "-O") == 0;
        if (t || d || o) {
            if (i + 1 >= argc) {
                r.error_option = t ? 'T' : d ? 'D' : 'O';
                return r;
            }
            const char *value = argv[i + 1] != nullptr ? argv[i + 1] : "";
            if (t && (id == HX_CMD_CLUSTERUP || id == HX_CMD_NODEUP)) {
                r.argv.emplace_back(a);
                r.argv.emplace_back(value);
            } else if (o) {
                r.has_file = true;
                r.file = value;
            } else {
                r.level = atoi(value);
            }
            i++;
            continue;
        }
        if (strcmp(a, "-v") == 0)
            r.verbose = true;
        r.argv.emplace_back(a);
    }
    if (r.level == 0 && r.verbose && id_in(id, {2, 4, 5, 6, 8}))
        r.level = 1;
    if (id == HX_CMD_STORSCAN)
        r.level = 1;
    return r;
}

char *construct_cmd_line(int argc, const char *const *argv)
{
    std::string line;
    for (int i = 0; i < argc; i++) {
        line += argv[i] != nullptr ? argv[i] : "";
        line += ' ';
    }
    return strdup(line.c_str());
}

void log_cmd(int argc, const char *const *argv)
{
    char *line = construct_cmd_line(argc, argv);
    if (line == nullptr)
        return;
    syslog(LOG_INFO, "%s", line);
    free(line);
}

std::string cmd_cut_audit(const std::string &text)
{
    if (text.size() < 256)
        return text;
    return text.substr(0, 251) + "....";
}

int cmd_read_answer(FILE *in)
{
    int c = fgetc(in);
    int rest = c;
    while (rest != '\n' && rest != EOF)
        rest = fgetc(in);
    return c;
}

char **cmd_init(int *argc, char **argv, cl_clogh *log, flogh *out)
{
    is_command_run = 1;
    Cmd_Name = cmd_base_name(*argc > 0 && argv[0] != nullptr ? argv[0] : "");

    char conf[PLATFORM_VAR_BUF_SIZE];
    if (check_conf_file_access(conf) != 0) {
        fprintf(stderr,
                "%s: Unable to open %s, please check to make sure\nit exists and that it's read permissions are "
                "properly set\n",
                Cmd_Name, conf);
        exit(1);
    }
    const hx_cmd *row = get_cmd_from_path(*argc > 0 && argv[0] != nullptr ? argv[0] : "");

    int level = 0;
    const char *v = get_platform_var("COMMAND_LOG_LEVEL");
    if (v != nullptr && *v != '\0')
        level = atoi(v);
    const char *file = get_platform_var("COMMAND_LOG_FILE");
    if (file != nullptr && *file == '\0')
        file = nullptr;

    cmd_scan_result s = cmd_scan_args(Cmd, *argc, argv, level, file);
    if (s.error_option != 0) {
        fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], s.error_option);
        exit(1);
    }

    if (s.has_file) {
        cl_flog_clog_handle_setup(log, out, s.file.c_str(), 1, s.level);
        command_log_path = out->path;
    } else
        cl_flog_clog_handle_setup_fp(log, out, (Cmd == HX_CMD_SHOW || Cmd == HX_CMD_DISCOVER) ? stderr : stdout,
                                     0, s.level);

    if (id_in(Cmd, {HX_CMD_VERIFY, HX_CMD_DEPLOY, HX_CMD_PURGE})) {
        char msg[64];
        if (query_is_root(msg) != 0) {
            fprintf(stderr, "%s: %s", Cmd_Name, msg);
            exit(1);
        }
    }

    if (Cmd == 2 || (Cmd >= 4 && Cmd <= 16)) {
        hm_load_nameservice();
        int rc = cl_com_ip_mode_check(log);
        if (rc == -1) {
            fprintf(stderr, "Unable to initialize HOSTNAME_ADDRESS_FAMILY. \n");
            exit(255);
        }
    }

    cmd_sig_init();

    int flags = CF_INIT_CACHE_TARGETS;
    if (id_in(Cmd, {HX_CMD_SVCSTART, HX_CMD_SVCSTOP, HX_CMD_NETSET}))
        flags |= CF_INIT_ONLINE_ROOT;
    errno = 0;
    if (cf_init2(flags, argv[0]) != 0) {
        fprintf(stderr, "%s: Unable to initialize interfaces, %s\n", Cmd_Name, strerror(errno));
        exit(1);
    }

    if (hm_gethostname(mynode_name, sizeof mynode_name) != 0) {
        fprintf(stderr, "%s: Unable to determine local hostname.\n", Cmd_Name);
        exit(1);
    }
    char *dot = strchr(mynode_name, '.');
    if (dot != nullptr)
        *dot = '\0';
    login_name = hm_local_user_name();
    if (login_name == nullptr || *login_name == '\0') {
        fprintf(stderr, "%s: Unable to get username.\n", Cmd_Name);
        exit(1);
    }

    // The new vector has room for as many entries as the given one.
    char **nv = static_cast<char **>(calloc(size_t(*argc) + 1, sizeof(char *)));
    if (nv == nullptr) {
        fprintf(stderr, "%s: %s\n", Cmd_Name, strerror(ENOMEM));
        exit(1);
    }
    int n = 0;
    for (const std::string &a : s.argv)
        nv[n++] = strdup(a.c_str());
    if (row->log_flag == 1)
        log_cmd(n, nv);
    *argc = n;
    cmd_argv = nv;
    cmd_argc = n;
    tool_log_level = s.level;
    tool_log_file = s.has_file ? strdup(s.file.c_str()) : nullptr;
    return nv;
}
