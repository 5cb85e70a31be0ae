// Remote command execution through the configuration daemons (see
// cf_rexec.h).
#include "config/model/cf_rexec.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cdb/cdb_node_file.h"
#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define CNF CL_MOD_CNF

namespace {

const int kConfigTarget = 1; // the configuration daemon

std::vector<const char *> strings_of(char *const v[])
{
    std::vector<const char *> out;
    for (size_t i = 0; v != nullptr && v[i] != nullptr; i++)
        out.push_back(v[i]);
    return out;
}

uint32_t room(const char *s) { return static_cast<uint32_t>(cf_pad4(strlen(s) + 1)); }

// Writes the two tables of {offset, length} at *at and the strings behind
// them, each padded to 4; *at ends behind the last string.
void put_tables(uint8_t *m, uint32_t *at, const std::vector<const char *> &args,
                const std::vector<const char *> &env, uint32_t args_word, uint32_t env_word)
{
    uint32_t args_table = *at, env_table = args_table + 8 * uint32_t(args.size());
    uint32_t text = env_table + 8 * uint32_t(env.size());
    hm_put_be32(m + args_word, args_table);
    hm_put_be32(m + args_word + 4, uint32_t(args.size()));
    hm_put_be32(m + env_word, env_table);
    hm_put_be32(m + env_word + 4, uint32_t(env.size()));
    auto put = [&](uint32_t table, const std::vector<const char *> &v) {
        for (size_t i = 0; i < v.size(); i++) {
            uint32_t n = uint32_t(strlen(v[i]) + 1);
            hm_put_be32(m + table + 8 * i, text);
            hm_put_be32(m + table + 8 * i + 4, n);
            memcpy(m + text, v[i], n);
            text += room(v[i]);
        }
    };
    put(args_table, args);
    put(env_table, env);
    *at = text;
}

uint32_t tables_room(const std::vector<const char *> &args, const std::vector<const char *> &env)
{
    uint32_t n = 8 * uint32_t(args.size() + env.size());
    for (const char *s : args)
        n += room(s);
    for (const char *s : env)
        n += room(s);
    return n;
}

// Chosen node names of the record, in the record's order.
std::vector<const char *> chosen_nodes(cl *c, const char *const *names, int count)
{
    std::vector<const char *> out;
    if (names == nullptr)
        count = 0;
    for (cf_node *n = cf_next_named_node(c, nullptr, names, count < 0 ? 0 : count); n != nullptr;
         n = cf_next_named_node(c, n, names, count < 0 ? 0 : count))
        out.push_back(n->node.node_name);
    return out;
}

struct Call {
    cl *c = nullptr;
    cmd_output *out = nullptr;
    int slots = 0;
    std::vector<uint8_t> *request = nullptr; // kept for a resend; none for known commands
    int error = 0;                           // the first node's failure
    std::vector<std::string> resent;         // nodes asked again in their version
    void fail(int e)
    {
        if (error == 0)
            error = e != 0 ? e : EIO;
    }
};

cmd_output *new_slots(int n)
{
    return static_cast<cmd_output *>(hm_alloc(sizeof(cmd_output) * size_t(n > 0 ? n : 1)));
}

// The handle of the chosen nodes, with this host's full name resolved
// when the requests go to another node (they then carry it); NULL on failure.
// Every chosen node must have answered the handle's probe: a node known
// only from its peers fails the call before anything is sent, so that no
// node runs a command that another node will never run.
cl_com_handle *handle_for(cl *c, const char *const *names, int count, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_cluster_handle2(c, names, count, CF_HANDLE_RECORD_NAME, log);
    if (clh == nullptr)
        return nullptr;
    for (const char *name : chosen_nodes(c, names, count)) {
        cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, log);
        bool answered = nh != nullptr && cl_com_is_node_in_cluster(clh, name) &&
                        cl_com_target_available(nh, kConfigTarget) == 1;
        if (nh != nullptr)
            cl_com_close_node(nh);
        if (answered)
            continue;
        cf_report_node_unreachable(name, EHOSTUNREACH, log);
        cl_com_close_cluster(clh);
        errno = EHOSTUNREACH;
        return nullptr;
    }
    if (cl_com_has_remote_node(clh))
        cf_fullhostname_init(log);
    return clh;
}

