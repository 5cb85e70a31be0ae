#include "e2e/support/status_entry.h"

#include <unistd.h>

#include <fstream>

#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/text.h"
#include "utils/hm_be.h"
#include "utils/passthru.h"

namespace hmtest {

std::string read_status_entry(TestCluster &c, int i, uint32_t type, const std::string &name,
                              std::chrono::milliseconds limit)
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
    return rc == 0 ? slurp(path) : std::string();
}

std::pair<uint32_t, uint32_t> pkg_owner_state(TestCluster &c, int i, const std::string &pkg)
{
    std::string raw = read_status_entry(c, i, 5, pkg);
    if (pt_check_received(raw.data(), raw.size()) != 0)
        return {~0u, ~0u};
    void *pt = raw.data();
    const auto *g = static_cast<const uint8_t *>(pt_get_global(pt));
    if (g == nullptr || pt_get_global_size(pt) < 48)
        return {~0u, ~0u};
    return {hm_get_be32(g + 20), hm_get_be32(g + 24)};
}

} // namespace hmtest
