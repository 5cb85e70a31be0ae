// hxrelayd's answer to one request (see hxrelayd.h).
#include "hxrelay/hxrelayd.h"

#include <errno.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#define RLY(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_RLY, __VA_ARGS__)

namespace {

// Names of this many characters or more are refused.
constexpr size_t kNameLimit = 1024;

std::string parts(std::initializer_list<std::string> texts)
{
    std::string out;
    for (const std::string &t : texts) {
        out += t;
        out += '\0';
    }
    return out;
}

std::string error_reply(int err) { return parts({std::to_string(err)}); }

std::string package_env(cl *c, const char *name)
{
    pkg *p = c != nullptr ? cf_lookup_package_by_name(c, name) : nullptr;
    if (p == nullptr)
        return error_reply(ENOENT);
    if (p->attributes == nullptr) {
        const char *env = cl_get_var_buf_str(&p->env);
        return parts({"0", "LEGACY", env != nullptr ? env : ""});
    }
    yo *m = yo_map_create();
    yo_map_set(m, "attributes", yo_duplicate(p->attributes));
    if (p->prefixes != nullptr)
        yo_map_set(m, "prefixes", yo_duplicate(p->prefixes));
    size_t n = 0;
    char *text = yo_serialize(m, &n);
    yo_delete(&m);
    if (text == nullptr) {
        RLY(CL_LOG_INTERNAL_ERROR, 0, "The attributes of package %s cannot be written as yo text.\n", name);
        return error_reply(EINVAL);
    }
    std::string out = parts({"0", "UPCC", text});
    hm_free(text);
    return out;
}

} // namespace

std::string hxrelayd_reply(cl *c, const void *body, size_t len)
{
    yo *r = yo_map_from_body(body, len);
    const char *op = r != nullptr ? yo_get_string(r, "op") : nullptr;
    const char *name = r != nullptr ? yo_get_string(r, "package_name") : nullptr;
    std::string out;
    if (op == nullptr || strcmp(op, HXRELAYD_OP_GET_PKG_ENV) != 0) {
        RLY(CL_LOG_EXTERNAL_ERROR, 1, "A request of %zu bytes that is not %s; refused.\n", len,
            HXRELAYD_OP_GET_PKG_ENV);
        out = error_reply(EINVAL);
    } else if (name == nullptr || strnlen(name, kNameLimit) >= kNameLimit) {
        RLY(CL_LOG_EXTERNAL_ERROR, 1, "A request without a package name of fewer than %zu characters; refused.\n",
            kNameLimit);
        out = error_reply(EINVAL);
    } else {
        out = package_env(c, name);
    }
    yo_delete(&r);
    return out;
}
