// Judges arbitrary bytes as the yo text of the cluster daemon's answer to
// a parallel package start or halt, against a fixture record: byte 0 picks
// start (bit 0 set) or halt and, in its upper bits, the request's own
// result; the rest is the reply text (text that does not read as yo is
// judged as a failed send, on the request alone).
//
// The request asks for multi-node package "mn" on n1, n2 and n3. The record
// also holds mn's entry on n4 and failover package "fo"; a reply can name
// them, but they were not asked for, so nothing of theirs may change.
// A judgement of 0 must leave every asked entry up (start) or down (halt).
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmdutils/cf_multi_pkg.h"
#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/core/yo_text.h"

namespace {

constexpr uint32_t kEntryDown = CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_SWITCHING;
constexpr uint32_t kEntryUp = CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_SWITCHING;

// Results a request can end with: success, permission denied, not
// configured, already running or halted, halt aborted, reconfiguration,
// not connected, another system's not connected, a failed send.
constexpr int kRequestResults[] = {0, 1, 2, 13, 16, 26, 107, 235, -1};

template <size_t N>
void put(char (&field)[N], const char *text)
{
    strncpy(field, text, N - 1);
}

pkg *add_pkg(cl *c, uint32_t id, const char *name, uint32_t type, uint32_t flags)
{
    pkg *p = cf_append<pkg>(c->pkgs);
    p->pkg.pkg_id = htonl(id);
    put(p->pkg.pkg_name, name);
    p->pkg.flags = htonl(type);
    p->flags = flags;
    p->current_owner = CF_PKG_NO_OWNER;
    return p;
}

void add_entry(pkg *p, uint32_t node, uint32_t flags)
{
    cf_p_node *pn = cf_append<cf_p_node>(p->nodes);
    pn->node.node_id = htonl(node);
    pn->node.order = htonl(node);
    pn->flags = flags;
}

// Nodes n1..n4 (n3 and n4 without a running daemon); mn on all four, its
// entries up for a halt and down for a start; fo on n1 (up) and n2.
cl *fixture(bool run)
{
    cl *c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
    put(c->cluster.cluster_name, "c1");
    for (uint32_t id = 1; id <= 4; id++) {
        cf_node *n = cf_append<cf_node>(c->nodes);
        n->node.node_id = htonl(id);
        put(n->node.node_name, ("n" + std::to_string(id)).c_str());
        n->flags = id <= 2 ? CF_NODE_CLUSTER_RUNNING | CF_NODE_UP : CF_NODE_DOWN;
    }
    pkg *mn = add_pkg(c, 5, "mn", BCONFIG_PKG_MULTI_NODE,
                      (run ? CF_PACKAGE_DOWN : CF_PACKAGE_UP) | CF_PACKAGE_SWITCHING);
    for (uint32_t id = 1; id <= 4; id++)
        add_entry(mn, id, run ? kEntryDown : kEntryUp);
    pkg *fo = add_pkg(c, 6, "fo", 0, CF_PACKAGE_UP | CF_PACKAGE_SWITCHING);
    add_entry(fo, 1, kEntryUp);
    add_entry(fo, 2, kEntryDown);
    return c;
}

uint32_t entry_flags(cl *c, const char *pkg_name, uint32_t node)
{
    pkg *p = cf_lookup_package_by_name(c, pkg_name);
    cf_p_node *pn = p != nullptr ? cf_lookup_p_node(p, node) : nullptr;
    if (pn == nullptr)
        abort();
    return pn->flags;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool run = (data[0] & 1) != 0;
    int request_result = kRequestResults[(data[0] >> 1) % (sizeof kRequestResults / sizeof kRequestResults[0])];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    yo *reply = yo_unserialize(text.c_str(), text.size() + 1);

    cl *c = fixture(run);
    yo *nodes = nullptr;
    yo *req = cf_parallel_request_new(cf_lookup_package_by_name(c, "mn"), nullptr, "fuzz", &nodes);
    for (uint32_t id = 1; id <= 3; id++)
        cf_parallel_request_add_node(nodes, cf_lookup_node(c, id));
    int pkg_error = 0;
    int outcome = cf_eval_parallel_reply(nullptr, c, run ? 1 : 0, req, reply, request_result, &pkg_error, nullptr);

    // Only what was asked may change.
    if (entry_flags(c, "mn", 4) != (run ? kEntryDown : kEntryUp) || entry_flags(c, "fo", 1) != kEntryUp ||
        entry_flags(c, "fo", 2) != kEntryDown ||
        cf_lookup_package_by_name(c, "fo")->flags != (CF_PACKAGE_UP | CF_PACKAGE_SWITCHING))
        abort();
    if (outcome == 0) {
        uint32_t want = run ? CF_PACKAGE_NODE_UP : CF_PACKAGE_NODE_DOWN;
        for (uint32_t id = 1; id <= 3; id++)
            if (!(entry_flags(c, "mn", id) & want))
                abort();
    } else if (outcome != -1) {
        abort();
    }

    yo_delete(&req);
    yo_delete(&reply);
    cf_destroy_cluster(&c);
    return 0;
}
