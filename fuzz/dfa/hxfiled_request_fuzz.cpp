// Arbitrary bytes as the local-communication form of a request to hxfiled,
// decoded and handed to its request handler with the writer replaced (the
// input must not choose what is written on this machine). Nothing may
// crash or leak; a reply is FILE_SAVE_REPLY with 0 or -1; only a save
// naming FILE_NAME, FILE_MODE, FILE_UID and FILE_GID as numbers reaches
// the writer, with the request's bytes; only an install naming FILE_NAME
// reaches the installer (replaced too), with that name and its staged one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/core/cf_file_local.h"
#include "dfa/dfa.h"
#include "dfa/hxfiled.h"
#include "utd/cl_utd_msg.h"
#include "utils/core/cl_log.h"

namespace {

int writes;
std::string written;

int record(const char *path, const void *data, size_t len, const cf_file_attr *attr, cl_clogh *)
{
    if (path == nullptr || attr == nullptr || (len > 0 && data == nullptr))
        abort();
    writes++;
    written.assign(static_cast<const char *>(data ? data : ""), len);
    return attr->mode & 1 ? -1 : 0;
}

int installs;

int record_install(const char *staged, const char *path, cl_clogh *)
{
    if (staged == nullptr || path == nullptr || std::string(staged) != std::string(path) + DFA_STAGED_SUFFIX)
        abort();
    installs++;
    return path[0] == 'x' ? -1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (clog_global_max_level = -1, hxfiled_set_writer(record),
                         hxfiled_set_installer(record_install), true);
    (void)quiet;
    if (size > (1 << 16))
        return 0;
    // As in the daemon: the content is written from where it lies in the form.
    cl_utd_msg *req = utd_view_utd_msg_from_lcomm_msg(data, static_cast<uint32_t>(size));
    if (req == nullptr)
        return 0;
    writes = installs = 0;
    written.clear();
    cl_utd_msg *reply = hxfiled_request_handler(req);
    std::string type = cl_utd_msg_get_msg_type(req);
    bool save = type == HXFILED_SAVE || type == HXFILED_SAVE_W_REPLY;
    bool install = type == HXFILED_INSTALL_W_REPLY;
    if ((!save && writes != 0) || (!install && installs != 0))
        abort();
    if ((type == HXFILED_SAVE) != (reply == nullptr))
        abort();
    if (reply != nullptr) {
        uint32_t st = cl_utd_reply_msg_get_status(reply);
        if (strcmp(cl_utd_msg_get_msg_type(reply), HXFILED_REPLY) != 0 || (st != 0 && st != uint32_t(-1)))
            abort();
        if (st == 0 && writes + installs != 1)
            abort();
    }
    if (writes == 1) {
        for (const char *k : {"FILE_NAME", "FILE_MODE", "FILE_UID", "FILE_GID"})
            if (cl_utd_msg_get_str_value(req, k) == nullptr)
                abort();
        uint32_t len = 0;
        const void *bytes = cl_utd_msg_get_binary_value(req, &len);
        if (written != std::string(static_cast<const char *>(bytes ? bytes : ""), len))
            abort();
    }
    cl_utd_msg_free(&reply);
    cl_utd_msg_free(&req);
    return 0;
}
