// Package summaries of a loaded status: whether each package survives a
// failure of its node or of itself, and its summary value.
#include <arpa/inet.h>
#include <stdint.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_pe_internal.h"
#include "pe/pe.h"

#define CNF CL_MOD_CNF

namespace {

constexpr uint32_t PKG_UNKNOWN = 0x1, PKG_DOWN = 0x2, PKG_RUNNING = 0x4, PKG_HA = 0x40000,
                   PKG_SWITCHING = 0x8000000, SUMMARY_MASK = 0x700000, SUMMARY_OK = 0x100000,
                   SUMMARY_CRITICAL = 0x200000, SUMMARY_DEGRADED = 0x400000;
constexpr uint32_t CFG_MULTI = 0x80, CFG_SMN = 0x100;
constexpr uint32_t PN_RUNNING = 0x4, PN_HALTED = 0x80, PN_AVAILABLE = 0x1000,
                   PN_DETACHED = 0x20000;
constexpr uint32_t CL_UNKNOWN = 0x1, CL_UP = 0x4;

} // namespace

void setup_package_summary_status(cl *c, pkg *p, cl_clogh *)
{
    uint32_t summary;
    uint32_t cfg = ntohl(p->pkg.flags);
    auto any_node = [&](auto pred) {
        for (cf_p_node *e : cf_each<cf_p_node>(p->nodes))
            if (pred(e->flags))
                return true;
        return false;
    };
    if (!(c->flags & CL_UP))
        summary = SUMMARY_CRITICAL;
    else if (p->flags & PKG_DOWN)
        summary = cf_has_pkg_failed(p) ? SUMMARY_CRITICAL : SUMMARY_DEGRADED;
    else if (!(p->flags & PKG_RUNNING))
        summary = SUMMARY_DEGRADED;
    else if ((p->flags & PKG_SWITCHING) && !(cfg & (CFG_MULTI | CFG_SMN)))
        summary = any_node([](uint32_t f) { return !(f & PN_AVAILABLE); }) ? SUMMARY_DEGRADED
                                                                           : SUMMARY_OK;
    else if (p->flags & PKG_SWITCHING)
        summary = any_node([](uint32_t f) {
                      return !(f & PN_AVAILABLE) || (f & PN_HALTED) || (f & PN_DETACHED);
                  })
                      ? SUMMARY_DEGRADED
                      : SUMMARY_OK;
    else if ((cfg & CFG_MULTI) && !(cfg & CFG_SMN))
        summary = any_node([](uint32_t f) { return !(f & PN_RUNNING); }) ? SUMMARY_DEGRADED
                                                                         : SUMMARY_OK;
    else
        summary = SUMMARY_DEGRADED;
    p->flags = (p->flags & ~SUMMARY_MASK) | summary;
}

void setup_summary_status_all_packages(cl *c, cl_clogh *log)
{
    bool unknown = (c->flags & CL_UNKNOWN) != 0;
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        p->flags &= ~SUMMARY_MASK;
        unknown = unknown || (p->flags & PKG_UNKNOWN);
    }
    if (unknown)
        return;
    for (pkg *p : cf_each<pkg>(c->pkgs))
        setup_package_summary_status(c, p, log);
}

void cf_private_setup_packages_summary_status(cl *c, cl_clogh *log)
{
    setup_node_availability(c, 1, log);
    pe_handle *h = cf_create_pe_handle(c, log, log);
    if (h == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to setup package summary status. Unable to create handle\n");
        return;
    }
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "cf_private_setup_packages_summary_status:dumping handle before\n");
    pe_dump_handle(h, 3, log);
    pe_setup_ha_status_all_pkgs(h, log);
    for (auto *pp = cf_pe_first<pe_pkg>(*h->pkgs); pp != nullptr;
         pp = pp->next) {
        for (pkg *p : cf_each<pkg>(c->pkgs))
            if (ntohl(p->pkg.pkg_id) == static_cast<uint32_t>(pp->id)) {
                p->flags &= ~PKG_HA;
                if (pp->is_ha == 1)
                    p->flags |= PKG_HA;
            }
    }
    pe_destroy_handle(h, log);
    setup_summary_status_all_packages(c, log);
}
