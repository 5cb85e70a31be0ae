// OSTREL resource value tests (see cl_ostrel.h).
#include "res/cl_ostrel.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

namespace {

const struct {
    uint32_t op;
    const char *text;
} operators[] = {
    {OSTREL_OP_GT, ">"}, {OSTREL_OP_GE, ">="}, {OSTREL_OP_LT, "<"},
    {OSTREL_OP_LE, "<="}, {OSTREL_OP_EQ, "="}, {OSTREL_OP_NE, "!="},
};

bool is_text_type(uint32_t type)
{
    return type == OSTREL_TYPE_STRING || type == OSTREL_TYPE_STRING2;
}

uint32_t res_type(const void *res)
{
    return hm_get_be32(res);
}

double get_be_double(const void *p)
{
    uint64_t bits = hm_get_be64(p);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace

int cl_ostrel_get_status_state(const void *current, const char *name, uint32_t type, uint32_t op,
                               const void *ref, uint32_t ref_len, int *status)
{
    (void)name;
    (void)ref_len;
    const uint8_t *cur = static_cast<const uint8_t *>(current);
    int order = 0;
    switch (type) {
    case OSTREL_TYPE_STRING:
    case OSTREL_TYPE_STRING2: {
        const char *text = reinterpret_cast<const char *>(cur + hm_get_be32(cur + OSTREL_VAL_TEXT_OFF));
        order = strcmp(static_cast<const char *>(ref), text);
        break;
    }
    case OSTREL_TYPE_INT32: {
        int32_t c = static_cast<int32_t>(hm_get_be32(cur + OSTREL_VAL_INT_OFF));
        int32_t r = static_cast<int32_t>(hm_get_be32(ref));
        order = c > r ? 1 : c < r ? -1 : 0;
        break;
    }
    case OSTREL_TYPE_UINT32: {
        uint32_t c = hm_get_be32(cur + OSTREL_VAL_UINT_OFF);
        uint32_t r = hm_get_be32(ref);
        order = c > r ? 1 : c < r ? -1 : 0;
        break;
    }
    case OSTREL_TYPE_FLOAT: {
        const char *text = reinterpret_cast<const char *>(cur + hm_get_be32(cur + OSTREL_VAL_TEXT_OFF));
        double c = strtod(text, nullptr);
        double r = get_be_double(ref);
        order = c > r ? 1 : c < r ? -1 : 0;
        break;
    }
    default:
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Invalid resource type %d\n",
                (int)type);
        return EINVAL;
    }
    bool holds;
    switch (op) {
    case OSTREL_OP_GT: holds = order > 0; break;
    case OSTREL_OP_GE: holds = order >= 0; break;
    case OSTREL_OP_LT: holds = order < 0; break;
    case OSTREL_OP_LE: holds = order <= 0; break;
    case OSTREL_OP_EQ: holds = order == 0; break;
    case OSTREL_OP_NE: holds = order != 0; break;
    default:
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Invalid resource operator %d\n",
                (int)op);
        return EINVAL;
    }
    *status = holds ? OSTREL_STATUS_UP : OSTREL_STATUS_DOWN;
    return 0;
}

const void *cl_ostrel_get_bconfig_value(const void *res, const void *crit, int which)
{
    uint32_t type = res_type(res);
    if (!is_text_type(type) && type != OSTREL_TYPE_INT32 && type != OSTREL_TYPE_UINT32 &&
        type != OSTREL_TYPE_FLOAT) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UNK, "Unknown resource type\n");
        return nullptr;
    }
    return static_cast<const uint8_t *>(crit) + (which == 0 ? OSTREL_CRIT_VALUE1 : OSTREL_CRIT_VALUE2);
}

uint32_t cl_ostrel_get_bconfig_value_length(const void *res, const void *crit, int which)
{
    uint32_t type = res_type(res);
    if (is_text_type(type)) {
        const char *v = static_cast<const char *>(cl_ostrel_get_bconfig_value(res, crit, which));
        size_t cap = which == 0 ? OSTREL_CRIT_OP1 - OSTREL_CRIT_VALUE1
                                : OSTREL_CRIT_OP2 - OSTREL_CRIT_VALUE2;
        return static_cast<uint32_t>(strnlen(v, cap) + 1);
    }
    if (type == OSTREL_TYPE_INT32 || type == OSTREL_TYPE_UINT32)
        return 4;
    if (type == OSTREL_TYPE_FLOAT)
        return 8;
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UNK, "Unknown resource type\n");
    return 0;
}

int cl_ostrel_get_bconfig_status_state(const void *current, const void *res, const void *crit,
                                       int *status)
{
    if (current == nullptr) {
        *status = OSTREL_STATUS_DOWN;
        return 0;
    }
    const uint8_t *c = static_cast<const uint8_t *>(crit);
    uint32_t type = res_type(res);
    const void *v1 = cl_ostrel_get_bconfig_value(res, crit, 0);
    if (v1 == nullptr)
        return EINVAL;
    int rc = cl_ostrel_get_status_state(current, nullptr, type, hm_get_be32(c + OSTREL_CRIT_OP1), v1,
                                        cl_ostrel_get_bconfig_value_length(res, crit, 0), status);
    if (rc != 0)
        return rc;
    uint32_t op2 = hm_get_be32(c + OSTREL_CRIT_OP2);
    if (*status == OSTREL_STATUS_UP && op2 != 0)
        rc = cl_ostrel_get_status_state(current, nullptr, type, op2,
                                        cl_ostrel_get_bconfig_value(res, crit, 1),
                                        cl_ostrel_get_bconfig_value_length(res, crit, 1), status);
    return rc;
}

void cl_ostrel_log_res_value(const char *name, const void *current_host, cl_clogh *log)
{
    const uint8_t *cur = static_cast<const uint8_t *>(current_host);
    uint16_t type;
    memcpy(&type, cur + OSTREL_VAL_TYPE_OFF, 2);
    uint32_t text_off, u;
    int32_t i;
    memcpy(&text_off, cur + OSTREL_VAL_TEXT_OFF, 4);
    memcpy(&i, cur + OSTREL_VAL_INT_OFF, 4);
    memcpy(&u, cur + OSTREL_VAL_UINT_OFF, 4);
    const char *text = reinterpret_cast<const char *>(cur + text_off);
    switch (type) {
    case OSTREL_TYPE_STRING:
    case OSTREL_TYPE_STRING2:
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_UNK, "Resource %s set to \"%s\".\n", name, text);
        break;
    case OSTREL_TYPE_INT32:
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_UNK, "Resource %s set to %d.\n", name, (int)i);
        break;
    case OSTREL_TYPE_UINT32:
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_UNK, "Resource %s set to 0x%08x.\n", name, u);
        break;
    case OSTREL_TYPE_FLOAT:
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_UNK, "Resource %s set to %s.\n", name, text);
        break;
    default:
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unknown Resource data type %d.\n",
                (int)type);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK,
                "Resource %s is assumed to be unavailable.\n", name);
        break;
    }
}

const char *cl_ostrel_operator_to_string(uint32_t op)
{
    for (const auto &o : operators)
        if (o.op == op)
            return o.text;
    return "unknown";
}

uint32_t cl_ostrel_operator_from_string(const char *text)
{
    if (text == nullptr)
        return 0;
    for (const auto &o : operators)
        if (strcmp(o.text, text) == 0)
            return o.op;
    return 0;
}
