// The two shutdown chains of hxcored: the full chain "shutdown" of a node
// halt, and the reduced chain "shutdown_res" when formation or joining did
// not finish in time.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/linux/hm_sys.h"

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

int shutdown_in_progress = 0;

namespace {

cld_shutdown_complete_fn cld_shutdown_complete;
cl_chain *cld_shutdown_chain;
cld_shutdown_flags shutdown_flags;

cld_pkg_shutdown_data pkg_data[5];

const char *const pkg_queue_names[5] = {
    "pkg initial shutdown notify", "pkg smp shutdown notify", "pkg detach shutdown notify",
    "pkg final shutdown notify",   "pkg cancel shutdown notify",
};
const char *const pkg_assert_texts[5] = {
    "NULL == cld_pkg_initial_shutdown_data.notify_queue", "NULL == cld_pkg_smp_shutdown_data.notify_queue",
    "NULL == cld_pkg_detach_shutdown_data.notify_queue",  "NULL == cld_pkg_final_shutdown_data.notify_queue",
    "NULL == cld_pkg_cancel_shutdown_data.notify_queue",
};

// Takes the answer off its queue: {status, record}; the event and the
// queue are deleted.
int take_pkg_answer(cl_event *e, cld_pkg_shutdown_data **rec)
{
    if (cl_get_event_type(e) != CLD_PKG_SHUTDOWN_EVENT)
        CL_CABORT(CL_MOD_UTL, "Unexpected event type");
    cld_pkg_shutdown_result *r = static_cast<cld_pkg_shutdown_result *>(cl_get_event(e));
    int status = r != nullptr ? r->status : -1;
    *rec = r != nullptr ? r->record : nullptr;
    if (*rec == nullptr || *rec < &pkg_data[0] || *rec > &pkg_data[4])
        CL_CABORT(CL_MOD_UTL, "Unexpected package shutdown answer");
    cl_delete_event(e);
    cl_delete_event_queue((*rec)->notify_queue);
    (*rec)->notify_queue = nullptr;
    return status;
}

void cld_pkg_shutdown_event_handler(cl_event *e)
{
    cld_pkg_shutdown_data *rec;
    int status = take_pkg_answer(e, &rec);
    cl_chain *chain = rec->chain;
    cl_chain_link *link = rec->link;
    if (status == 0) {
        rec->chain = nullptr;
        rec->link = nullptr;
        cl_chain_link_done(chain, link);
    } else {
        *rec = cld_pkg_shutdown_data{};
        cl_chain_terminate(chain, link, status);
    }
}

void cld_pkg_cancel_shutdown_event_handler(cl_event *e)
{
    cld_pkg_shutdown_data *rec;
    take_pkg_answer(e, &rec); // the cancel step always succeeds
    cl_chain *chain = rec->chain;
    cl_chain_link *link = rec->link;
    for (auto &d : pkg_data)
        d = cld_pkg_shutdown_data{};
    cl_chain_link_done(chain, link);
}

void pkg_link(int step, cl_chain *chain, cl_chain_link *link)
{
    cld_pkg_shutdown_data *rec = &pkg_data[step];
    if (rec->notify_queue != nullptr)
        cl_cassfail(NULL, CL_MOD_UTL, pkg_assert_texts[step], HM_FILE, __LINE__);
    if (cld_hooks.pkg_step == nullptr) {
        cld_not_built_link("The package manager", chain, link);
        return;
    }
    cl_event_queue *q = cl_create_event_queue(
        pkg_queue_names[step],
        step == CLD_PKG_CANCEL ? cld_pkg_cancel_shutdown_event_handler : cld_pkg_shutdown_event_handler,
        CL_EVENT_QUEUE_LOW_PRIORITY);
    *rec = cld_pkg_shutdown_data{q, chain, link};
    cld_hooks.pkg_step(step, q, rec);
}

void cld_pkg_initial_shutdown(cl_chain *c, cl_chain_link *l, void *) { pkg_link(CLD_PKG_INITIAL, c, l); }
void cld_pkg_smp_shutdown(cl_chain *c, cl_chain_link *l, void *) { pkg_link(CLD_PKG_SMP, c, l); }
void cld_pkg_detach_shutdown(cl_chain *c, cl_chain_link *l, void *) { pkg_link(CLD_PKG_DETACH, c, l); }
void cld_pkg_final_shutdown(cl_chain *c, cl_chain_link *l, void *) { pkg_link(CLD_PKG_FINAL, c, l); }
void cld_pkg_cancel_shutdown(cl_chain *c, cl_chain_link *l, void *) { pkg_link(CLD_PKG_CANCEL, c, l); }

CLD_HOOKED_LINK(commsrv_shutdown, commsrv_shutdown, "The command relay")
CLD_HOOKED_LINK(commsrv_cancel_shutdown, commsrv_cancel_shutdown, "The command relay")
CLD_HOOKED_LINK(sbd_shutdown, sbd_shutdown, "Split-brain detection")
CLD_HOOKED_LINK(cs_shutdown, cs_shutdown, "The command server")
CLD_HOOKED_LINK(cm_shutdown, cm_shutdown, "Membership")
CLD_HOOKED_LINK(servsen_shutdown, servsen_shutdown, "The service monitor")
CLD_HOOKED_LINK(rcomm_shutdown, rcomm_shutdown, "Remote communication")

void select_shutdown(cl_chain *chain, cl_chain_link *link, void *data)
{
    if (cld_hooks.select_shutdown != nullptr)
        cld_hooks.select_shutdown(chain, link, data);
    else
        cl_select_shutdown(chain, link);
}

void cl_hm_exit(cl_chain *, cl_chain_link *, void *)
{
    if (cld_hooks.hm_exit != nullptr)
        cld_hooks.hm_exit(1);
    hm_exit(1);
}

struct chain_link_def {
    const char *name;
    cl_chain_link_func forward;
    cl_chain_link_func backward;
    bool detach_only;
};

const std::vector<chain_link_def> &full_chain()
{
    static const std::vector<chain_link_def> links = {
        {"commsrv", commsrv_shutdown, commsrv_cancel_shutdown, false},
        {"pkg initial shutdown", cld_pkg_initial_shutdown, cld_pkg_cancel_shutdown, false},
        {"pkg_smp_shutdown", cld_pkg_smp_shutdown, nullptr, false},
        {"pkg detach shutdown", cld_pkg_detach_shutdown, nullptr, true},
        {"pkg final shutdown", cld_pkg_final_shutdown, nullptr, false},
        {"hxreservd", hxreservd_shutdown, nullptr, false},
        {"hxdrilld", hxdrilld_shutdown, nullptr, false},
        {"hxgresd", hxgresd_shutdown, nullptr, false},
        {"sbd", sbd_shutdown, nullptr, false},
        {"cmdsrv", cs_shutdown, nullptr, false},
        {"hang detector", cld_hang_detector_shutdown, nullptr, false},
        {"cm", cm_shutdown, nullptr, false},
        {"netsen", ns_shutdown, nullptr, false},
        {"dfa", dfa_shutdown, nullptr, false},
        {"hxjournald", cld_hxjournald_shutdown, nullptr, false},
        {"servsen", servsen_shutdown, nullptr, false},
        {"rcomm", rcomm_shutdown, nullptr, false},
        {"select", select_shutdown, nullptr, false},
    };
    return links;
}

int shutdown_complete(cl_chain *chain, void *, int *status, uint32_t)
{
    int s = *status;
    shutdown_in_progress = 0;
    cl_delete_chain(chain);
    cld_shutdown_chain = nullptr;
    if (cld_shutdown_complete != nullptr)
        cld_shutdown_complete(s, &shutdown_flags);
    return 0;
}

int shutdown_chain_complete(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    cld_shutdown_chain = nullptr;
    return 0;
}

} // namespace

