// hxfiled's request handler (see hxfiled.h).
#include "dfa/hxfiled.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/core/cf_file_local.h"
#include "dfa/dfa.h"
#include "utd/cl_utd_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"

#define FLD(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DFA, __VA_ARGS__)

namespace {

hxfiled_writer writer = cf_mem_to_local_file;
hxfiled_installer installer = cf_local_file_exchange;

const char *const kKeys[] = {"FILE_NAME", "FILE_MODE", "FILE_UID", "FILE_GID"};

// A number key: false when missing or not a 32-bit decimal number.
bool number(const cl_utd_msg *req, const char *key, uint32_t *out)
{
    const char *v = cl_utd_msg_get_str_value(req, key);
    if (v == nullptr || *v == '\0')
        return false;
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    if (*end != '\0' || n < INT32_MIN || n > UINT32_MAX)
        return false;
    *out = uint32_t(n);
    return true;
}

} // namespace

void hxfiled_set_writer(hxfiled_writer w) { writer = w != nullptr ? w : cf_mem_to_local_file; }
void hxfiled_set_installer(hxfiled_installer i) { installer = i != nullptr ? i : cf_local_file_exchange; }

int hxfiled_save(const cl_utd_msg *req)
{
    for (const char *k : kKeys)
        if (cl_utd_msg_get_str_value(req, k) == nullptr) {
            FLD(CL_LOG_EXTERNAL_ERROR, 0, "File save request without %s refused\n", k);
            return -1;
        }
    const char *name = cl_utd_msg_get_str_value(req, "FILE_NAME");
    cf_file_attr attr{};
    if (!number(req, "FILE_MODE", &attr.mode) || !number(req, "FILE_UID", &attr.uid) ||
        !number(req, "FILE_GID", &attr.gid)) {
        FLD(CL_LOG_EXTERNAL_ERROR, 0, "File save request for %s with a bad mode, uid or gid refused\n", name);
        return -1;
    }
    uint32_t length = 0;
    const void *data = cl_utd_msg_get_binary_value(req, &length);
    attr.size = length;
    int rc = writer(name, data, length, &attr, nullptr);
    char path[PLATFORM_VAR_BUF_SIZE];
    const char *shown = expand_platform_vars(name, path, sizeof path) == 0 ? path : name;
    FLD(CL_LOG_ACTION, 0, "Updated file %s (length = %d).\n", shown, int(length));
    return rc == 0 ? 0 : -1;
}

int hxfiled_install(const cl_utd_msg *req)
{
    const char *name = cl_utd_msg_get_str_value(req, "FILE_NAME");
    // The name's length is bounded by the request's form.
    if (name == nullptr || *name == '\0') {
        FLD(CL_LOG_EXTERNAL_ERROR, 0, "File install request without FILE_NAME refused\n");
        return -1;
    }
    const std::string staged = std::string(name) + DFA_STAGED_SUFFIX;
    char path[PLATFORM_VAR_BUF_SIZE];
    const char *shown = expand_platform_vars(name, path, sizeof path) == 0 ? path : name;
    if (installer(staged.c_str(), name, nullptr) != 0) {
        FLD(CL_LOG_EXTERNAL_ERROR, 0, "Unable to install file %s from %s%s: %s\n", shown, shown, DFA_STAGED_SUFFIX,
            strerror(errno));
        return -1;
    }
    FLD(CL_LOG_ACTION, 0, "Installed file %s.\n", shown);
    return 0;
}

cl_utd_msg *hxfiled_request_handler(const cl_utd_msg *req)
{
    const char *type = cl_utd_msg_get_msg_type(req);
    FLD(CL_LOG_ACTION, 0, "Received message type %s from hxcored\n", type);
    if (strcmp(type, HXFILED_SAVE) == 0) {
        hxfiled_save(req);
        return nullptr;
    }
    if (strcmp(type, HXFILED_SAVE_W_REPLY) == 0)
        return cl_utd_reply_msg_create(HXFILED_REPLY, uint32_t(hxfiled_save(req)));
    if (strcmp(type, HXFILED_INSTALL_W_REPLY) == 0)
        return cl_utd_reply_msg_create(HXFILED_REPLY, uint32_t(hxfiled_install(req)));
    FLD(CL_LOG_EXTERNAL_ERROR, 0, "Unknown message type %s refused\n", type);
    return cl_utd_reply_msg_create(HXFILED_REPLY, uint32_t(-1));
}
