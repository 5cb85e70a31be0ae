// The link to the logging daemon hxjournald: its start and shutdown links,
// its registration, and the forwarding of syslog lines to it as loopback
// datagrams.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/model/cf_globals.h"
#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "lcomm/cl_local_srv.h"
#include "servsen/cld_ss_events.h"
#include "statdb/statdb.h"
#include "utils/core/passthru.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

namespace {

cl_chain *pending_start_chain;
cl_chain_link *pending_start_link;
cl_chain *pending_stop_chain;
cl_chain_link *pending_stop_link;
uint32_t token;
bool token_made;

// The UDP socket to the logging daemon, IPv4 or else IPv6: true when open.
bool open_socket()
{
    if (hxjournald_state.sock >= 0)
        return true;
    hxjournald_state.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    hxjournald_state.family = AF_INET;
    if (hxjournald_state.sock < 0) {
        hxjournald_state.sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        hxjournald_state.family = AF_INET6;
    }
    return hxjournald_state.sock >= 0;
}

// The logging daemon's service entry is published by hxprocd: a
// pass-through container whose global part holds, among its words, the
// service status at byte 28 and the restart count at byte 36.
constexpr uint32_t kEntryStatusAt = 28;
constexpr uint32_t kEntryRestartsAt = 36;

void service_entry_changed(st_request *req)
{
    // Entries of this type on other nodes, or of another name, are not ours.
    bool ours = req->name != nullptr && strcmp(req->name, "hxjournald") == 0 &&
                (req->node_id == 0 || req->node_id == bc_local_node_id);
    const uint8_t *g = nullptr;
    if (ours && req->value != nullptr && pt_check_received(req->value, req->value_size) == 0 &&
        pt_get_global_size(req->value) >= kEntryRestartsAt + 4)
        g = static_cast<const uint8_t *>(pt_get_global(req->value));
    if (g != nullptr)
        hxjournald_service_status((int)hm_get_be32(g + kEntryStatusAt), (int)hm_get_be32(g + kEntryRestartsAt));
    else if (ours && req->value != nullptr)
        UTL(CL_LOG_EXTERNAL_ERROR, 1, "Logging daemon status entry of %u bytes ignored\n", req->value_size);
    st_done(req);
}

// A registration on local service 14: answered, and the connection closed
// after a refusal.
void registration(cl_local_msg *msg)
{
    unsigned char reply[HXJOURNALD_REG_LEN];
    int answer = hxjournald_register(msg->data, msg->data_length, reply);
    bool close = answer != HXJOURNALD_REPLY_ACCEPTED;
    if (answer != 0) {
        int rc = cld_hooks.local_srv_reply != nullptr ? cld_hooks.local_srv_reply(msg, reply, sizeof reply) : ENOSYS;
        if (rc != 0 && answer == HXJOURNALD_REPLY_ACCEPTED) {
            hxjournald_suspend();
            UTL(CL_LOG_EXTERNAL_ERROR, 0,
                "External logging suspended. Unable to send reply message to Hexmoor logging daemon (%s).\n",
                cl_strerror(rc));
            close = true;
        }
    }
    if (cld_hooks.local_srv_drop != nullptr)
        cld_hooks.local_srv_drop(msg, close ? 1 : 0);
}

void hxjournald_event_handler(cl_event *e)
{
    switch (cl_get_event_type(e)) {
    case CL_LOCAL_MSG_EVENT: {
        auto *msg = static_cast<cl_local_msg *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        if (msg != nullptr)
            registration(msg);
        break;
    }
    case CL_STATUS_EVENT: {
        auto *req = static_cast<st_request *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        if (req != nullptr)
            service_entry_changed(req);
        break;
    }
    case CL_SERVICE_EVENT: {
        const auto *answer = static_cast<const ss_service_event *>(cl_get_event(e));
        int r = answer != nullptr ? answer->result : -1;
        if (pending_start_chain != nullptr) {
            UTL(CL_LOG_ACTION, 4, "hxjournald startup result: %d\n", r);
            cld_complete_link(pending_start_chain, pending_start_link);
        } else if (pending_stop_chain != nullptr) {
            UTL(CL_LOG_ACTION, 4, "hxjournald shutdown result: %d\n", r);
            cld_complete_link(pending_stop_chain, pending_stop_link);
        }
        break;
    }
    default:
        CL_CABORT(CL_MOD_UTL, "Unexpected event type\n");
    }
    cl_delete_event(e);
}

cl_event_queue *hxjournald_queue;

} // namespace

