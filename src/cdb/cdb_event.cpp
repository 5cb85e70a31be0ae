// Change events and their completions (see cdb_event.h).
//
// The record is shared by two holders, the owner's event and the completion
// path, and freed by whichever lets go last; so an owner may complete the
// event and delete it in either order, from any thread.
#include "cdb/cdb_event.h"

#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

void unref(cl_config_event *ev)
{
    if (__atomic_sub_fetch(&ev->refs, 1, __ATOMIC_ACQ_REL) == 0)
        hm_free(ev);
}

// Release function of the owner's event: completes the event unless the
// owner did, then lets go of the record.
void release_owner_event(void *data)
{
    auto *ev = static_cast<cl_config_event *>(data);
    cdb_db_event_done(ev);
    unref(ev);
}

} // namespace

int cdb_db_send_event_e(cdb_callback_event_data *data, void *key, cl_event_queue *owner_queue,
                        void *completion_data)
{
    auto *ev = static_cast<cl_config_event *>(hm_alloc(sizeof(cl_config_event)));
    ev->data = data;
    ev->key = key;
    ev->completion_data = completion_data;
    ev->refs = 2;
    ev->completion_queue = cl_create_event_queue("CDB send event completion",
                                                 cdb_db_send_event_completion_handler,
                                                 CL_EVENT_QUEUE_LOW_PRIORITY);
    return cl_enqueue_event(owner_queue, cl_create_event(CL_CONFIG_EVENT, ev, release_owner_event));
}

int cdb_db_event_done(cl_config_event *ev)
{
    if (__atomic_exchange_n(&ev->done, 1, __ATOMIC_ACQ_REL) == 0)
        cl_enqueue_event(ev->completion_queue, cl_create_event(CL_CONFIG_EVENT, ev, nullptr));
    return 0;
}

void cdb_db_send_event_completion_handler(cl_event *event)
{
    auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    int32_t result = __atomic_load_n(&ev->result, __ATOMIC_ACQUIRE);
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_CDB, "config event completed with result %d\n", result);
    auto *done = static_cast<cdb_event_completion *>(hm_alloc(sizeof(cdb_event_completion)));
    done->completion_data = ev->completion_data;
    done->result = result;
    auto *deliverer = *static_cast<cl_event_queue **>(ev->completion_data);
    cl_enqueue_event(deliverer, cl_create_event(CL_PRIVATE_EVENT, done, nullptr));
    cl_delete_event_queue(ev->completion_queue);
    unref(ev);
}
