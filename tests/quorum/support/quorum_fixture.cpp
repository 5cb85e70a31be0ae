// Quorum test fixture; see quorum_fixture.h.
#include "quorum/support/quorum_fixture.h"

#include <stddef.h>

#include "support/events_once.h"
#include "utils/core/cl_event.h"

namespace qtest {

yo *cluster_map(const std::string &method, const std::vector<Member> &members,
                const std::vector<std::pair<std::string, std::string>> &extra)
{
    yo *map = yo_map_create();
    yo_set_string(map, "name", "alpha");
    yo_set_string(map, "quorum_method", method.c_str());
    yo *list = yo_list_create();
    yo_map_set(map, "members", list);
    for (const Member &m : members) {
        yo *rec = yo_map_create();
        yo_set_string(rec, "name", ("n" + std::to_string(m.id)).c_str());
        yo_set_string(rec, "id", std::to_string(m.id).c_str());
        if (!m.site.empty())
            yo_set_string(rec, "siteid", m.site.c_str());
        if (!m.votes.empty())
            yo_set_string(rec, "quorum_votes", m.votes.c_str());
        yo_list_append(list, rec);
    }
    for (const auto &[k, v] : extra) {
        if (k != "quorum_ip_addresses") {
            yo_set_string(map, k.c_str(), v.c_str());
            continue;
        }
        yo *addrs = yo_list_create(); // comma-separated texts
        yo_map_set(map, k.c_str(), addrs);
        size_t at = 0;
        while (at < v.size()) {
            size_t end = v.find(',', at);
            if (end == std::string::npos)
                end = v.size();
            yo_list_append(addrs, yo_string_create(v.substr(at, end - at).c_str()));
            at = end + 1;
        }
    }
    return map;
}

yo *four_nodes(const std::string &method) { return cluster_map(method, {{1}, {2}, {3}, {4}}); }

void QuorumTest::SetUp()
{
    hmtest::events_init_once();
    cl_quorum_init(nullptr);
}

void QuorumTest::TearDown() { cl_quorum_shutdown(nullptr); }

int QuorumTest::configure(yo *map)
{
    int rc = cl_quorum_configure(map, 1, nullptr);
    yo_delete(&map);
    return rc;
}

void QuorumTest::activate(yo *map, std::initializer_list<uint32_t> basis)
{
    int rc = configure(map);
    ASSERT_TRUE(rc == CL_QUORUM_USABLE || rc == 0) << rc;
    cl_list2 *l = ids(basis);
    cl_quorum_start(l, nullptr);
    cl_list2_delete(&l);
    l = ids(basis);
    cl_quorum_resolve(l, 1, 0, 0, nullptr, nullptr);
    cl_list2_delete(&l);
    cl_quorum_succeeded(nullptr);
    cl_quorum_done(nullptr);
    ASSERT_EQ(quorum_module_state, CL_QUORUM_MODULE_ACTIVE);
    device.clear();
    logs.clear();
}

uint32_t QuorumTest::resolve(std::initializer_list<uint32_t> members, int halt, const char *site,
                             uint32_t coordinator)
{
    cl_list2 *l = ids(members);
    uint32_t r = cl_quorum_resolve(l, coordinator, ++sequence, halt, site, nullptr);
    cl_list2_delete(&l);
    return r;
}

uint32_t QuorumTest::form(std::initializer_list<uint32_t> members)
{
    uint32_t r = resolve(members);
    cl_quorum_succeeded(nullptr);
    cl_quorum_done(nullptr);
    return r;
}

} // namespace qtest
