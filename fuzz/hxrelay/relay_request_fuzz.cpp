// Serves arbitrary bytes, in a block of exactly their size, as a client's
// request body to hxrelayd's answer over an in-memory cluster record of
// three packages: modular with attributes and prefixes, legacy with an
// environment text, legacy without one. Every body gets a reply of
// NUL-terminated parts whose first is the result: "0" followed by UPCC and
// a yo text, or LEGACY and the environment; "2" or "22" alone otherwise.
// Nothing may crash, leak or read past the body.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "hxrelay/hxrelayd.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

pkg *add_pkg(cl *c, uint32_t id, const char *name)
{
    auto *p = static_cast<pkg *>(cl_list_add(&c->pkgs, sizeof(pkg)));
    p->pkg.pkg_id = htonl(id);
    strncpy(p->pkg.pkg_name, name, sizeof p->pkg.pkg_name - 1);
    return p;
}

cl *record()
{
    auto *c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
    c->cluster.cluster_id = htonl(11);
    strncpy(c->cluster.cluster_name, "fuzz", sizeof c->cluster.cluster_name - 1);
    pkg *m = add_pkg(c, 1, "mod");
    m->attributes = yo_unserialize("--- v1\nservice_name: db\nport: 5432\n", 0);
    m->prefixes = yo_unserialize("--- v1\npfx: /opt\n", 0);
    cl_init_var_buf(&add_pkg(c, 2, "leg")->env, "PKG=leg\nSUBNET=10.0.0.0\n");
    add_pkg(c, 3, "noenv");
    return c;
}

// The reply's shape as documented; false when it is anything else.
bool well_formed(const std::string &r)
{
    if (r.empty() || r.back() != '\0')
        return false;
    if (r == std::string("2\0", 2) || r == std::string("22\0", 3))
        return true;
    const std::string upcc("0\0UPCC\0", 7), legacy("0\0LEGACY\0", 9);
    if (r.compare(0, upcc.size(), upcc) == 0) {
        std::string text = r.substr(upcc.size());
        yo *y = yo_map_from_body(text.data(), text.size());
        bool ok = y != nullptr && yo_map_get(y, "attributes") != nullptr;
        yo_delete(&y);
        return ok;
    }
    return r.compare(0, legacy.size(), legacy) == 0 && r.find('\0', legacy.size()) == r.size() - 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cl *c = record();
    void *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    std::string reply = hxrelayd_reply(c, copy, size);
    free(copy);
    if (!well_formed(reply))
        abort();
    return 0;
}