std::vector<std::string> cld_shutdown_link_names(int detach)
{
    std::vector<std::string> names;
    for (const auto &l : full_chain())
        if (!l.detach_only || detach)
            names.push_back(l.name);
    return names;
}

void cld_shutdown(cld_shutdown_complete_fn complete, int force, int detach)
{
    if (shutdown_in_progress == 1)
        return;
    shutdown_in_progress = 1;
    cld_shutdown_complete = complete;
    shutdown_flags = cld_shutdown_flags{force, detach, 0};
    UTL(CL_LOG_ACTION, 3, "Detach flag received: %d\n", detach);
    cld_shutdown_chain = cl_create_chain("shutdown");
    CL_CASSERT(NULL, CL_MOD_UTL, cld_shutdown_chain != NULL);
    for (const auto &l : full_chain()) {
        if (l.detach_only && detach != 1)
            continue;
        cl_chain_link *link = cl_chain_add_link(cld_shutdown_chain, l.name, l.forward, l.backward, &shutdown_flags);
        CL_CASSERT(NULL, CL_MOD_UTL, NULL != link);
    }
    cl_chain_start(cld_shutdown_chain, shutdown_complete, nullptr);
}

void cld_shutdown_services(void)
{
    int detached = cld_hooks.pm_is_node_detached != nullptr ? cld_hooks.pm_is_node_detached() : 0;
    shutdown_flags = cld_shutdown_flags{1, detached ? 1 : 0, 1};
    cld_shutdown_chain = cl_create_chain("shutdown_res");
    CL_CASSERT(NULL, CL_MOD_UTL, cld_shutdown_chain != NULL);
    static const chain_link_def links[] = {
        {"dfa shutdown", dfa_shutdown, nullptr, false},
        {"ns_shutdown", ns_shutdown, nullptr, false},
        {"hxjournald", cld_hxjournald_shutdown, nullptr, false},
        {"servsen", servsen_shutdown, nullptr, false},
        {"cl_select", select_shutdown, nullptr, false},
        {"hm_exit", cl_hm_exit, nullptr, false},
    };
    for (const auto &l : links) {
        cl_chain_link *link = cl_chain_add_link(cld_shutdown_chain, l.name, l.forward, nullptr, &shutdown_flags);
        CL_CASSERT(NULL, CL_MOD_UTL, NULL != link);
    }
    cl_chain_start(cld_shutdown_chain, shutdown_chain_complete, nullptr);
}
