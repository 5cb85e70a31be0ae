#include "e2e/support/status_entry.h"

#include <stdint.h>
#include <unistd.h>

#include <fstream>

#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/text.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace hmtest {

std::string read_status_entry(TestCluster &c, int i, uint32_t type, const std::string &name,
                              std::chrono::milliseconds limit, std::string *why)
{
    // The value comes back through a file of the node's folder.
    const std::string path = c.node_dir(i) + "/status_entry";
    unlink(path.c_str());
    int rc = c.run_in_node(
        i,
        [&] {
            cl_com_handle *self = nullptr;
            if (node_client_start("status_entry", uint32_t(i + 1), &self) == nullptr)
                return 1;
            uint32_t size = 0;
            void *value = nullptr;
            if (cl_sdb_get_status(self, type, name.c_str(), &size, &value) != 0 || value == nullptr)
                return 2;
            std::ofstream out(path, std::ios::binary);
            out.write(static_cast<const char *>(value), std::streamsize(size));
            cl_sdb_free_data(&value);
            return out.good() ? 0 : 3;
        },
        limit);
    if (rc != 0 && why != nullptr) {
        const std::string node = "node " + std::to_string(i + 1);
        switch (rc) {
        case 1: *why = "no status client on " + node; break;
        case 2: *why = "the status database of " + node + " gave no entry " + name; break;
        case 3: *why = "the entry read on " + node + " could not be written out"; break;
        case 126: *why = "could not enter " + node; break;
        default:
            *why = "the status client on " + node + " was killed or ran over its " +
                   std::to_string(limit.count()) + " ms (status " + std::to_string(rc) + ")";
        }
    }
    return rc == 0 ? slurp(path) : std::string();
}

const PkgStatus::Item *PkgStatus::item(uint32_t node) const
{
    for (const Item &it : items)
        if (it.node == node)
            return &it;
    return nullptr;
}

PkgStatus read_pkg_status(TestCluster &c, int i, const std::string &pkg, std::chrono::milliseconds limit)
{
    constexpr uint32_t kPackageType = 5;
    PkgStatus s;
    std::string raw = read_status_entry(c, i, kPackageType, pkg, limit, &s.why);
    if (pt_check_received(raw.data(), raw.size()) != 0) {
        if (s.why.empty())
            s.why = "node " + std::to_string(i + 1) + "'s entry of " + pkg + " is not a whole package entry";
        return s;
    }
    void *pt = raw.data();
    const auto *g = static_cast<const uint8_t *>(pt_get_global(pt));
    uint32_t gsize = pt_get_global_size(pt);
    if (g == nullptr || gsize < 48)
        return s;
    for (uint32_t w = 0; w + 4 <= gsize; w += 4)
        s.global.push_back(hm_get_be32(g + w));
    s.bytes.assign(reinterpret_cast<const char *>(g), gsize);
    uint32_t isize = pt_get_item_size(pt);
    for (uint32_t n = 0; n < pt_get_num_items(pt); n++) {
        const auto *it = static_cast<const uint8_t *>(pt_get_item(pt, n));
        if (it == nullptr || isize < 28)
            return PkgStatus{};
        s.items.push_back({hm_get_be32(it + 16), hm_get_be32(it + 20), hm_get_be32(it + 24)});
        s.bytes.append(reinterpret_cast<const char *>(it), isize);
    }
    s.found = true;
    return s;
}

std::pair<uint32_t, uint32_t> pkg_owner_state(TestCluster &c, int i, const std::string &pkg)
{
    PkgStatus s = read_pkg_status(c, i, pkg);
    if (!s.found)
        return {~0u, ~0u};
    return {s.owner(), s.state()};
}

} // namespace hmtest
