// Programs run for clients: EXEC_REQ (op 8) names a program, its
// arguments and environment; KNOWN_CMD_EXEC_REQ (op 70) and
// KNOWN_CMD_EXEC_REQ_ARGS (op 79) name a label of $HMCONF/hxknowncmds,
// which maps it to a program and the lowest role allowed to run it.
// Programs are always started from an argument vector, never through a
// shell; the command runner returns the exit status and the output.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/daemon/cfgd.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/platform_vars.h"
#include "utils/core/hm_argv.h"

#define XLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

std::vector<known_command> known_commands;

// Child side of fork_cmd: never returns.
[[noreturn]] void exec_child(const char *path, char *const argv[], char *const envp[],
                             const char *out_file, int wait, const std::string &run_dir)
{
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // Dispositions the daemon ignores would survive exec.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    close(0);
    close(1);
    close(2);
    if (open("/dev/null", O_RDWR) != 0)
        _exit(1);
    int out = out_file ? open(out_file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644)
                       : open("/dev/null", O_RDWR);
    if (out < 0)
        _exit(1);
    if (dup2(out, 1) != 1 || dup2(out, 2) != 2) {
        dprintf(out, "failed to dup fd %d to fd %d: %s\n", out, 1, strerror(errno));
        _exit(1);
    }
    if (out > 2)
        close(out);
    if (!wait) {
        if (chdir(run_dir.c_str()) != 0)
            _exit(1);
        setsid();
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGTTOU, SIGUSR1, SIGUSR2})
            signal(sig, SIG_IGN);
    }
    if (cfgd.limit_changed && setrlimit(RLIMIT_NOFILE, &cfgd.original_resource_limit) != 0)
        _exit(1);
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max && fd < 65536; fd++)
        close(static_cast<int>(fd));
    execve(path, argv, envp);
    if (out_file)
        syslog(LOG_ERR, "Failed to start %s, %s\n", path, strerror(errno));
    _exit(2);
}

// Argument or environment table at the offset in word table_word with
// the count in count_word: false when any part lies outside the message.
bool read_table(const cl_req *r, uint32_t table_word, uint32_t count_word,
                std::vector<std::string> *out)
{
    uint32_t table = 0, count = 0;
    if (!cl_req_u32(r, table_word, &table) || !cl_req_u32(r, count_word, &count))
        return false;
    if (count == 0)
        return true;
    if (count > CFGD_TABLE_MAX || !cl_req_fits(r, table, uint64_t(count) * 8))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t off = 0;
        const char *text;
        uint32_t n;
        if (!cl_req_u32(r, table + 8 * i, &off) || !cl_req_cstr(r, off, &text, &n))
            return false;
        out->emplace_back(text, n);
    }
    return true;
}

void ack(cl_session *s, uint32_t op, int error)
{
    if (cl_cproto_generic_ack(s, op, error) != 0)
        cfgd_reply_failed(s, "cl_session_send");
}

std::string expand(const std::string &text, size_t cap)
{
    std::vector<char> buf(cap);
    if (expand_platform_vars(text.c_str(), buf.data(), cap) != 0)
        return std::string();
    return buf.data();
}

} // namespace

int fork_cmd(const char *path, char *const argv[], char *const envp[], const char *out_file,
             int wait, int *status, pid_t *pid)
{
    *status = 127;
    if (pid)
        *pid = -1;
    struct stat st;
    if (stat(path, &st) != 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to run the command %s: %s\n", path,
             strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to run the command %s: cannot execute\n", path);
        return -1;
    }
    char run_dir[820];
    if (get_run_dir(run_dir) != 0 || run_dir[0] == '\0') {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Unable to get the working directory from the platform environment map\n");
        return -1;
    }
    if (access(run_dir, F_OK) != 0) {
        mode_t old = umask(022);
        mkdir(run_dir, 0777);
        umask(old);
    }
    fflush(stdout);
    fflush(stderr);
    std::string dir = run_dir;
    pid_t child = fork();
    if (child < 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to fork, %s\n", strerror(errno));
        return -1;
    }
    if (child == 0)
        exec_child(path, argv, envp, out_file, wait, dir);
    if (!wait) {
        *status = 0;
        if (pid)
            *pid = child;
        return 0;
    }
    int ws = 0;
    for (;;) {
        if (waitpid(child, &ws, 0) >= 0)
            break;
        if (errno == EINTR)
            continue;
        *status = 0; // no child to wait for
        return 0;
    }
    if (WIFEXITED(ws)) {
        XLOG(CL_LOG_ACTION, 0, "Child Process terminated due to an exit(%d).\n", WEXITSTATUS(ws));
        *status = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        XLOG(CL_LOG_ACTION, 0, "Child Process terminated due to a signal(%d).\n", WTERMSIG(ws));
        *status = 127;
    } else {
        XLOG(CL_LOG_ACTION, 0, "Child Process terminated due to an unknown failure. Status %d",
             ws);
        *status = 127;
    }
    return 0;
}