void hxjournald_service_status(int status, int restart_count)
{
    switch (status) {
    case 1: // halted
        hxjournald_suspend();
        UTL(CL_LOG_ACTION, 1, "External logging deactivated.\n");
        break;
    case 0:
        UTL(CL_LOG_ACTION, 2, "Logging daemon status is UNKNOWN\n");
        break;
    case 2: // running: a restart since the registration suspends forwarding
        if (hxjournald_state.port != 0 && hxjournald_state.incarnation < restart_count) {
            hxjournald_suspend();
            UTL(CL_LOG_ACTION, 1, "External logging suspended during restart of %s.\n", "hxjournald");
        }
        break;
    default:
        UTL(CL_LOG_ACTION, 0, "Unknown value for logging daemon status (%d)\n", status);
    }
}

uint32_t hxjournald_token(void)
{
    if (!token_made) {
        uint32_t t = 0;
        while (t == 0) {
            if (getrandom(&t, sizeof t, 0) != (ssize_t)sizeof t)
                t = (uint32_t)getpid() ^ 0x5a5aa5a5u; // no entropy source: still not the bare pid
        }
        token = t;
        token_made = true;
    }
    return token;
}

void hxjournald_suspend(void)
{
    cl_set_syslog_func(nullptr);
    hxjournald_state.port = 0;
    // With no logging daemon to take them, log-file lines are written here
    // again until it registers; sent to port 0 they would be lost.
    cl_set_local_log_flag(1);
}

int hxjournald_register(const void *req, size_t len, unsigned char reply[HXJOURNALD_REG_LEN])
{
    if (req == nullptr || len < HXJOURNALD_REG_LEN) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Short registration (%d bytes) from Hexmoor logging daemon; refused.\n",
            (int)len);
        return 0;
    }
    const unsigned char *r = static_cast<const unsigned char *>(req);
    uint32_t type = hm_get_be32(r), version = hm_get_be32(r + 4), min_version = hm_get_be32(r + 8);
    uint32_t tok = hm_get_be32(r + 24);
    memset(reply, 0, HXJOURNALD_REG_LEN);
    hm_put_be32(reply + 4, 1);
    hm_put_be32(reply + 8, 1);
    int answer;
    if (!(version == 1 || min_version < 2)) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Incorrect message version (%d) from Hexmoor logging daemon.\n", (int)version);
        answer = HXJOURNALD_REPLY_BAD_VERSION;
        hm_put_be32(reply + 24, 22);
    } else if (tok != hxjournald_token()) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Invalid security token from Hexmoor logging daemon.\n");
        answer = HXJOURNALD_REPLY_BAD_TOKEN;
        hm_put_be32(reply + 24, 1);
    } else if (type != 1) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unknown message type (%d) from Hexmoor loggging daemon.\n", (int)type);
        answer = HXJOURNALD_REPLY_BAD_TYPE;
        hm_put_be32(reply + 20, 38);
    } else {
        answer = HXJOURNALD_REPLY_ACCEPTED;
        hm_put_be32(reply + 24, tok);
        uint16_t port = hm_get_be16(r + 20);
        uint32_t incarnation = hm_get_be32(r + 28);
        open_socket();
        hxjournald_state.port = port;
        hxjournald_state.incarnation = (int)incarnation;
        cl_set_syslog_func(hxjournald_syslog);
        cl_set_local_log_flag(0);
        UTL(CL_LOG_ACTION, 1, "External logging %s (port = %d).\n", incarnation != 0 ? "resumed" : "initialized",
            (int)port);
    }
    hm_put_be32(reply, (uint32_t)answer);
    return answer;
}

