// Test program: one node's membership on a harness node, as the cluster
// daemon runs it: select loop, timers, group messaging, the quorum module
// (majority), the membership module on the default services and the
// safety-timer device (the software one on machines without the driver).
// It reads the "members" view of group messaging from a yo file, adds a
// member timeout (CM2_TOOL_MEMBER_TIMEOUT, default "2") and majority
// quorum, and prints every membership event it receives.
//
//   cm2_node <local id> <config yo file> <command fifo> <log file>
//
// Commands: "quit" (leaves the cluster, then exits with "EXIT").
// Output lines: "READY-TO-TEST", "MEMBERSHIP <event text> (boot <boot-clock
// microseconds>)", "EXIT".
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cm2/cm2.h"
#include "config/model/cf_cm2.h"
#include "e2e/support/command_fifo.h"
#include "gmsg/gmsg.h"
#include "quorum/quorum.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_list.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t local_id;
hmtest::CommandFifo fifo;
bool quitting;

void out(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void membership_handler(cl_event *e)
{
    if (cl_get_event_type(e) == CL_CM_EVENT) {
        auto *m = static_cast<cl_cm2_membership_event *>(cl_get_event(e));
        cl_var_buf vb;
        cl_init_var_buf(&vb, nullptr);
        cl_cm2_membership_event_to_string(m, &vb);
        // The boot clock (the safety timer's) in microseconds, so that a
        // test can compare a formation with a device's deadline.
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        out(std::string("MEMBERSHIP ") + (vb.buf ? vb.buf : "") + " (boot " +
            std::to_string(uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u) + ")");
        cl_free_var_buf(&vb);
        if (m->state == CL_CM2_HALTED && quitting)
            cl_select_stop(nullptr, nullptr);
    }
    cl_delete_event(e);
}

void command(const std::string &line)
{
    if (line == "quit") {
        quitting = true;
        cl_cm2_start_shutdown(nullptr);
        if (cl_cm2_is_shutdown_completed())
            cl_select_stop(nullptr, nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: cm2_node <local id> <config> <command fifo> <log file>\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    local_id = uint32_t(strtoul(argv[1], nullptr, 10));
    clog_global_max_level = 3;
    cl_flog_global_setup(argv[4]);

    yo *cfg = nullptr;
    if (yo_read_file(argv[2], &cfg) != 0 || !cfg) {
        out(std::string("CONFIG-ERROR ") + argv[2]);
        return 1;
    }
    const char *mt = getenv("CM2_TOOL_MEMBER_TIMEOUT");
    yo_map_set(cfg, "member_timeout", yo_string_create(mt ? mt : "2"));
    yo_map_set(cfg, "quorum_method", yo_string_create("majority"));

    cl_event_init();
    cl_timer2_init(-1, 0);
    cl_msg_init(0, nullptr);
    initalize_cm2_ratios_from_env(nullptr);
    cl_safety_time_on();

    cl_comm_set_version(2);
    cl_comm_init(2, 0);
    cl_gmsg_init(nullptr);
    cl_gmsg_configure(cfg, local_id, nullptr);

    cl_quorum_init(nullptr);
    cl_quorum_configure(cfg, local_id, nullptr);
    cl_list2 *basis = cl_list2_create();
    for (cl_list2_element *e = cl_list2_first(yo_get_list(yo_map_get(cfg, "members"))); e; e = cl_list2_next(e)) {
        yo *m = static_cast<yo *>(cl_list2_element_get_data(e));
        cl_list2_element_create(basis, CL_QUORUM_ID_PTR(strtoul(yo_get_string(m, "id"), nullptr, 10)));
    }
    cl_quorum_start(basis, nullptr);
    cl_list2_delete(&basis);

    cl_event_queue *q = cl_create_event_queue("test membership", membership_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_cm2_init(nullptr);
    cl_cm2_subscribe(q, nullptr, nullptr);
    if (cl_cm2_configure(cfg, local_id, nullptr) != 0) {
        out("CONFIG-REFUSED");
        return 1;
    }
    yo_delete(&cfg);

    if (!fifo.open(argv[3], command))
        return 1;
    cl_cm2_start(nullptr);
    out("READY-TO-TEST");
    cl_select_loop();
    fifo.close();
    cl_cm2_cleanup(nullptr);
    cl_quorum_shutdown(nullptr);
    cl_gmsg_shutdown(nullptr);
    cl_timer2_shutdown();
    cl_safety_time_off();
    out("EXIT");
    return 0;
}
