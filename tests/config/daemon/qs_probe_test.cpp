// The quorum-server probe's texts: the version request byte for byte, the
// reply reader over a table of replies, and the request reader's limits.
// Probes against the scriptable test server run on harness nodes
// (e2e/cfgd_qs_probe_test.cpp).
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/daemon/cfgd_net.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

TEST(QsProbeText, VersionRequestOneElementALine)
{
    EXPECT_EQ("op=\nversn\n|;\nreqN=\n2\n|;\nversn=\n4\n|;\nqs_smart_logic=\nok\n|;\n@",
              qs_version_request(2, 4));
    EXPECT_EQ("op=\nversn\n|;\nreqN=\n17\n|;\nversn=\n2\n|;\nqs_smart_logic=\nok\n|;\n@",
              qs_version_request(17, 2));
}

TEST(QsProbeText, ReplyReader)
{
    hmtest::LogCapture logs;
    const char *ok4 = "op=rply|;\nrepN=5|;\nstat=ok|;\nqsid=srv-A|;\nqs_smart_logic=true|;\n";
    struct Row {
        const char *what;
        const char *text;
        int qm;
        int result;
        const char *qsid;
    } rows[] = {
        {"ok, identity, smart logic", ok4, 4, 0, "srv-A"},
        {"no smart-logic keyword", "op=rply|;\nrepN=5|;\nstat=ok|;\nqsid=srv-A|;\n", 4, 126, "srv-A"},
        {"version 2 reads no identity", "op=rply|;\nrepN=5|;\nstat=ok|;\nqs_smart_logic=true|;\n", 2,
         0, ""},
        {"smart logic off still answers", "op=rply|;\nrepN=5|;\nstat=ok|;\nqsid=B|;\nqs_smart_logic=false|;\n",
         4, 0, "B"},
        {"the probe's own layout", "op=\nrply\n|;\nrepN=\n5\n|;\nstat=\nok\n|;\nqsid=\nX\n|;\n", 4, 126, "X"},
        {"another request's number", "op=rply|;\nrepN=4|;\nstat=ok|;\nqsid=A|;\n", 4, EBADMSG, ""},
        {"a number with a tail", "op=rply|;\nrepN=5x|;\nstat=ok|;\nqsid=A|;\n", 4, EBADMSG, ""},
        {"not a reply", "op=ping|;\nrepN=5|;\nstat=ok|;\n", 4, EBADMSG, ""},
        {"no op", "repN=5|;\nstat=ok|;\n", 4, EBADMSG, ""},
        {"no status", "op=rply|;\nrepN=5|;\n", 4, EBADMSG, ""},
        {"no identity at version 4", "op=rply|;\nrepN=5|;\nstat=ok|;\n", 4, EBADMSG, ""},
        {"denied", "op=rply|;\nrepN=5|;\nstat=access_denied|;\n", 4, EACCES, ""},
        {"old server", "op=rply|;\nrepN=5|;\nstat=unsupported_version|;\n", 2, ENOTTY, ""},
        {"old server 2", "op=rply|;\nrepN=5|;\nstat=unsupported_version2|;\n", 4, ENOTTY, ""},
        {"unknown status", "op=rply|;\nrepN=5|;\nstat=busy|;\n", 4, EBADMSG, ""},
        {"smart logic out of place", "op=rply|;\nrepN=5|;\nqs_smart_logic=true|;\nstat=ok|;\n", 4,
         EBADMSG, ""},
        {"smart logic without terminator", "op=rply|;\nrepN=5|;\nstat=ok|;\nqsid=A|;\nqs_smart_logic=true",
         4, EBADMSG, "A"},
        {"a line without terminator", "op=rply\nrepN=5|;\n", 4, EBADMSG, ""},
        {"empty", "", 4, EBADMSG, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string qsid = "stale";
        EXPECT_EQ(r.result, qs_parse_version_reply(r.text, "10.0.0.9", 5, r.qm, &qsid));
        EXPECT_EQ(r.qsid, qsid);
    }
    EXPECT_GE(logs.count("qc_parse_msg_reply: reply(4) without request(5)."), 1);
}

// An op-62 request of the given version: the time-out, then the address
// word (below 20) or the offset of text.
std::vector<uint8_t> request(uint32_t version, uint32_t timeout, uint32_t word36,
                             const std::string &text, bool nul = true)
{
    std::vector<uint8_t> m(40, 0);
    hm_put_be32(&m[0], version);
    hm_put_be32(&m[4], QS_PROBE_REQ);
    hm_put_be32(&m[32], timeout);
    hm_put_be32(&m[36], version >= 20 ? 40 : word36);
    m.resize(40 + text.size() + (nul ? 1 : 0), 0);
    memcpy(m.data() + 40, text.data(), text.size());
    return m;
}

TEST(QsProbeText, RequestReader)
{
    const std::string a45(45, '1'), a46(46, '1');
    struct Row {
        const char *what;
        std::vector<uint8_t> msg;
        int rc;
        std::vector<std::string> addrs;
    } rows[] = {
        {"one address", request(20, 60, 0, "10.0.0.9"), 0, {"10.0.0.9"}},
        {"two addresses", request(20, 60, 0, "10.0.0.9|fd00::9"), 0, {"10.0.0.9", "fd00::9"}},
        {"a trailing bar", request(20, 60, 0, "10.0.0.9|"), 0, {"10.0.0.9"}},
        {"version 19: one IPv4 word", request(19, 60, 0x0a000009, ""), 0, {"10.0.0.9"}},
        {"45 characters", request(20, 60, 0, a45), 0, {a45}},
        {"46 characters", request(20, 60, 0, a46), EINVAL, {}},
        {"three addresses", request(20, 60, 0, "1.1.1.1|2.2.2.2|3.3.3.3"), EINVAL, {}},
        {"no address", request(20, 60, 0, "|"), EINVAL, {}},
        {"1000 characters", request(20, 60, 0, std::string(1000, 'a')), EINVAL, {}},
        {"no terminator", request(20, 60, 0, "10.0.0.9", false), EINVAL, {}},
        {"time-out 0", request(20, 0, 0, "10.0.0.9"), EINVAL, {}},
        {"time-out 301", request(20, 301, 0, "10.0.0.9"), EINVAL, {}},
        {"time-out 300", request(20, 300, 0, "10.0.0.9"), 0, {"10.0.0.9"}},
        {"fixed part cut", std::vector<uint8_t>(36, 0), EINVAL, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        cfgd_qs_probe_req req;
        EXPECT_EQ(r.rc, cfgd_qs_probe_req_read(r.msg.data(), uint32_t(r.msg.size()), &req));
        EXPECT_EQ(r.addrs, req.addrs);
        EXPECT_EQ(r.rc != 0, req.why != nullptr);
    }
}

} // namespace
