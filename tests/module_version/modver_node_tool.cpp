// Module-version agreement on a harness node: group messaging and the
// remote communication layer as gmsg_node sets them up, the status store
// with nodes 1 to 3, and module versions on this process's own one-node
// database replication (mv_standin.h; its remote port 16 is the real one). Obeys lines written to a
// command fifo and prints what happens on standard output.
//
//   modver_node <local id> <config yo file> <command fifo> <log file>
//
// Commands:
//   members <incarnation> <id>...     cl_gmsg_set_members
//   start                             module versions started ("STARTED")
//   declare <module id> <version|->   declared (- the default); the package
//                                     manager's module gets a client without
//                                     queue (a reformation prints "REFORM")
//   status <incarnation> <coordinator> <id>:<0|1>...   publishes the cluster status
//   value <path>                      prints "VALUE <path> <stored value>"
//   quit
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_globals.h"
#include "e2e/support/command_fifo.h"
#include "gmsg/gmsg.h"
#include "module_version/module_version.h"
#include "module_version/support/mv_standin.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t local_id;
hmtest::CommandFifo fifo;
cl_event_queue *state_queue;
mvtest::Standin *db;

void out(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void state_handler(cl_event *e)
{
    if (cl_get_event_type(e) == CL_GMSG_STATE_EVENT) {
        auto *s = static_cast<gmsg_state *>(cl_get_event(e));
        std::string line = std::string("STATE ") + gmsg_transport_state_name(s->transport_state) + " " +
                           std::to_string(s->incarnation);
        for (uint32_t i = 0; i < s->num_members; i++)
            line += " " + std::to_string(s->members[i]);
        out(line);
    }
    cl_delete_event(e);
}

void command(const std::string &line)
{
    std::stringstream ss(line);
    std::string verb;
    ss >> verb;
    if (verb == "members") {
        uint32_t inc, id;
        ss >> inc;
        std::vector<uint32_t> ids;
        while (ss >> id)
            ids.push_back(id);
        cl_gmsg_set_members(inc, ids.data(), uint32_t(ids.size()), nullptr);
    } else if (verb == "start") {
        // Port 16 and the status store are the real ones here.
        module_version_hooks.comm_bind = nullptr;
        module_version_hooks.comm_query_all = nullptr;
        module_version_hooks.comm_reply = nullptr;
        module_version_hooks.initiate_reformation = [] { out("REFORM"); };
        out(module_version_init() == 0 ? "STARTED" : "START-FAILED");
    } else if (verb == "declare") {
        std::string id, version;
        ss >> id >> version;
        module_version_set_supported(id.c_str(), version == "-" ? nullptr : version.c_str());
        if (id == "PACKAGE_MANAGER_MODULE_VERSION")
            module_version_reg_callback(id.c_str(), nullptr);
        out("DECLARED " + id);
    } else if (verb == "status") {
        uint32_t inc, coordinator;
        ss >> inc >> coordinator;
        std::vector<std::pair<uint32_t, bool>> nodes;
        std::string item;
        while (ss >> item)
            nodes.push_back({uint32_t(strtoul(item.c_str(), nullptr, 10)), item.back() == '1'});
        mvtest::publish_status(inc, nodes, coordinator);
        out("PUBLISHED " + std::to_string(inc));
    } else if (verb == "value") {
        std::string path;
        ss >> path;
        out("VALUE " + path + " " + (db != nullptr ? db->value(path) : std::string("-")));
    } else if (verb == "quit") {
        cl_select_stop(nullptr, nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: modver_node <local id> <config> <command fifo> <log file>\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    local_id = uint32_t(strtoul(argv[1], nullptr, 10));
    clog_global_max_level = 3;
    cl_flog_global_setup(argv[4]);

    // Events and timers come with the database; then the loop's threads.
    hm_thread_set_threaded(1);
    db = new mvtest::Standin(local_id);
    cl_select_init_threadedness();
    cl_msg_init(0, nullptr);
    state_queue = cl_create_event_queue("test state", state_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_comm_set_version(CL_CM2);
    cl_comm_init(CL_CM2, 0);
    cl_gmsg_init(nullptr);
    cl_gmsg_state_subscribe(state_queue, nullptr, nullptr);
    yo *cfg = nullptr;
    if (yo_read_file(argv[2], &cfg) != 0 || cfg == nullptr) {
        out(std::string("CONFIG-ERROR ") + argv[2]);
        return 1;
    }
    cl_gmsg_configure(cfg, local_id, nullptr);
    yo_delete(&cfg);

    if (!fifo.open(argv[3], command))
        return 1;
    out("READY-TO-TEST");
    cl_select_loop();
    fifo.close();
    module_version_shutdown();
    cl_gmsg_shutdown(nullptr);
    delete db; // and the timers
    out("EXIT");
    return 0;
}
