// The volume-group query's pieces in process: the request reader (chain
// links, sizes and bounds), the vgdisplay line parser and the reply's
// layout, and the field splitter.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/daemon/cfgd_storage.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

// A request with the groups back to back from 44 (no sender texts), each
// descriptor holding its name and, at 60, a requester's count.
std::vector<uint8_t> request(const std::vector<std::string> &names)
{
    std::vector<uint8_t> b(44 + CFGD_VGD_SIZE * names.size(), 0);
    hm_put_be32(&b[0], 33);
    hm_put_be32(&b[4], 24);
    hm_put_be32(&b[8], uint32_t(b.size())); // no host text behind the descriptors
    hm_put_be32(&b[16], uint32_t(b.size()));
    hm_put_be32(&b[32], 44);
    hm_put_be32(&b[36], uint32_t(names.size()));
    for (size_t i = 0; i < names.size(); i++) {
        uint8_t *d = &b[44 + CFGD_VGD_SIZE * i];
        hm_put_be32(d, i + 1 < names.size() ? uint32_t(44 + CFGD_VGD_SIZE * (i + 1)) : 0);
        memcpy(d + 4, names[i].data(), names[i].size());
        hm_put_be32(d + 60, 99);
        memcpy(d + 80, "requester-id", 12);
    }
    return b;
}

TEST(LvmQuery, RequestReader)
{
    cfgd_lvm_req req;
    auto b = request({"/dev/vg1", "vg2", "vg3"});
    ASSERT_EQ(cfgd_lvm_req_read(b.data(), uint32_t(b.size()), &req), 0);
    ASSERT_EQ(req.vgs.size(), 3u);
    EXPECT_STREQ(reinterpret_cast<const char *>(req.vgs[2].data() + 4), "vg3");
    auto one = request({"only"});
    ASSERT_EQ(cfgd_lvm_req_read(one.data(), uint32_t(one.size()), &req), 0);
    EXPECT_EQ(req.vgs.size(), 1u);
    auto none = request({});
    ASSERT_EQ(cfgd_lvm_req_read(none.data(), uint32_t(none.size()), &req), 0);
    EXPECT_TRUE(req.vgs.empty());

    struct Bad {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
    } bad[] = {
        {"count past the message", [](std::vector<uint8_t> &m) { hm_put_be32(&m[36], 4); }},
        {"count above the limit", [](std::vector<uint8_t> &m) { hm_put_be32(&m[36], 1025); }},
        {"chain backwards", [](std::vector<uint8_t> &m) { hm_put_be32(&m[44 + CFGD_VGD_SIZE], 44); }},
        {"chain loops on itself", [](std::vector<uint8_t> &m) { hm_put_be32(&m[44], 44); }},
        {"first outside", [](std::vector<uint8_t> &m) { hm_put_be32(&m[32], 0xFFFFFFF0u); }},
        {"size 0", [](std::vector<uint8_t> &m) { hm_put_be32(&m[44], 0); }},
        {"chain leaves", [](std::vector<uint8_t> &m) { hm_put_be32(&m[44 + CFGD_VGD_SIZE], uint32_t(m.size() - 10)); }},
    };
    for (const Bad &x : bad) {
        auto m = request({"a", "b", "c"});
        x.spoil(m);
        EXPECT_EQ(cfgd_lvm_req_read(m.data(), uint32_t(m.size()), &req), EINVAL) << x.what;
        EXPECT_TRUE(req.vgs.empty()) << x.what;
        EXPECT_NE(req.why, nullptr) << x.what;
    }
    auto truncated = request({"a"});
    truncated.resize(40);
    EXPECT_EQ(cfgd_lvm_req_read(truncated.data(), uint32_t(truncated.size()), &req), EINVAL);
}

