// Package and package-node state texts and setters (see cf_pkg_state.h).
#include "cmdutils/cf_pkg_state.h"

#include <arpa/inet.h>
#include <stddef.h>

#include "config/model/bconfig_pkg.h"

const char *op_string(int op)
{
    switch (op) {
    case CF_OP_START: return "start";
    case CF_OP_HALT: return "halt";
    case CF_OP_ENABLE: return "enable";
    case CF_OP_DISABLE: return "disable";
    case CF_OP_RESET_RESTART_COUNT: return "reset of restart count";
    case CF_OP_MAINTENANCE_ON: return "set maintenance on";
    case CF_OP_MAINTENANCE_OFF: return "set maintenance off";
    case CF_OP_RESET_ONLINE_MOD_FAILED: return "reset online modification failed flag to no";
    default: return "unknown operation";
    }
}

const char *progressive_op_string(int op)
{
    switch (op) {
    case CF_OP_START: return "starting";
    case CF_OP_HALT: return "halting";
    case CF_OP_ENABLE: return "enabling";
    case CF_OP_DISABLE: return "disabling";
    case CF_OP_RESET_RESTART_COUNT: return "resetting of restart count";
    case CF_OP_RESET_ONLINE_MOD_FAILED: return "reset online modification failed flag to no";
    default: return "unknown operation";
    }
}

namespace {

struct StateText {
    uint32_t bit;
    const char *text;
};

const char *first_match(uint32_t flags, const StateText *table, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (flags & table[i].bit)
            return table[i].text;
    return "unknown";
}

} // namespace

const char *pkg_state_to_string(uint32_t flags)
{
    static const StateText table[] = {
        {CF_PACKAGE_STARTING, "starting"},
        {CF_PACKAGE_HALTING, "halting"},
        {CF_PACKAGE_WAIT_HALT, "waiting to halt"},
        {CF_PACKAGE_WAIT_START, "waiting to start"},
        {CF_PACKAGE_FAILING, "failing"},
        {CF_PACKAGE_WAIT_FAIL, "waiting to fail"},
        {CF_PACKAGE_WAIT_RELOCATE, "waiting to relocate"},
        {CF_PACKAGE_DOWN, "down"},
        {CF_PACKAGE_UP, "up"},
        {CF_PACKAGE_WAIT_RECONFIG, "waiting to reconfigure"},
        {CF_PACKAGE_RECONFIGURING, "reconfiguring"},
    };
    return first_match(flags, table, sizeof table / sizeof table[0]);
}

const char *cf_pkg_node_state_to_string(uint32_t flags)
{
    static const StateText table[] = {
        {CF_PACKAGE_NODE_STARTING, "starting"},
        {CF_PACKAGE_NODE_WAIT_START, "waiting to start"},
        {CF_PACKAGE_NODE_HALTING, "halting"},
        {CF_PACKAGE_NODE_WAIT_HALT, "waiting to halt"},
        {CF_PACKAGE_NODE_WAIT_FAIL, "waiting to fail"},
        {CF_PACKAGE_NODE_FAILING, "failing"},
        {CF_PACKAGE_NODE_WAIT_RECONFIG, "waiting to reconfigure"},
        {CF_PACKAGE_NODE_RECONFIGURING, "reconfiguring"},
    };
    return first_match(flags, table, sizeof table / sizeof table[0]);
}

void cf_set_pkg_state(pkg *p, uint32_t state)
{
    p->flags = (p->flags & CF_PACKAGE_STATE_KEEP) | state;
}

void cf_set_pkg_node_state(cf_p_node *pn, uint32_t state)
{
    pn->flags = (pn->flags & ~uint32_t{CF_PACKAGE_NODE_STATE_MASK}) | state;
}

bool cf_pkg_is_multi_node(const pkg *p)
{
    return (ntohl(p->pkg.flags) & BCONFIG_PKG_MULTI_NODE) != 0;
}

bool cf_pkg_is_system_multi_node(const pkg *p)
{
    return (ntohl(p->pkg.flags) & BCONFIG_PKG_SYSTEM_MULTI_NODE) != 0;
}

bool cf_pkg_is_failover(const pkg *p)
{
    return !cf_pkg_is_multi_node(p) && !cf_pkg_is_system_multi_node(p);
}
