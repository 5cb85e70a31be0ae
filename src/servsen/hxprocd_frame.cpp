// hxprocd's two doors: the channel to hxcored on descriptor 3 (life-cycle
// ops and service requests) and the root socket (service requests of
// commands and scripts).
#include <stdint.h>
#include <string.h>

#include <string>

#include "cl_rba_uds/cl_rba_uds.h"
#include "servsen/hxprocd_private.h"
#include "utd/cl_utd2.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hxp_d {

namespace {

const char *const kChannelUser = "hxcored_utd2";

void end_loop()
{
    st.done = true;
    if (st.channel_registered) {
        st.channel_registered = false;
        cl_select_drop_read_fd(kChannelUser, cl_utd2_agent_fd());
    }
    cl_select_stop(nullptr, nullptr);
}

void channel_readable(int fd, void *)
{
    yo *m = cl_utd2_receive(fd, nullptr);
    if (m == nullptr) {
        // hxcored is gone: the services keep running, nothing is written.
        SRV(CL_LOG_ACTION, 1, "The connection to hxcored is gone; ending.\n");
        end_loop();
        return;
    }
    hxprocd_channel_message(m);
    yo_delete(&m);
    if (st.done)
        end_loop();
}

void ack(const char *op)
{
    yo *a = yo_map_create();
    yo_map_set(a, "op", yo_string_create(op));
    env().send_hxcored(a);
    yo_delete(&a);
}

// One request of a client of the root socket: read whole within the read
// time-out of the socket server, else dropped.
void client_readable(int fd)
{
    void *data = nullptr;
    uint32_t len = 0;
    if (cl_rba_uds_read_request(fd, &data, &len) != 0)
        return;
    const char *t = static_cast<const char *>(data);
    yo *m = nullptr;
    if (len == 0 || t[len - 1] != '\0' || memchr(t, '\0', len) != t + len - 1) {
        SRV(CL_LOG_EXTERNAL_ERROR, 1, "Request of %u bytes on UDS fd %d is not one text; refused.\n", len, fd);
    } else {
        m = yo_unserialize(t, len);
        if (m == nullptr)
            SRV(CL_LOG_EXTERNAL_ERROR, 1, "Request on UDS fd %d is not yo text; refused.\n", fd);
    }
    cl_msg_free(&data);
    hxprocd_request(m, fd);
}

} // namespace

} // namespace hxp_d

void hxprocd_channel_message(yo *m)
{
    using namespace hxp_d;
    const char *o = text(m, "op");
    std::string op = o != nullptr ? o : "";
    if (op == "init") {
        ack("init_ack");
    } else if (op == "shutdown") {
        ack("shutdown_ack");
        st.done = true;
    } else if (op == "detached_shutdown") {
        write_detach_file();
        ack("shutdown_ack");
        st.done = true;
    } else {
        hxprocd_request(yo_duplicate(m), HXPROCD_REPLY_HXCORED);
    }
}

bool hxprocd_loop_done(void) { return hxp_d::st.done; }

void hxprocd_channel_start(void)
{
    using namespace hxp_d;
    cl_select_add_fd_user(kChannelUser, channel_readable, nullptr, nullptr);
    cl_select_add_read_fd(kChannelUser, cl_utd2_agent_fd(), nullptr);
    st.channel_registered = true;
}

int hxprocd_socket_start(void)
{
    using namespace hxp_d;
    if (cl_rba_uds_init(HXPROCD_NAME, CL_RBA_UDS_ROOT_ONLY, client_readable, HXPROCD_SOCKET_THRESHOLD) != 0)
        return -1;
    cl_rba_uds_set_read_timeout(HXPROCD_READ_TIMEOUT_S);
    cl_rba_uds_set_client_gone_func(client_gone);
    return 0;
}
