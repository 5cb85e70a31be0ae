// The stand-in package coordinator.
#include "cmdsrv/support/standin_coordinator.h"

#include <cstdint>

#include "gmsg/gmsg.h"
#include "pkg/pkg.h"
#include "utils/core/cl_event.h"

namespace hmtest {

namespace {

StandinCoordinator *current = nullptr;

void handler(cl_event *e)
{
    if (cl_get_event_type(e) == CL_REMOTE_MSG_EVENT && current != nullptr) {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        const uint8_t *p = static_cast<const uint8_t *>(m->data);
        current->commands.emplace_back(p, p + m->data_length);
        current->senders.push_back(m->node_id);
        cl_comm_reply(m, current->reply.data(), uint32_t(current->reply.size()));
        cl_comm_free(&m, 1);
    }
    cl_delete_event(e);
}

} // namespace

StandinCoordinator::StandinCoordinator(uint32_t node)
{
    current = this;
    queue_ = cl_create_event_queue("stand-in coordinator", handler, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_comm_bind_e(1, 2, queue_);
    pkg_coordinator = int32_t(node);
}

StandinCoordinator::~StandinCoordinator()
{
    pkg_coordinator = -1;
    cl_delete_event_queue(queue_);
    current = nullptr;
}

} // namespace hmtest
