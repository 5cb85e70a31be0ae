// Fuzzes the quorum-server probe's reply reader: the first byte picks the
// QM version (2 or 4) and the request number (the byte itself), the rest
// is the reply text as the probe keeps it (up to 999 characters before
// "@", cut at its first NUL). The reader must answer one of its results
// and give a server identity only with "ok" at QM version 4.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/daemon/cfgd_net.h"
#include "utils/core/cl_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    clog_global_max_level = -1;
    const int qm = (data[0] & 1) ? 4 : 2;
    const uint32_t reqn = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    if (text.size() > QS_RECV_BUF - 1)
        text.resize(QS_RECV_BUF - 1);
    std::string qsid;
    int rc = qs_parse_version_reply(text.c_str(), "10.0.0.9", reqn, qm, &qsid);
    if (rc != 0 && rc != 126 && rc != 13 && rc != 25 && rc != 74)
        abort();
    if (!qsid.empty() && qm != 4)
        abort();
    return 0;
}
