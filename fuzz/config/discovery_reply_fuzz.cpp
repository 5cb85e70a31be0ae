// Fuzzes the readers of three node replies a command gets from the
// configuration daemons: the release reply, the service reply of a Windows
// node and the security-version reply. The first byte picks the reader
// (and, for the service reply, whether a count is expected); the rest is
// the reply as received. A reader either refuses the reply with EPROTO or
// gives texts that end inside their fields and entries that came from
// inside the reply.
#include <errno.h>
#include <string.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

namespace {

void must_refuse_with_eproto(int rc)
{
    if (rc != 0 && errno != EPROTO)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    clog_global_max_level = -1;
    const uint8_t pick = data[0];
    const uint8_t *msg = data + 1;
    const size_t len = size - 1;
    switch (pick % 3) {
    case 0: {
        cf_release_reply r;
        memset(&r, 0x55, sizeof r);
        errno = 0;
        int rc = cf_release_reply_decode(msg, len, &r);
        must_refuse_with_eproto(rc);
        if (rc == 0 && (len < CF_RELEASE_MSG_FIXED || strnlen(r.os_release, sizeof r.os_release) == sizeof r.os_release ||
                        !std::isfinite(r.release) || r.release < 0 || r.release >= 1000))
            abort();
        break;
    }
    case 1: {
        cf_service_entry *e = nullptr;
        int count = -1;
        const int expect = (pick & 0x80) != 0 ? int(pick & 0x0f) : -1;
        errno = 0;
        int rc = cf_service_reply_decode(msg, len, expect, &e, &count);
        must_refuse_with_eproto(rc);
        if (rc == 0) {
            if (e == nullptr || count < 0 || count > CF_SERVICE_ENTRIES_MAX || (expect >= 0 && count != expect) ||
                size_t(count) * CF_SERVICE_ENTRY_LEN > len)
                abort();
            for (int i = 0; i < count; i++)
                if (strnlen(e[i].name, sizeof e[i].name) == sizeof e[i].name)
                    abort();
        } else if (e != nullptr || count != 0) {
            abort();
        }
        hm_free(e);
        break;
    }
    default: {
        cf_security_version_reply r;
        memset(&r, 0x55, sizeof r);
        errno = 0;
        int rc = cf_security_version_reply_decode(msg, len, &r);
        must_refuse_with_eproto(rc);
        if (rc == 0 && (strnlen(r.version, sizeof r.version) == sizeof r.version ||
                        (r.status != 0 && r.version[0] != '\0')))
            abort();
        break;
    }
    }
    return 0;
}