// Sends request to the nodes of clh (which it closes) and gathers the
// results: 0 or -1.
int run(cl_com_handle *clh, cl *c, const char *const *names, int count, std::vector<uint8_t> *request,
        bool keep_copy, cmd_output **out, int *out_count, int wait_flags, int timeout_s, cl_clogh *log)
{
    int slots = count > 0 && names != nullptr ? count : int(chosen_nodes(c, nullptr, 0).size());
    Call call;
    call.c = c;
    call.slots = slots;
    call.out = new_slots(slots);
    call.request = keep_copy ? request : nullptr;
    int rc = cf_private_multicast(clh, kConfigTarget, request->data(), uint32_t(request->size()),
                                  &call, rexec_cmd_reply_func, wait_flags, timeout_s, log);
    int saved = errno;
    cl_com_close_cluster(clh);
    if (rc != 0) {
        cf_free_cmd_output(&call.out, slots);
        *out = nullptr;
        *out_count = 0;
        errno = call.error != 0 ? call.error : saved != 0 ? saved : EIO;
        return -1;
    }
    *out = call.out;
    *out_count = slots;
    return 0;
}

} // namespace

uint8_t *cf_build_rexec_req(const char *cmd, char *const argv[], char *const envp[],
                            uint32_t mode_word, const char *log_text, uint32_t *len)
{
    std::vector<const char *> args = strings_of(argv), env = strings_of(envp);
    uint32_t size = CF_REXEC_REQ_FIXED + uint32_t(cf_local_hdr_length) + room(cmd) +
                    tables_room(args, env) + (log_text != nullptr ? room(log_text) : 4);
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    memset(m, 0, size);
    uint32_t at = CF_REXEC_REQ_FIXED;
    cf_build_msg_hdr(m, REXEC_REQ, &at);
    hm_put_be32(m + 32, mode_word);
    hm_put_be32(m + 36, at);
    hm_put_be32(m + 40, uint32_t(strlen(cmd) + 1));
    memcpy(m + at, cmd, strlen(cmd) + 1);
    at += room(cmd);
    put_tables(m, &at, args, env, 44, 52);
    if (log_text != nullptr) {
        hm_put_be32(m + 68, at);
        hm_put_be32(m + 72, uint32_t(strlen(log_text) + 1));
        memcpy(m + at, log_text, strlen(log_text) + 1);
    }
    *len = size;
    return m;
}

uint8_t *cf_build_known_cmd_req(const char *label, char *const argv[], char *const envp[],
                                uint32_t *len)
{
    bool with_args = strcasecmp(label, "hxstatsview") == 0 || strcasecmp(label, "hxdrillshow") == 0;
    std::vector<const char *> args, env;
    if (with_args) {
        args = strings_of(argv);
        env = strings_of(envp);
    }
    uint32_t fixed = with_args ? 56 : 40;
    uint32_t size = fixed + uint32_t(cf_local_hdr_length) + room(label) + tables_room(args, env);
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    memset(m, 0, size);
    uint32_t at = fixed;
    cf_build_msg_hdr(m, with_args ? KNOWN_CMD_EXEC_REQ_ARGS : KNOWN_CMD_EXEC_REQ, &at);
    hm_put_be32(m + 32, at);
    hm_put_be32(m + 36, uint32_t(strlen(label) + 1));
    memcpy(m + at, label, strlen(label) + 1);
    at += room(label);
    if (with_args)
        put_tables(m, &at, args, env, 40, 48);
    *len = size;
    return m;
}

