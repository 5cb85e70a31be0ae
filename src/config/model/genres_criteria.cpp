// Generic-resource criteria and the availability check (see
// genres_criteria.h). The check is linear in resources x packages of each
// resource x nodes; lists are a few dozen entries.
#include "config/model/genres_criteria.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "utils/core/cl_log_modules.h"

namespace {

const struct {
    const char *text;
    int op;
} operators[] = {
    // Two-character operators first so that "<=" is not read as "<".
    {"==", GENRES_OP_EQ}, {"!=", GENRES_OP_NE}, {"<=", GENRES_OP_LE},
    {">=", GENRES_OP_GE}, {"<", GENRES_OP_LT},  {">", GENRES_OP_GT},
};

void to_syslog(const char *format, va_list ap)
{
    vsyslog(LOG_INFO, format, ap);
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    genres_p_syslog_func(format, ap);
    va_end(ap);
}

const char *text_of(yo *map, const char *name)
{
    yo *n = map && yo_is_map(map) ? yo_map_get(map, name) : nullptr;
    return n && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

bool same(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

// The element of a list of maps whose key holds value, or NULL.
yo *find_in(yo *map, const char *list, const char *key, const char *value)
{
    yo *l = map && yo_is_map(map) ? yo_map_get(map, list) : nullptr;
    if (l == nullptr || !yo_is_list(l))
        return nullptr;
    for (int i = 0; i < yo_list_size(l); i++) {
        yo *e = yo_get_yo(l, std::to_string(i).c_str());
        if (same(text_of(e, key), value))
            return e;
    }
    return nullptr;
}

long number(const char *s)
{
    if (s == nullptr)
        return 0;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    return end == s ? 0 : v;
}

// The status of one resource on the node, and whether it fails the check.
bool resource_fails(yo *res, yo *pkg_entry, const char *pkg, const char *node, int operation,
                    cl_clogh *log)
{
    const char *name = text_of(res, "genres_name");
    const char *eval = text_of(pkg_entry, "eval_type");
    bool simple = genres_get_genres_type_from_yo(res) == GENRES_TYPE_SIMPLE;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_RES,
            "Check availability of generic resource \"%s\" configured in package \"%s\" on node:\"%s\".\n",
            name ? name : "", pkg, node);
    long value = number(text_of(find_in(res, "per_node_status", "node_name", node), "status_value"));
    int status = simple ? static_cast<int>(value)
                        : genres_evaluate_genres_criteria(value, text_of(pkg_entry, "up_criteria"), log);
    bool fails = status == GENRES_STATUS_DOWN ||
                 (status == GENRES_STATUS_UNKNOWN && same(eval, GENRES_EVAL_BEFORE));
    if (!fails)
        return false;
    const char *n = name ? name : "";
    const char *e = eval ? eval : "";
    if (operation == GENRES_CHECK_ONLINE_CHANGE) {
        if (simple && same(eval, GENRES_EVAL_DURING))
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_RES,
                    "ERROR: Status of the generic resource \"%s\" is \"down\" on node \"%s\".\n", n, node);
        else if (simple)
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_RES,
                    "ERROR: Status of the generic resource \"%s\" is not \"up\" on node \"%s\".\n", n, node);
        else
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_RES,
                    "ERROR: Current value of the generic resource \"%s\" on node \"%s\" does not\n"
                    "satisfy its up_criteria configured in the package \"%s\".\n",
                    n, node, pkg);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_RES,
                "ERROR: This operation will cause the package \"%s\" to fail as the generic resource\n"
                "\"%s\" is configured in the package.\n",
                pkg, n);
    } else if (operation == GENRES_CHECK_PKG_RUN) {
        if (simple)
            say("ERROR: Status of the simple generic resource \"%s\" of evaluation type \"%s\" "
                "configured in the package \"%s\" is not \"up\" on node \"%s\".\n",
                n, e, pkg, node);
        else
            say("ERROR: Current value of the extended generic resource \"%s\" of evaluation type "
                "\"%s\" configured in the package \"%s\" does not satisfy its up_criteria on node "
                "\"%s\".\n",
                n, e, pkg, node);
    }
    return true;
}

} // namespace