void run_cmd(cl_session *s, const char *path, char *const argv[], char *const envp[])
{
    char out_name[] = "/tmp/hxcfgd_exec.XXXXXX";
    int out_fd = mkostemp(out_name, O_CLOEXEC);
    int status = 127;
    std::vector<uint8_t> output;
    if (out_fd < 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to open temp file, %s\n", strerror(errno));
    } else {
        fork_cmd(path, argv, envp, out_name, 1, &status, nullptr);
        struct stat st;
        if (fstat(out_fd, &st) != 0) {
            XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to stat %s, %s\n", out_name, strerror(errno));
            status = 127;
        } else if (st.st_size > 0) {
            output.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < output.size()) {
                ssize_t n = pread(out_fd, output.data() + got, output.size() - got, (off_t)got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got < output.size()) {
                XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to read back from temp file\n");
                status = 127;
                output.resize(got);
            }
        }
        close(out_fd);
        unlink(out_name);
    }
    std::vector<uint8_t> r(CFGD_EXEC_REPLY_FIXED + output.size(), 0);
    hm_put_be32(r.data(), 33);
    hm_put_be32(r.data() + 4, REXEC_ACK);
    hm_put_be32(r.data() + 24, 5);
    hm_put_be32(r.data() + 28, 33);
    hm_put_be32(r.data() + 32, static_cast<uint32_t>(status));
    hm_put_be32(r.data() + 36, CFGD_EXEC_REPLY_FIXED);
    hm_put_be32(r.data() + 40, static_cast<uint32_t>(output.size()));
    if (!output.empty())
        memcpy(r.data() + CFGD_EXEC_REPLY_FIXED, output.data(), output.size());
    if (cl_session_send(s, r.data(), static_cast<uint32_t>(r.size())) != 0)
        cfgd_reply_failed(s, "cl_msg_tcp_send");
}

void start_detached(cl_session *s, const char *path, char *const argv[], char *const envp[])
{
    int status = 127;
    pid_t pid = -1;
    if (fork_cmd(path, argv, envp, nullptr, 0, &status, &pid) != 0)
        status = 127;
    std::vector<uint8_t> r(CFGD_EXEC_REPLY_FIXED, 0);
    hm_put_be32(r.data(), 33);
    hm_put_be32(r.data() + 4, REXEC_ACK);
    hm_put_be32(r.data() + 24, 5);
    hm_put_be32(r.data() + 28, 33);
    hm_put_be32(r.data() + 32, static_cast<uint32_t>(status));
    if (pid > 0)
        cfgd_watch_hxcored(pid);
    if (cl_session_send(s, r.data(), static_cast<uint32_t>(r.size())) != 0) {
        cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    if (pid > 0 && cfgd.cflag) {
        // The one connection of this process is done; wait for the start.
        cl_session_drop_session(s);
        while (hxcored_pid != 0)
            check_for_hxcored_exit();
    }
}

int cfgd_exec_req_read(const void *msg, uint32_t len, cfgd_exec_req *out)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t version = 0, path_off = 0, n = 0;
    const char *text;
    *out = cfgd_exec_req();
    if (!cl_req_u32(&r, 0, &version) || !cl_req_u32(&r, 32, &out->type) ||
        !cl_req_u32(&r, 36, &path_off)) {
        out->why = "shorter than its fixed part";
        return EINVAL;
    }
    if (!cl_req_cstr(&r, path_off, &text, &n)) {
        out->why = "program path outside the message";
        return EINVAL;
    }
    if (!read_table(&r, 44, 48, &out->args) || !read_table(&r, 52, 56, &out->env)) {
        out->why = "argument or environment table outside the message or too long";
        return EINVAL;
    }
    out->path.assign(text, n);
    if (version >= 9) {
        uint32_t audit_off = 0;
        if (!cl_req_u32(&r, 68, &audit_off)) {
            out->why = "shorter than its fixed part";
            return EINVAL;
        }
        if (audit_off != 0) {
            if (!cl_req_cstr(&r, audit_off, &text, &n)) {
                out->why = "audit text outside the message";
                return EINVAL;
            }
            out->audit.assign(text, n);
        }
    }
    return 0;
}