int rexec_cmd_reply_func(void *ctx, cl_com_handle *nh, int error, void *msg, uint32_t len,
                         cl_clogh *log)
{
    auto *call = static_cast<Call *>(ctx);
    const char *name = cl_com_see_node_name(nh);
    if (name == nullptr)
        name = "";
    if (error != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to execute remote command on %s due to error: %s\n",
                name, strerror(error));
        call->fail(error);
        return -1;
    }
    const char *one[] = {name};
    cf_node *node = cf_next_named_node(call->c, nullptr, one, 1);
    if (node == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Node %s answered but is not in cluster %s\n", name,
                call->c->cluster.cluster_name);
        call->fail(EPROTO);
        return -1;
    }
    int id = int(ntohl(node->node.node_id));
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node id of rexec_cmd_reply func is %d\n", id);
    cmd_output *slot = nullptr;
    for (int i = 0; i < call->slots && slot == nullptr; i++) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node id of output[%d] is %d\n", i, call->out[i].node_id);
        if (call->out[i].node_id == id || call->out[i].node_id == 0)
            slot = &call->out[i];
    }
    if (slot == nullptr) {
        call->fail(ENOSPC);
        return -1;
    }
    slot->node_id = id;
    if (len >= CF_VERSION_ACK_LEN && hm_get_be32(static_cast<uint8_t *>(msg) + 4) == VERSION_ACK &&
        hm_get_be32(static_cast<uint8_t *>(msg)) >= 5) {
        // One resend per node: a daemon that asks again would otherwise
        // keep the call going for ever.
        bool again = false;
        for (const std::string &r : call->resent)
            again = again || r == name;
        if (call->request == nullptr || again) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unmatching version of configuration daemon on node %s\n",
                    name);
            call->fail(EPROTO);
            return -1;
        }
        call->resent.push_back(name);
        // The daemon speaks an older version: say the request again in it.
        uint8_t *req = call->request->data();
        memcpy(req, msg, 4);
        int fd = -1;
        if (cl_com_reopen_target(nh, kConfigTarget, &fd, nullptr, log) != 0) {
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to restablish connection to %s: %s\n", name,
                    strerror(e));
            call->fail(e);
            return -1;
        }
        int sent = cl_msg_tcp_send(fd, req, call->request->size(), log);
        int e = errno;
        cl_com_close_target(nh, kConfigTarget, fd, sent == 0 ? CL_COM_RELEASE_KEEP : CL_COM_RELEASE_CLOSE,
                            log);
        if (sent != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to send message to configuration daemon on %s: %s\n",
                    name, strerror(e));
            call->fail(e);
            return -1;
        }
        return CF_MULTICAST_MORE;
    }
    if (cf_check_ack_msg(msg, len, REXEC_ACK, name, log) != 0) {
        call->fail(errno);
        return -1;
    }
    const auto *b = static_cast<const uint8_t *>(msg);
    if (len < CF_REXEC_ACK_FIXED) {
        call->fail(EPROTO);
        return -1;
    }
    uint32_t off = hm_get_be32(b + 36), n = hm_get_be32(b + 40);
    if (n != 0 && (off < CF_REXEC_ACK_FIXED || off > len || n > len - off)) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "The command output from %s lies outside its reply\n", name);
        call->fail(EPROTO);
        return -1;
    }
    slot->status = int(hm_get_be32(b + 32));
    hm_free(slot->output);
    slot->output = nullptr;
    slot->output_length = int(n);
    if (n == 0) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "output_length = %d, output_index = %d for node: %s\n", 0,
                int(slot - call->out), name);
        return 0;
    }
    slot->output = static_cast<char *>(hm_alloc(n + 1));
    memcpy(slot->output, b + off, n);
    slot->output[n] = '\0';
    return 0;
}

