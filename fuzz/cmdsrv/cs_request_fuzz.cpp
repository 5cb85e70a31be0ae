// Feeds arbitrary bytes to the command server as a command's request (from
// root on the local socket, so every check past the privilege runs) and as
// a request of another member's command server. The bytes sit in a block
// of exactly their size; the outward calls accept everything and send
// nothing anywhere. Every request must be answered or kept exactly once:
// after each input the server is stopped, which frees what it still holds.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmdsrv/cmdsrv.h"
#include "gmsg/gmsg.h"
#include "pkg/pkg.h"
#include "utils/core/hm_alloc.h"

namespace {

int answered = 0, released = 0;

int send(uint32_t, uint32_t, const void *, uint32_t, uint32_t, void *) { return 0; }
int reply(const cl_comm_msg_t *, const void *, uint32_t) { return 0; }
void timer_start(const char *, int32_t, uint32_t, void *) {}
void timer_stop(const char *, int32_t) {}
int privilege(const char *, const char *, const char *) { return 40; }
int hostname(char *buf, size_t size)
{
    snprintf(buf, size, "node1");
    return 0;
}
int node_id(const char *name, uint32_t *id)
{
    *id = 2;
    return strcmp(name, "node2") == 0 ? 0 : ENOENT;
}
int package_id(const char *, uint32_t *id)
{
    *id = 7;
    return 0;
}
// Node 1 a member: a container with one 72-byte item.
int cluster_status(void **value, uint32_t *size)
{
    static const uint8_t v[48 + 4 + 72] = {
        0x7f, 0xff, 0xff, 0xfe, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 124,
        0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 72, 0, 0, 0, 52, 0, 0, 0, 48, 0xff, 0xff, 0xff, 0xff,
        0, 0, 0, 52, 0, 0, 0, 101, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1,
    };
    *value = hm_alloc(sizeof v);
    memcpy(*value, v, sizeof v);
    *size = sizeof v;
    return 0;
}
void free_status(void **value)
{
    hm_free(*value);
    *value = nullptr;
}
int get_status(uint32_t, uint32_t, const char *, void **value, uint32_t *size)
{
    *value = hm_alloc(8);
    memset(*value, 1, 8);
    *size = 8;
    return 0;
}
int callback_set(void *) { return 0; }
void callback_delete(void) {}
void status_done(st_request *) {}
int ok(void) { return 0; }
void shutdown(void (*)(int), int, int) {}
void link_done(cl_chain *, cl_chain_link *) {}
uint32_t local_id(void) { return 1; }

const cs_env env = {send,      reply,       timer_start, timer_stop, privilege, hostname,     node_id,
                    package_id, cluster_status, free_status, get_status, callback_set, callback_delete,
                    status_done, ok,         ok,          ok,         ok,        shutdown,     link_done,
                    local_id};

int origin_reply(void *, const void *data, uint32_t length)
{
    if (length < CS_HDR_LEN || data == nullptr)
        abort();
    answered++;
    return 0;
}

void origin_release(void *origin)
{
    released++;
    free(origin);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cs_set_env(&env);
    pkg_coordinator = 2;
    answered = released = 0;
    auto *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    auto *req = new cs_request{};
    req->data = copy;
    req->length = uint32_t(size);
    snprintf(req->user, sizeof req->user, "root");
    snprintf(req->host, sizeof req->host, "localhost");
    req->origin = copy;
    req->reply = origin_reply;
    req->release = origin_release;
    cs_local_request(req);

    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    *m = cl_comm_msg_t{};
    m->node_id = 1;
    m->data = hm_alloc(size ? size : 1);
    memcpy(m->data, data, size);
    m->data_length = uint32_t(size);
    cs_remote_msg(m);

    cs_stop();
    if (released != 1 || answered > 1)
        abort();
    return 0;
}
