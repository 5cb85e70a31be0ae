// The requests of remote command execution as the configuration daemon
// reads them, and the edge layouts: no arguments, no log text, the labels
// that carry arguments.
#include "config/model/cf_rexec.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/daemon/cfgd.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

std::vector<uint8_t> take(uint8_t *m, uint32_t len)
{
    std::vector<uint8_t> b(m, m + len);
    hm_free(m);
    return b;
}

// The request that build makes, as bytes (build fills *len first).
template <typename Build>
std::vector<uint8_t> built(uint32_t *len, Build build)
{
    uint8_t *m = build();
    return take(m, *len);
}

uint32_t word(const std::vector<uint8_t> &b, size_t at) { return hm_get_be32(b.data() + at); }

TEST(RexecRequest, TheDaemonReadsBackEveryField)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    std::string a0 = "/bin/sh", a1 = "-c", a2 = "echo one two", e0 = "TZ=UTC", e1 = "LANG=C";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    char *envp[] = {e0.data(), e1.data(), nullptr};
    for (uint32_t mode : {1u, 2u}) {
        uint32_t len = 0;
        std::vector<uint8_t> b = built(&len, [&] { return cf_build_rexec_req("$HMSBIN/tool", argv, envp, mode, "started by a test", &len); });
        ASSERT_EQ(b.size(), len);
        EXPECT_EQ(len % 4, 0u);
        EXPECT_EQ(word(b, 4), uint32_t(REXEC_REQ));
        cfgd_exec_req r;
        ASSERT_EQ(cfgd_exec_req_read(b.data(), len, &r), 0);
        EXPECT_EQ(r.type, mode);
        EXPECT_EQ(r.path, "$HMSBIN/tool");
        EXPECT_EQ(r.args, (std::vector<std::string>{a0, a1, a2}));
        EXPECT_EQ(r.env, (std::vector<std::string>{e0, e1}));
        EXPECT_EQ(r.audit, "started by a test");
    }
}

TEST(RexecRequest, WithoutArgumentsOrLogTextTheTablesPointBehindThePath)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    uint32_t len = 0;
    std::vector<uint8_t> b = built(&len, [&] { return cf_build_rexec_req("/bin/true", nullptr, nullptr, 1, nullptr, &len); });
    uint32_t path = CF_REXEC_REQ_FIXED + uint32_t(cf_local_hdr_length);
    EXPECT_EQ(word(b, 36), path);
    EXPECT_EQ(word(b, 40), 10u);
    uint32_t behind = path + 12; // "/bin/true" and its NUL, padded to 4
    EXPECT_EQ(word(b, 44), behind);
    EXPECT_EQ(word(b, 48), 0u);
    EXPECT_EQ(word(b, 52), behind);
    EXPECT_EQ(word(b, 56), 0u);
    EXPECT_EQ(word(b, 68), 0u);
    EXPECT_EQ(word(b, 72), 0u);
    ASSERT_EQ(len, behind + 4);
    EXPECT_EQ(word(b, behind), 0u) << "ends with 4 zero bytes";
    cfgd_exec_req r;
    ASSERT_EQ(cfgd_exec_req_read(b.data(), len, &r), 0);
    EXPECT_TRUE(r.args.empty() && r.env.empty() && r.audit.empty());
}

TEST(RexecRequest, OnlyTheDisplayLabelsCarryArgumentsInAnyCase)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    std::string a0 = "x", a1 = "-v";
    char *argv[] = {a0.data(), a1.data(), nullptr};
    struct Row {
        const char *label;
        uint32_t op;
    } rows[] = {{"hxdrillshow", KNOWN_CMD_EXEC_REQ_ARGS},
                {"HXDRILLSHOW", KNOWN_CMD_EXEC_REQ_ARGS},
                {"HxStatsView", KNOWN_CMD_EXEC_REQ_ARGS},
                {"who", KNOWN_CMD_EXEC_REQ},
                {"hxdrillshow2", KNOWN_CMD_EXEC_REQ}};
    for (const Row &row : rows) {
        uint32_t len = 0;
        std::vector<uint8_t> b = built(&len, [&] { return cf_build_known_cmd_req(row.label, argv, nullptr, &len); });
        EXPECT_EQ(word(b, 4), row.op) << row.label;
        uint32_t fixed = row.op == KNOWN_CMD_EXEC_REQ ? 40 : 56;
        uint32_t label = fixed + uint32_t(cf_local_hdr_length);
        EXPECT_EQ(word(b, 32), label) << row.label;
        EXPECT_EQ(word(b, 36), strlen(row.label) + 1) << row.label;
        EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + label), row.label);
        if (row.op == KNOWN_CMD_EXEC_REQ) {
            EXPECT_EQ(len, label + cf_pad4(strlen(row.label) + 1)) << "no arguments travel";
            continue;
        }
        EXPECT_EQ(word(b, 44), 2u);
        EXPECT_EQ(word(b, 52), 0u);
        uint32_t table = word(b, 40);
        EXPECT_EQ(table, label + cf_pad4(strlen(row.label) + 1));
        EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + word(b, table + 8)), "-v");
    }
}

TEST(RexecRequest, FreeingResultsClearsThePointerAndToleratesNone)
{
    auto *out = static_cast<cmd_output *>(hm_alloc(2 * sizeof(cmd_output)));
    out[0].output = hm_strdup("text");
    cf_free_cmd_output(&out, 2);
    EXPECT_EQ(out, nullptr);
    cf_free_cmd_output(&out, 2);
    cf_free_cmd_output(nullptr, 0);
}

} // namespace
