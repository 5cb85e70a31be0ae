// The module table, the start chain and the main loop of hxcored.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <strings.h>

#include <vector>

#include "auto_trans/auto_trans.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_core.h"
#include "cm2/hxcored_cm2.h"
#include "cmdutils/hxp_notify.h"
#include "commsrv/commsrv.h"
#include "config/model/cf_globals.h"
#include "daemon/cl_rlog.h"
#include "daemon/cld_kill.h"
#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "dfa/dfa.h"
#include "gmsg/gmsg.h"
#include "lcomm/cl_local_srv.h"
#include "module_version/module_version.h"
#include "pkg/pkg.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_shutdown.h"
#include "sdbapi/cld_sdb_srv.h"
#include "sbd/sbd.h"
#include "security/security_srv.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utd/cld_utd_srv.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_timer.h"
#include "utils/fr/fr.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/platform_vars.h"

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

cld_hooks_t cld_hooks;

namespace {

cl_chain *cld_start_chain;

void msg_init() { cl_msg_init(0, nullptr); }

// What the command line gives membership (set by cld_initialize_modules).
int cm_form;
char **cm_nodes;
int cm_node_count;
void membership_init()
{
    // Membership reads the node's database inside the daemon, registers its
    // change callbacks there and agrees its remote messages' version with
    // the module versions; replication kills nodes as membership does.
    cld_config_daemon_setup();
    cld_hooks.config_create_callback_e = cl_config_create_callback_e;
    cld_hooks.config_delete_callback_e = cl_config_delete_callback_e;
    cld_hooks.module_version_set_supported = module_version_set_supported;
    cld_hooks.module_version_reg_callback = module_version_reg_callback;
    cdb_kill_hook = cld_kill;
    cl_cm_init(cm_form, cm_nodes, cm_node_count, 1, 0);
    cld_hooks.cm_start = cl_cm_start;
    cld_hooks.cm_shutdown = cl_cm_shutdown;
}
void split_brain_init()
{
    sbd_init();
    cld_hooks.sbd_shutdown = sbd_shutdown;
}
void timers_init() { cl_timer2_init(6, 0); }

// Modules on the remote communication layer, which membership starts (with
// the cluster status entry they watch): until it has, they wait.
bool rcomm_started(int number, const char *name)
{
    if (rcomm_version != 0)
        return true;
    UTL(CL_LOG_ACTION, 1, "Module %d (%s) needs membership, which is not built; not initialised\n", number, name);
    return false;
}
void rlog_init()
{
    if (rcomm_started(15, "remote log"))
        cl_rlog_init(nullptr);
}
void lcomm_init()
{
    cl_local_srv_init();
    // Modules built before the server reach it through the hook.
    if (cld_hooks.local_srv_bind == nullptr)
        cld_hooks.local_srv_bind = [](int service, cl_event_queue *queue, int flags) {
            return cl_local_srv_bind_e((uint32_t)service, queue, (uint32_t)flags);
        };
    if (cld_hooks.local_srv_reply == nullptr)
        cld_hooks.local_srv_reply = cl_local_srv_reply;
    if (cld_hooks.local_srv_drop == nullptr)
        cld_hooks.local_srv_drop = [](cl_local_msg *msg, int disconnect) {
            if (disconnect)
                cl_local_srv_disconnect(msg->port);
            cl_local_srv_free(&msg);
        };
}
// The relay reaches local clients through the local IPC server.
void relay_init()
{
    if (!rcomm_started(16, "command relay"))
        return;
    cl_commsrv_local = {cl_local_srv_bind_e, cl_local_srv_port_bind_e, cl_local_srv_send_e, cl_local_srv_reply,
                        cl_local_srv_free};
    cl_commsrv_init();
    cld_hooks.commsrv_shutdown = cl_commsrv_shutdown;
    cld_hooks.commsrv_cancel_shutdown = cl_commsrv_cancel_shutdown;
}
void sync_init()
{
    if (rcomm_started(17, "step barrier"))
        cl_sync_init();
}
void module_versions_init()
{
    if (rcomm_started(20, "module versions"))
        module_version_init();
}
void security_module_init()
{
    if (module_version_queue() != nullptr)
        security_init();
    else
        UTL(CL_LOG_ACTION, 1, "Module 25 (security) needs module versions, which are not initialised; not initialised\n");
}

// The service monitor: hxprocd must be there, executable, or the daemon
// cannot run packages or its helper daemons.
void service_monitor_init()
{
    if (ss_monitor_init() != 0) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "Unable to initialize service monitor\n");
        cld_exit(1);
    }
    cld_hooks.servsen_start = ss_monitor_start;
    cld_hooks.servsen_shutdown = ss_monitor_shutdown;
    cld_hooks.ss_service_start = cld_ss_service_start;
    cld_hooks.ss_service_halt = cld_ss_service_halt;
    cld_hooks.ss_utd_service_start = cld_ss_utd_service_start;
}

// The supervisor serves service 19 and starts its daemons (hxfiled through
// the file-assist link) as services of hxprocd.
void utd_init()
{
    utd_srv_init();
    utd_srv_install_hooks();
}
void package_manager_init()
{
    if (!rcomm_started(22, "package manager"))
        return;
    pm_init(0, 300);
    cld_hooks.pm_reattach_start = pm_reattach_start;
    cld_hooks.pm_is_node_detached = pm_is_local_node_detached;
    cld_hooks.pkg_step = pm_pkg_step;
}
void cmdsrv_init()
{
    if (rcomm_started(26, "command server"))
        cld_cmdsrv_init();
}

} // namespace