int cfgd_known_cmd_req_read(const void *msg, uint32_t len, cfgd_known_cmd_req *out)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t label_off = 0, label_len = 0;
    const uint8_t *label;
    *out = cfgd_known_cmd_req();
    if (!cl_req_u32(&r, 4, &out->op) || !cl_req_u32(&r, 32, &label_off) ||
        !cl_req_u32(&r, 36, &label_len)) {
        out->why = "shorter than its fixed part";
        return EINVAL;
    }
    if (label_len > CFGD_KNOWN_LABEL_MAX) {
        out->why = "command label too long";
        return EINVAL;
    }
    if (!cl_req_bytes(&r, label_off, label_len, &label)) {
        out->why = "command label outside the message";
        return EINVAL;
    }
    if (out->op == KNOWN_CMD_EXEC_REQ_ARGS &&
        (!read_table(&r, 40, 44, &out->args) || !read_table(&r, 48, 52, &out->env))) {
        out->why = "argument or environment table outside the message or too long";
        return EINVAL;
    }
    out->label.assign(reinterpret_cast<const char *>(label),
                      strnlen(reinterpret_cast<const char *>(label), label_len));
    return 0;
}

void cmd_exec(cl_session *s, void *msg, uint32_t len)
{
    cfgd_exec_req req;
    if (cfgd_exec_req_read(msg, len, &req) != 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed command request from %s: %s.\n", s->hostname,
             req.why);
        ack(s, REXEC_REQ, EINVAL);
        return;
    }
    if (!req.audit.empty())
        XLOG(CL_LOG_ACTION, 0, "%s", req.audit.c_str());
    uint32_t type = req.type;
    std::vector<std::string> &args = req.args, &env = req.env;
    // The cluster daemon started remotely: its output goes nowhere (it has
    // a log of its own).
    if (!args.empty() && (args[0] == "/usr/lbin/hxcored" || args[0] == "$HMLBIN/hxcored"))
        security_log_enabled(cfgd.use_identd_security);
    std::string path = expand(req.path, 820);
    bool args_ok = true;
    if (!args.empty()) {
        std::string first = expand(args[0], 820);
        args_ok = !first.empty() || args[0].empty();
        args[0] = first;
    }
    if (path.empty() || !args_ok) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Unable to run the command %s: Error while expanding platform environment "
             "variables. %s\n",
             req.path.c_str(), strerror(errno));
        ack(s, REXEC_REQ, EINVAL);
        return;
    }
    if (type != CFGD_EXEC_WAIT && type != CFGD_EXEC_DETACHED) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid command exec type: %d\n", (int)type);
        ack(s, REXEC_REQ, EINVAL);
        return;
    }
    if (type == CFGD_EXEC_DETACHED && cfgd_hxcored_running()) {
        // One started process is watched at a time.
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "The Hexmoor daemon, hxcored[%d], is still running.\n", (int)hxcored_pid);
        ack(s, REXEC_REQ, EBUSY);
        return;
    }
    if (type == CFGD_EXEC_DETACHED)
        cfgd_wait_for_service_daemon();
    XLOG(CL_LOG_ACTION, 2, "Executing \"%s\" for node %s\n", path.c_str(), s->hostname);
    std::vector<char *> argv = hm_argv(args), envp = hm_argv(env);
    if (type == CFGD_EXEC_WAIT) {
        run_cmd(s, path.c_str(), argv.data(), envp.data());
        return;
    }
    start_detached(s, path.c_str(), argv.data(), envp.data());
}

const known_command *lookup_known_command(const char *label)
{
    for (const known_command &k : known_commands)
        if (k.label == label)
            return &k;
    return nullptr;
}

void delete_all_known_commands(void) { known_commands.clear(); }

