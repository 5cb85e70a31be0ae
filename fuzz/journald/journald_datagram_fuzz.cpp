// Arbitrary bytes as a datagram to the logging daemon, and as a socket
// table it reads a sender's owner from. Nothing may crash or read past the
// bytes, and a datagram the decoder takes must hold what it says: its
// texts end inside the bytes, a file name is absolute, and the text's
// length is that of the text.
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "journald/journald.h"
#include "utils/core/cl_log_hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy: a read past its end is a report.
    std::vector<uint8_t> buf(data, data + size);
    jd_datagram m;
    const char *why = nullptr;
    if (jd_decode(buf.data(), buf.size(), &m, &why) == 0) {
        const uint8_t *end = buf.data() + buf.size();
        auto inside = [&](const char *p) {
            return p != nullptr && (const uint8_t *)p >= buf.data() && (const uint8_t *)p < end &&
                   memchr(p, '\0', (size_t)(end - (const uint8_t *)p)) != nullptr;
        };
        switch (m.type) {
        case HXJOURNALD_MSG_SYSLOG:
            if (!inside(m.tag) || !inside(m.text) || strlen(m.text) != m.text_len)
                __builtin_trap();
            break;
        case HXJOURNALD_MSG_LOCAL_LOG:
            if (!inside(m.file) || m.file[0] != '/' || !inside(m.text) || strlen(m.text) != m.text_len)
                __builtin_trap();
            break;
        case HXJOURNALD_MSG_CLOSE_LOG:
            if (!inside(m.file) || m.file[0] != '/')
                __builtin_trap();
            break;
        default:
            __builtin_trap();
        }
    } else if (why == nullptr) {
        __builtin_trap();
    }
    uid_t uid = 12345;
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (size >= 2)
        (void)jd_udp_table_owner(text.data(), text.size(), (uint16_t)(data[0] << 8 | data[1]), &uid);
    return 0;
}