genres_syslog_fn genres_p_syslog_func = to_syslog;

int genres_get_operator_from_up_criteria(const char *text)
{
    if (text == nullptr)
        return GENRES_OP_NONE;
    for (const auto &o : operators)
        if (strncmp(text, o.text, strlen(o.text)) == 0)
            return o.op;
    return GENRES_OP_NONE;
}

const char *genres_convert_operator_to_string(int op)
{
    for (const auto &o : operators)
        if (o.op == op)
            return o.text;
    return "unknown";
}

long genres_extract_value_from_up_criteria(int op, const char *text)
{
    if (text == nullptr)
        return 0;
    const char *seps = genres_convert_operator_to_string(op);
    if (strcmp(seps, "unknown") == 0)
        seps = "";
    // The first piece between operator characters.
    const char *p = text + strspn(text, seps);
    std::string piece(p, strcspn(p, seps));
    return number(piece.c_str());
}

int genres_evaluate_genres_criteria(long value, const char *up_criteria, cl_clogh *log)
{
    if (value == 0)
        return GENRES_STATUS_UNKNOWN;
    int op = genres_get_operator_from_up_criteria(up_criteria);
    if (op == GENRES_OP_NONE) {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_RES,
                "Bad value for up_criteria ingenres_evaluate_genres_criteria:%s.\n",
                up_criteria ? up_criteria : "");
        return GENRES_STATUS_UNKNOWN;
    }
    long n = genres_extract_value_from_up_criteria(op, up_criteria);
    bool up = false;
    switch (op) {
    case GENRES_OP_EQ: up = value == n; break;
    case GENRES_OP_NE: up = value != n; break;
    case GENRES_OP_LT: up = value < n; break;
    case GENRES_OP_GT: up = value > n; break;
    case GENRES_OP_LE: up = value <= n; break;
    default: up = value >= n; break;
    }
    return up ? GENRES_STATUS_UP : GENRES_STATUS_DOWN;
}

int genres_get_genres_type_from_yo(yo *map)
{
    return same(text_of(map, "genres_type"), "simple") ? GENRES_TYPE_SIMPLE : GENRES_TYPE_EXTENDED;
}

int genres_check_pkg_genres_availability_on_node(yo *resources, const char *pkg,
                                                 const char *node, int only_before_start,
                                                 int operation, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_RES,
            "Check availability of all generic resources configured in package \"%s\" on node \"%s\".",
            pkg ? pkg : "", node ? node : "");
    if (resources == nullptr || !yo_is_list(resources) || pkg == nullptr || node == nullptr)
        return 0;
    bool failed = false;
    for (int i = 0; i < yo_list_size(resources); i++) {
        yo *res = yo_get_yo(resources, std::to_string(i).c_str());
        yo *entry = find_in(res, "pkgs", "pkg_name", pkg);
        if (entry == nullptr)
            continue;
        if (only_before_start && same(text_of(entry, "eval_type"), GENRES_EVAL_DURING))
            continue;
        if (genres_get_genres_type_from_yo(res) == GENRES_TYPE_EXTENDED &&
            text_of(entry, "up_criteria") == nullptr)
            continue;
        if (resource_fails(res, entry, pkg, node, operation, log))
            failed = true;
    }
    if (failed && operation == GENRES_CHECK_PKG_RUN) {
        say("ERROR: Package \"%s\" configured with one or more simple/extended generic resources of "
            "evaluation type \"%s\".\n",
            pkg, GENRES_EVAL_BEFORE);
        say("The package \"%s\" can be started on node \"%s\" only if all such resources are up on "
            "the node.\n",
            pkg, node);
    }
    return failed ? -1 : 0;
}

int hxdlm_check(void *)
{
    return 0;
}

int hxdlm_info(void *, void *)
{
    return -1;
}