// One line of the file: 0 with *k, or -1 after logging why it is refused.
static int parse_known_command_line(const char *line, const char *file, known_command *k)
{
    // Words are separated by spaces only; a tab belongs to a word.
    std::vector<std::string> words;
    std::string cur;
    for (const char *p = line; *p && *p != '\n'; p++) {
        if (*p == ' ') {
            if (!cur.empty())
                words.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        words.push_back(cur);
    if (words.size() < 1) {
        XLOG(CL_LOG_INTERNAL_ERROR, 0, "Error parsing known command label in file %s\n", file);
        return -1;
    }
    if (words.size() < 2) {
        XLOG(CL_LOG_INTERNAL_ERROR, 0, "Error parsing known command string in file %s\n", file);
        return -1;
    }
    if (words.size() < 3) {
        XLOG(CL_LOG_INTERNAL_ERROR, 0, "Error parsing known command role name in file %s\n",
             file);
        return -1;
    }
    k->label = words[0].substr(0, CFGD_KNOWN_LABEL_MAX - 1);
    k->command = expand(words[1], CFGD_PATH_MAX);
    if (k->command.empty()) {
        XLOG(CL_LOG_INTERNAL_ERROR, 0, "Error parsing known command string in file %s\n", file);
        return -1;
    }
    if (strcasecmp(words[2].c_str(), "root") == 0) {
        k->level = HM_PRIVILEGE_ROOT;
    } else if (strcasecmp(words[2].c_str(), "monitor") == 0) {
        k->level = HM_PRIVILEGE_MONITOR;
    } else {
        XLOG(CL_LOG_INTERNAL_ERROR, 0,
             "Error: Unexpected known command role name specification \"%s\".\n",
             words[2].c_str());
        return -1;
    }
    XLOG(CL_LOG_EVENT, 3, "Adding new known cmd (label = \"%s\", cmd = \"%s\", role = \"%s\")\n",
         k->label.c_str(), k->command.c_str(), words[2].c_str());
    return 0;
}

int load_known_commands_text(const std::string &text, const char *file)
{
    delete_all_known_commands();
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            if (at == text.size())
                break; // nothing after the last newline
            nl = text.size();
        }
        // Lines are read in pieces of at most 819 characters.
        std::string line = text.substr(at, std::min(nl - at, size_t(819)));
        at = nl + 1;
        if (!line.empty() && line[0] == '#')
            continue;
        known_command k;
        if (parse_known_command_line(line.c_str(), file, &k) != 0) {
            delete_all_known_commands();
            return -1;
        }
        if (lookup_known_command(k.label.c_str()) != nullptr) {
            XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Error: Duplicate Known Command Label %s in %s\n",
                 k.label.c_str(), file);
            delete_all_known_commands();
            return -1;
        }
        known_commands.push_back(k);
    }
    return 0;
}

void load_known_commands(void)
{
    delete_all_known_commands();
    std::string file;
    for (int tries = 0; tries < 3 && file.empty(); tries++) {
        file = expand("$HMCONF/hxknowncmds", CFGD_PATH_MAX);
        if (file.empty()) {
            XLOG(CL_LOG_EVENT, 1, "expand_platform_vars error. retrying\n");
            destroy_platform_vars();
            if (tries < 2)
                sleep(1);
        }
    }
    if (file.empty()) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Error expanding platform vars for file (hxknowncmds). Filename is empty\n");
        return;
    }
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Error opening known commands file: %s (%s)\n",
             file.c_str(), strerror(errno));
        return;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < CFGD_KNOWN_FILE_MAX)
        text.append(buf, n);
    fclose(f);
    load_known_commands_text(text, file.c_str());
}

void known_cmd_exec(cl_session *s, void *msg, uint32_t len)
{
    cfgd_known_cmd_req req;
    if (cfgd_known_cmd_req_read(msg, len, &req) != 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed known command request from %s: %s.\n",
             s->hostname, req.why);
        ack(s, KNOWN_CMD_EXEC_REQ, EINVAL);
        return;
    }
    uint32_t op = req.op;
    const std::string &label = req.label;
    const std::vector<std::string> &extra_args = req.args;
    const known_command *k = lookup_known_command(label.c_str());
    if (k == nullptr) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Error: %s is not a known authenticated command on this node.\n", label.c_str());
        ack(s, KNOWN_CMD_EXEC_REQ, EINVAL);
        return;
    }
    if (s->privilege < k->level) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Error: User %s does not have permission to execute known command %s on this "
             "node.\n",
             s->username, label.c_str());
        hm_sec_log_refusal(HM_SEC_CHECK_PRIVILEGE, s->username, s->hostname, s->remote_addr_str, s->privilege,
                           k->level, nullptr);
        ack(s, KNOWN_CMD_EXEC_REQ, EACCES);
        return;
    }
    XLOG(CL_LOG_ACTION, 2, "Executing \"%s\" for node %s\n", k->command.c_str(), s->hostname);
    std::vector<std::string> args{k->command};
    // Op 79: the words of the third argument, each an argument of its own.
    if (op == KNOWN_CMD_EXEC_REQ_ARGS && extra_args.size() >= 3) {
        std::string word;
        for (char c : extra_args[2] + " ") {
            if (c == ' ' || c == '\t' || c == '\n') {
                if (!word.empty())
                    args.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
    }
    std::vector<std::string> no_env;
    std::vector<char *> argv = hm_argv(args), envp = hm_argv(no_env);
    std::string path = k->command;
    run_cmd(s, path.c_str(), argv.data(), envp.data());
}