void hxjournald_syslog(const char *tag, int priority, const char *text)
{
    hxjournald_state_t &st = hxjournald_state;
    if (st.port == 0 || st.sock < 0)
        return;
    if (st.family != AF_INET && st.family != AF_INET6)
        CL_CABORT(CL_MOD_UTL, "hxjournald_state.address_family == AF_INET || hxjournald_state.address_family == AF_INET6");
    size_t tag_len = strlen(tag) + 1, text_len = strlen(text) + 1;
    std::vector<unsigned char> d(36 + tag_len + text_len, 0);
    hm_put_be32(&d[0], HXJOURNALD_MSG_SYSLOG);
    hm_put_be32(&d[4], 1);
    hm_put_be32(&d[8], 1);
    hm_put_be32(&d[20], 36);
    hm_put_be32(&d[24], (uint32_t)priority);
    hm_put_be32(&d[28], (uint32_t)(36 + tag_len));
    hm_put_be32(&d[32], (uint32_t)st.seq++);
    memcpy(&d[36], tag, tag_len);
    memcpy(&d[36 + tag_len], text, text_len);
    if (st.family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)st.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)sendto(st.sock, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons((uint16_t)st.port);
        a.sin6_addr = in6addr_loopback;
        (void)sendto(st.sock, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
}

void cld_hxjournald_start(cl_chain *chain, cl_chain_link *link, void *)
{
    hxjournald_state.port = 0;
    hxjournald_state.incarnation = 0;
    if (!open_socket()) {
        UTL(CL_LOG_ACTION, 0, "Unable to create a socket for the Hexmoor logging daemon (%s)\n", cl_strerror(errno));
        cl_chain_link_done(chain, link);
        return;
    }
    if (hxjournald_queue == nullptr)
        hxjournald_queue = cl_create_event_queue("Hxjournald", hxjournald_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    hxjournald_state.queue = hxjournald_queue;
    if (cld_hooks.local_srv_bind == nullptr || cld_hooks.local_srv_bind(14, hxjournald_queue, 8) != 0) {
        UTL(CL_LOG_ACTION, 0, "Unable to initialize the Hexmoor logging daemon (%s).\n",
            cld_hooks.local_srv_bind == nullptr ? "the local IPC server is not built" : "bind refused");
        cl_chain_link_done(chain, link);
        return;
    }
    int rc = st_set_callback_e(0, ST_LOG_DAEMON_SERVICE, nullptr, 0, nullptr, hxjournald_queue,
                               ST_CALLBACK_ALL_NAMES);
    if (rc != 0) {
        UTL(CL_LOG_ACTION, 0, "Unable to initialize hxjournald service entry (%s)\n", cl_strerror(rc));
        cl_chain_link_done(chain, link);
        return;
    }
    std::vector<std::string> env = {std::string(HXJOURNALD_TOKEN_VAR "=") + std::to_string(hxjournald_token())};
    const char *lvl = get_platform_var("LOG_LEVEL");
    env.push_back(std::string("LOG_LEVEL=") + (lvl != nullptr ? lvl : ""));
    if (cld_hooks.ss_service_start == nullptr ||
        cld_hooks.ss_service_start("hxjournald", "$HMLBIN/hxjournald", "$HMRUN", env, hxjournald_queue) != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the Hexmoor logging daemon %s (%s)\n", "$HMLBIN/hxjournald",
            cld_hooks.ss_service_start == nullptr ? "the service monitor is not built" : "start refused");
        cl_chain_link_done(chain, link);
        return;
    }
    pending_start_chain = chain;
    pending_start_link = link;
}

void cld_hxjournald_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    hxjournald_suspend();
    cl_set_local_log_flag(1);
    if (cld_hooks.ss_service_halt == nullptr || hxjournald_queue == nullptr ||
        cld_hooks.ss_service_halt("hxjournald", hxjournald_queue) != 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    pending_stop_chain = chain;
    pending_stop_link = link;
}