namespace {

// The checks both calls begin with: false (EINVAL) for a missing argument;
// the results are empty from here on.
bool results_wanted(cl *c, cmd_output **out, int *out_count, bool args_ok)
{
    if (out != nullptr && out_count != nullptr) {
        *out = nullptr;
        *out_count = 0;
    }
    if (out == nullptr || out_count == nullptr || c == nullptr || !args_ok) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The handle of the chosen nodes, then the request that build makes (it
// fills *len) sent to them.
template <typename Build>
int send_built(cl *c, const char *const *names, int count, Build build, bool keep_copy, cmd_output **out,
               int *out_count, int wait_flags, int timeout_s, cl_clogh *log)
{
    cl_com_handle *clh = handle_for(c, names, count, log);
    if (clh == nullptr)
        return -1;
    uint32_t len = 0;
    uint8_t *m = build(&len);
    std::vector<uint8_t> request(m, m + len);
    hm_free(m);
    return run(clh, c, names, count, &request, keep_copy, out, out_count, wait_flags, timeout_s, log);
}

} // namespace

int cf_rexec_cmd(cl *c, const char *const *names, int count, const char *cmd, char *const argv[],
                 char *const envp[], int mode, cmd_output **out, int *out_count, int wait_flags,
                 const char *log_text, int timeout_s, cl_clogh *log)
{
    if (!results_wanted(c, out, out_count, (mode == CF_REXEC_WAIT || mode == CF_REXEC_DETACHED) && cmd != nullptr))
        return -1;
    uint32_t word = mode == CF_REXEC_WAIT ? 1 : 2;
    return send_built(
        c, names, count, [&](uint32_t *len) { return cf_build_rexec_req(cmd, argv, envp, word, log_text, len); },
        true, out, out_count, wait_flags, timeout_s, log);
}

int cf_rexec_known_cmd(cl *c, const char *const *names, int count, const char *label,
                       char *const argv[], char *const envp[], cmd_output **out, int *out_count,
                       int timeout_s, cl_clogh *log)
{
    if (!results_wanted(c, out, out_count, label != nullptr))
        return -1;
    int rc = send_built(
        c, names, count, [&](uint32_t *len) { return cf_build_known_cmd_req(label, argv, envp, len); }, false,
        out, out_count, 0, timeout_s, log);
    if (rc != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to execute command remotely\n");
        errno = e;
    }
    return rc;
}

int cf_rexec_node_cmd(const char *node, char *const argv[], int *status, std::string *output,
                      cl_clogh *log)
{
    if (node == nullptr || argv == nullptr || argv[0] == nullptr || status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A record of that one node, under a name no cluster uses.
    auto *c = static_cast<cl *>(hm_alloc(sizeof(cl)));
    snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "%s", "cluster name");
    auto *n = static_cast<cf_node *>(cl_list_add(&c->nodes, sizeof(cf_node)));
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node);
    cmd_output *out = nullptr;
    int count = 0;
    int rc = cf_rexec_cmd(c, nullptr, 0, argv[0], argv, nullptr, CF_REXEC_WAIT, &out, &count, 0x1,
                          nullptr, 0, log);
    int err = errno;
    cf_destroy_cluster(&c);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    *status = count > 0 ? out[0].status : 127;
    if (output != nullptr)
        output->assign(count > 0 && out[0].output != nullptr ? out[0].output : "");
    cf_free_cmd_output(&out, count);
    return 0;
}

void cf_free_cmd_output(cmd_output **out, int count)
{
    if (out == nullptr || *out == nullptr)
        return;
    for (int i = 0; i < count; i++)
        hm_free((*out)[i].output);
    hm_free(*out);
    *out = nullptr;
}

int cdb_node_file_remote_remove(const char *node, const char *path, cl_clogh *log)
{
    if (node == nullptr || path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::string rm = "/bin/rm", force = "-f", end = "--", victim = path;
    char *argv[] = {rm.data(), force.data(), end.data(), victim.data(), nullptr};
    int status = 127;
    if (cf_rexec_node_cmd(node, argv, &status, nullptr, log) != 0)
        return -1;
    if (status != 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}
