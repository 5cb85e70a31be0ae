#include "cmdutils/support/parallel_reply.h"

#include <stddef.h>

#include "cmdcln/support/cs_wire.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hmtest {

std::string parallel_reply(int cmd_error, const char *pkg, int pkg_error,
                           const std::vector<ParallelNodeAnswer> &nodes)
{
    yo *top = yo_map_create();
    yo_set_int(top, "cmd_error", cmd_error);
    yo *m = yo_map_create();
    yo_set_string(m, "package_name", pkg);
    yo_set_int(m, "pkg_error", pkg_error);
    yo *nl = yo_list_create();
    for (const ParallelNodeAnswer &a : nodes) {
        yo *nm = yo_map_create();
        yo_set_ubit32(nm, "node_id", a.id);
        yo_set_int(nm, "status", a.status);
        yo_set_int(nm, "node_pkg_error", a.error);
        yo_list_append(nl, nm);
    }
    yo_map_set(m, "nodes", nl);
    yo *pl = yo_list_create();
    yo_list_append(pl, m);
    yo_map_set(top, "packages", pl);
    size_t len = 0;
    char *text = yo_serialize(top, &len);
    std::string s(text, len);
    hm_free(text);
    yo_delete(&top);
    return cs_wire(CsWire{.style = 1, .region = s}) + std::string(1, '\0');
}

} // namespace hmtest