TEST(LvmQuery, ParseAndReply)
{
    auto b = request({"/dev/vgdata", "vgtwo", "unknown", "vgshort"});
    cfgd_lvm_req req;
    ASSERT_EQ(cfgd_lvm_req_read(b.data(), uint32_t(b.size()), &req), 0);
    std::vector<cfgd_vg_answer> answers(req.vgs.size());
    const std::string out = "  vgdata|3|UUID-A|/dev/loop1\n"
                            "\tvgdata|3|UUID-A|/dev/loop2\n"
                            "  vgdata|3|UUID-A|/dev/loop3\n"
                            "  stranger|1|UUID-X|/dev/sdz\n"
                            "  vgtwo|1|UUID-B|/dev/loop4\n"
                            "  vgshort|3|UUID-C|/dev/loop5\n"
                            "  vgshort|3|UUID-C|/dev/loop6\n";
    cfgd_vgdisplay_parse(out, req.vgs, 0, req.vgs.size(), &answers);
    EXPECT_EQ(answers[0].pvs, (std::vector<std::string>{"/dev/loop1", "/dev/loop2", "/dev/loop3"}));
    EXPECT_EQ(answers[0].vg_id, "UUID-A");
    EXPECT_FALSE(answers[2].reported);
    EXPECT_EQ(answers[3].pvs, (std::vector<std::string>{"/dev/loop5", "/dev/loop6", ""}));

    auto r = cfgd_lvm_reply(req.vgs, answers);
    ASSERT_EQ(r.size(), 44u + 4 * CFGD_VGD_SIZE + 7 * CFGD_PVD_SIZE);
    EXPECT_EQ(hm_get_be32(&r[4]), 25u);
    EXPECT_EQ(hm_get_be32(&r[36]), 4u);
    // Walk the reply as a requester does.
    struct Seen {
        std::string name, id;
        uint32_t count;
        std::vector<std::string> pvs;
    };
    std::vector<Seen> seen;
    uint32_t at = hm_get_be32(&r[32]);
    for (int guard = 0; at != 0 && guard < 10; guard++) {
        Seen s{reinterpret_cast<const char *>(&r[at + 4]), reinterpret_cast<const char *>(&r[at + 80]),
               hm_get_be32(&r[at + 60]), {}};
        uint32_t pv = hm_get_be32(&r[at + 56]), end = hm_get_be32(&r[at + 64]);
        while (pv < end) {
            s.pvs.push_back(reinterpret_cast<const char *>(&r[pv + 4]));
            uint32_t next = hm_get_be32(&r[pv]);
            EXPECT_TRUE(next == 0 ? pv + CFGD_PVD_SIZE == end : next == pv + CFGD_PVD_SIZE);
            pv += CFGD_PVD_SIZE;
        }
        seen.push_back(s);
        at = hm_get_be32(&r[at]);
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].name, "/dev/vgdata");
    EXPECT_EQ(seen[0].count, 3u);
    EXPECT_EQ(seen[0].id, "UUID-A");
    EXPECT_EQ(seen[1].pvs, (std::vector<std::string>{"/dev/loop4"}));
    // An unknown group comes back as sent.
    EXPECT_EQ(seen[2].count, 99u);
    EXPECT_EQ(seen[2].id, "requester-id");
    EXPECT_TRUE(seen[2].pvs.empty());
    EXPECT_EQ(seen[3].pvs, (std::vector<std::string>{"/dev/loop5", "/dev/loop6", ""}));
}

TEST(LvmQuery, HugeCountsAndLongLinesStayBounded)
{
    hmtest::LogCapture cap;
    auto b = request({"vg"});
    cfgd_lvm_req req;
    ASSERT_EQ(cfgd_lvm_req_read(b.data(), uint32_t(b.size()), &req), 0);
    std::vector<cfgd_vg_answer> answers(1);
    std::string out = "vg|4000000000|" + std::string(300, 'u') + "|/dev/x\nvg|1|id|/dev/y\n";
    cfgd_vgdisplay_parse(out, req.vgs, 0, 1, &answers);
    EXPECT_EQ(answers[0].pv_count, 1024u);
    EXPECT_EQ(cap.count("taking 1024"), 1);
    auto r = cfgd_lvm_reply(req.vgs, answers);
    EXPECT_EQ(r.size(), 44u + CFGD_VGD_SIZE + 1024u * CFGD_PVD_SIZE);
    EXPECT_EQ(strnlen(reinterpret_cast<const char *>(&r[44 + 80]), 128), 127u);
}

TEST(LvmQuery, FieldSplitter)
{
    struct Row {
        const char *text;
        int n;
        const char *field; // null: none
    } rows[] = {
        {"a|b|c\n", 0, "a"}, {"a|b|c\n", 2, "c\n"}, {"a||c", 1, ""}, {"a|b", 2, nullptr}, {"a|b|", 2, nullptr},
        {"", 0, nullptr},    {"a", -1, nullptr},    {"abc", 0, "abc"},
    };
    for (const Row &r : rows) {
        char *f = getToken(r.text, '|', r.n);
        if (r.field == nullptr) {
            EXPECT_EQ(f, nullptr) << r.text << r.n;
        } else {
            ASSERT_NE(f, nullptr) << r.text << r.n;
            EXPECT_STREQ(f, r.field);
        }
        hm_free(f);
    }
    char t[] = "one\ntwo";
    EXPECT_STREQ(trimnewline(t), "one");
    EXPECT_EQ(trimnewline(nullptr), nullptr);
}

} // namespace