const std::vector<cld_module_row> &cld_module_table(void)
{
    static const std::vector<cld_module_row> table = {
        {1, "events", cl_event_init},
        {2, "event thread", cl_event_thread_init},
        {3, "timers", timers_init},
        {4, "message transport", msg_init},
        {5, "select loop threads", cl_select_init_threadedness},
        {6, "memory events", cl_init_mem_events},
        {7, "status store", st_init},
        {8, "membership", membership_init},
        {9, "local IPC server", lcomm_init},
        {10, "local access", lcomm_access_init},
        {11, "service monitor", service_monitor_init},
        {12, "utility-daemon supervisor", utd_init},
        {13, "file-assist link", dfa_init},
        {14, "hang detector", cld_hang_detector_init},
        {15, "remote log", rlog_init},
        {16, "command relay", relay_init},
        {17, "step barrier", sync_init},
        {18, "configuration database replication", cdb_setup},
        {19, "auto transactions", auto_trans_init},
        {20, "module versions", module_versions_init},
        {21, "status database server", srv_sdb_init},
        {22, "package manager", package_manager_init},
        {23, "status-proxy notification", hxp_notify_node_starting},
        {24, "split-brain detection", split_brain_init},
        {25, "security", security_module_init},
        {26, "command server", cmdsrv_init},
    };
    return table;
}

void cld_initialize_modules(int form, char **nodes, int node_count, char **, int, cl_clogh *)
{
    // The form flag and the -n list go to membership, the -P list nowhere.
    cm_form = form;
    cm_nodes = nodes;
    cm_node_count = node_count;
    for (const auto &row : cld_module_table()) {
        if (row.init != nullptr)
            row.init();
        else
            UTL(CL_LOG_ACTION, 1, "Module %d (%s) is not built; not initialised\n", row.number, row.name);
    }
}

void cld_not_built_link(const char *what, cl_chain *chain, cl_chain_link *link)
{
    UTL(CL_LOG_ACTION, 1, "%s is not built; link skipped\n", what);
    cl_chain_link_done(chain, link);
}

void cld_complete_link(cl_chain *&chain, cl_chain_link *&link)
{
    cl_chain *c = chain;
    cl_chain_link *l = link;
    chain = nullptr;
    link = nullptr;
    if (c != nullptr)
        cl_chain_link_done(c, l);
}

void cld_hang_detector_init(void) {}

void cld_hang_detector_start(cl_chain *chain, cl_chain_link *link, void *)
{
    cl_chain_link_done(chain, link);
}

void cld_hang_detector_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    cl_chain_link_done(chain, link);
}

namespace {

// The local IPC server's link; tests put a double in the hook.
void lcomm_start(cl_chain *chain, cl_chain_link *link, void *data)
{
    if (cld_hooks.lcomm_start != nullptr)
        cld_hooks.lcomm_start(chain, link, data);
    else
        cl_local_srv_start(chain, link, data);
}
CLD_HOOKED_LINK(servsen_start, servsen_start, "The service monitor")
CLD_HOOKED_LINK(reattach_start, pm_reattach_start, "The package manager")
CLD_HOOKED_LINK(cm_start, cm_start, "Membership")

struct start_link {
    const char *name;
    cl_chain_link_func forward;
};

const std::vector<start_link> &start_links()
{
    static const std::vector<start_link> links = {
        {"lcomm", lcomm_start},
        {"servsen", servsen_start},
        {"hxjournald", cld_hxjournald_start},
        {"hxfiled", dfa_start},
        {"netsen", ns_monitor_start},
        {"hxgresd", hxgresd_start},
        {"hxdrilld", hxdrilld_start},
        {"hxreservd", hxreservd_start},
        {"pm_re_attach_packages", reattach_start},
        {"cm", cm_start},
        {"hang detector", cld_hang_detector_start},
    };
    return links;
}

int start_complete(cl_chain *chain, void *, int *status, uint32_t)
{
    int s = *status;
    cl_delete_chain(chain);
    cld_start_chain = nullptr;
    if (s != 0)
        hm_exit(s);
    return 0;
}

} // namespace

const std::vector<const char *> &cld_start_link_names(void)
{
    static std::vector<const char *> names;
    if (names.empty())
        for (const auto &l : start_links())
            names.push_back(l.name);
    return names;
}

void cld_start(cl_clogh *)
{
    cld_start_chain = cl_create_chain("start");
    CL_CASSERT(NULL, CL_MOD_UTL, cld_start_chain != NULL);
    const char *v = get_platform_var("HXCORED_LOG_INIT_CHAIN");
    if (v != nullptr && strcasecmp(v, "true") == 0)
        cl_chain_set_log_level(cld_start_chain, 0);
    for (const auto &l : start_links()) {
        cl_chain_link *link = cl_chain_add_link(cld_start_chain, l.name, l.forward, nullptr, nullptr);
        CL_CASSERT(NULL, CL_MOD_UTL, NULL != link);
    }
    cl_chain_start(cld_start_chain, start_complete, nullptr);
}

namespace {

int run_select_loop(int, char **, char **)
{
    cl_select_loop();
    return 0;
}

} // namespace

void cld_run(cl_clogh *)
{
    cl_write_pid_file("$HMRUN/hxcored.pid");
    // The main loop runs inside the flight recorder.
    fr_init_data init{1, program_invocation_short_name,
                      bc_local_node_name != nullptr && bc_local_node_name[0] != '\0' ? bc_local_node_name
                                                                                     : cld_config.local_node.c_str(),
                      2};
    fr_main(&init, run_select_loop, 0, nullptr, nullptr);
}
