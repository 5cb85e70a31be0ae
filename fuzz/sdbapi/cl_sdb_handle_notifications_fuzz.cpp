// Arbitrary bytes as a callback message from the cluster daemon, handed to
// the notification delivery with their received length, over a single-
// name and an all-names registration (asynchronous, any node). Nothing
// may crash, read past the message or leak; the synchronous-reply flag is
// cleared because answering needs a connection this target does not have.
#include <stdint.h>
#include <string.h>

#include "sdbapi/cl_sdb_client.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

uint64_t calls;

void count(cl_sdb_callback *cb)
{
    calls += cb->value_length + (cb->name ? strlen(cb->name) : 0);
}

void add(uint32_t type, const char *name, uint8_t flags)
{
    auto *i = static_cast<sdb_callback_info *>(cl_list_add(&cl_sdb_cb_info, sizeof(sdb_callback_info)));
    i->type = type;
    i->name = name ? hm_strdup(name) : nullptr;
    i->func = count;
    i->target_fd = -1;
    i->flags = flags;
    cl_list_init(&i->names);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    if (cl_sdb_cb_info.count == 0) {
        add(5, "pkg1", SDB_CB_INITIAL_VALUE);
        add(5, nullptr, SDB_CB_ALL_NAMES | SDB_CB_INITIAL_VALUE);
        add(2, nullptr, SDB_CB_ALL_NAMES);
    }
    auto *m = static_cast<lcomm_msg *>(hm_alloc(sizeof(lcomm_msg)));
    memset(m, 0, sizeof *m);
    m->body = hm_alloc(size ? size : 1);
    memcpy(m->body, data, size);
    if (size >= 20)
        static_cast<uint8_t *>(m->body)[19] &= ~SDBAPI_FLAG_SYNC;
    m->data = m->body;
    m->body_length = m->data_length = static_cast<uint32_t>(size);
    m->node_id = 3;
    m->fd = -1;
    cl_sdb_handle_notifications(m);
    // Keep the per-name lists from growing across runs.
    if (calls > (1u << 30))
        calls = 0;
    for (cl_list_node *n = cl_sdb_cb_info.first; n; n = n->next) {
        auto *i = reinterpret_cast<sdb_callback_info *>(n);
        if (i->names.count > 1000)
            while (auto *s = static_cast<sdb_name_seen *>(cl_list_dequeue(&i->names))) {
                hm_free(s->name);
                hm_free(s);
            }
    }
    return 0;
}
