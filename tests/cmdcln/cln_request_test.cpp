// The command-server request client against a scripted command server:
// the bytes each request sends, the argument limits, and the reply
// interpretation for every reply kind, including replies that lie about
// their length.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "utils/core/hm_alloc.h"
#include "lcomm/cl_local.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo_text.h"

using hmtest::be32_at;
using hmtest::cs_int;
using hmtest::cs_text;
using hmtest::CsWire;

namespace {

std::vector<unsigned> slept;
void record_sleep(unsigned s)
{
    slept.push_back(s);
}

// A yo map whose serialised text is exactly len bytes with its NUL.
yo *yo_of_text_length(size_t len)
{
    yo *y = yo_map_create();
    yo_set_string(y, "v", "x");
    size_t base = 0;
    hm_free(yo_serialize(y, &base));
    yo_set_string(y, "v", std::string(len - base + 1, 'v').c_str());
    size_t check = 0;
    hm_free(yo_serialize(y, &check));
    EXPECT_EQ(check, len);
    return y;
}

std::string pkg_ack(uint32_t result, std::vector<hmtest::CsItem> items = {})
{
    return hmtest::cs_wire(CsWire{.result = result, .items = items});
}

// A request made through the client and what the command server got.
struct RequestRow {
    const char *what;
    std::function<int()> call;
    int result;
    uint32_t op;  // of the request sent; 99: nothing sent
    std::function<void(const std::string &)> check;
};

void expect_rows(hmtest::CmdsrvPeer &peer, const std::vector<RequestRow> &rows)
{
    for (const RequestRow &row : rows) {
        size_t before = peer.requests().size();
        EXPECT_EQ(row.call(), row.result) << row.what;
        auto sent = peer.requests();
        if (row.op == 99) {
            EXPECT_EQ(sent.size(), before) << row.what;
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1) << row.what;
        EXPECT_EQ(be32_at(sent.back(), 0), row.op) << row.what;
        if (row.check)
            row.check(sent.back());
    }
}

class Requests : public ::testing::Test {
  protected:
    void SetUp() override
    {
        slept.clear();
        cln_set_sleep_for_test(record_sleep);
    }
    void TearDown() override { cln_set_sleep_for_test(nullptr); }
    hmtest::CmdsrvPeer peer;
};

} // namespace

TEST_F(Requests, PackageStartSendsItsItemsByteForByte)
{
    int32_t detail = -1;
    ASSERT_EQ(cln_pkg_start(peer.handle(), "n1", "pkgA", &detail, nullptr, "au", nullptr), 0);
    ASSERT_EQ(cln_pkg_start(nullptr, "n1", "pkgA", &detail, nullptr, nullptr, nullptr), 0);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], hmtest::cs_wire(CsWire{.op = 4,
                                               .items = {cs_text(3, "n1"), cs_text(5, "pkgA"),
                                                         cs_text(24, "au")}}));
    ASSERT_EQ(sent[0].size(), 75u);
    const uint32_t words[] = {4, 4, 1, 4, 4, 0, 3, 40, 35, 0};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(be32_at(sent[0], 4 * i), words[i]) << i;
    // Without audit: the audit item's head is still counted, so the region
    // of 32 bytes ends in 8 zero bytes after the two items.
    ASSERT_EQ(sent[1].size(), 72u);
    EXPECT_EQ(be32_at(sent[1], 24), 2u);
    EXPECT_EQ(be32_at(sent[1], 32), 32u);
    EXPECT_EQ(sent[1].substr(64), std::string(8, '\0'));
    EXPECT_EQ(sent[1].substr(40, 24), hmtest::cs_items({cs_text(3, "n1"), cs_text(5, "pkgA")}));
}

TEST_F(Requests, LimitsAndOps)
{
    const std::string name39(39, 'p'), name40(40, 'p');
    yo *env4096 = yo_of_text_length(4096);
    yo *env4097 = yo_of_text_length(4097);
    expect_rows(peer, {
        {"package name of 39",
         [&] { return cln_pkg_start(peer.handle(), "n1", name39.c_str(), nullptr, nullptr, nullptr, nullptr); },
         0, 4, nullptr},
        {"package name of 40",
         [&] { return cln_pkg_start(peer.handle(), "n1", name40.c_str(), nullptr, nullptr, nullptr, nullptr); },
         36, 99, nullptr},
        {"node name of 40",
         [&] { return cln_pkg_start(peer.handle(), name40.c_str(), "p", nullptr, nullptr, nullptr, nullptr); },
         36, 99, nullptr},
        {"audit of 256",
         [&] { return cln_pkg_start(peer.handle(), "n1", "p", nullptr, nullptr, std::string(256, 'a').c_str(), nullptr); },
         36, 99, nullptr},
        {"empty node",
         [&] { return cln_pkg_start(peer.handle(), "", "p", nullptr, nullptr, nullptr, nullptr); },
         22, 99, nullptr},
        {"environment of 4096 with its NUL",
         [&] { return cln_pkg_start(peer.handle(), "n1", "p", nullptr, env4096, nullptr, nullptr); },
         0, 4,
         [](const std::string &m) {
             // node 3 + package 2 + no audit + 24 + text 4096 + 8
             EXPECT_EQ(be32_at(m, 32), 3u + 2u + 24u + 4096u + 8u);
             EXPECT_EQ(be32_at(m, 24), 3u);
         }},
        {"environment of 4097",
         [&] { return cln_pkg_start(peer.handle(), "n1", "p", nullptr, env4097, nullptr, nullptr); },
         36, 99, nullptr},
        {"node disable mode 0", [&] { return cln_node_disable(peer.handle(), "n1", 0, nullptr, nullptr); }, 0, 6, nullptr},
        {"node disable mode 1", [&] { return cln_node_disable(peer.handle(), "n1", 1, nullptr, nullptr); }, 0, 7, nullptr},
        {"node disable mode 5", [&] { return cln_node_disable(peer.handle(), "n1", 5, nullptr, nullptr); }, 0, 32, nullptr},
        {"audit with a null text", [&] { return cln_log_audit_msg(peer.handle(), "n1", nullptr, nullptr); }, 0, 99, nullptr},
        {"audit with a null node", [&] { return cln_log_audit_msg(peer.handle(), nullptr, "x", nullptr); }, 22, 99, nullptr},
        {"audit for the local node", [&] { return cln_log_audit_msg(peer.handle(), "", "x", nullptr); }, 0, 25,
         [](const std::string &m) {
             EXPECT_EQ(be32_at(m, 24), 1u);
             EXPECT_EQ(be32_at(m, 40), 24u);
         }},
        {"dump path of 4095",
         [&] { return cln_fr_manual_dump(peer.handle(), 3, std::string(4095, 'f').c_str(), nullptr); },
         0, 26,
         [](const std::string &m) {
             EXPECT_EQ(be32_at(m, 32), 4095u + 1 + 8 + 12);
             EXPECT_EQ(be32_at(m, 24), 2u);
         }},
        {"dump path of 4096 is refused, never cut",
         [&] { return cln_fr_manual_dump(peer.handle(), 3, std::string(4096, 'f').c_str(), nullptr); },
         36, 99, nullptr},
        {"health without a type",
         [&] { return cln_get_health(peer.handle(), nullptr, "s", 0, nullptr, nullptr); }, 22, 99, nullptr},
        {"reset without a service",
         [&] { return cln_pkg_reset_rs_count(peer.handle(), "p", "", nullptr, nullptr); }, 22, 99, nullptr},
        {"maintenance on without a node",
         [&] { return cln_pkg_on_maintenance(peer.handle(), "p", nullptr, nullptr, nullptr, nullptr); }, 22, 99, nullptr},
        {"maintenance off sends no node",
         [&] { return cln_pkg_maintenance(peer.handle(), "p", "n1", nullptr, nullptr, 0, nullptr); }, 0, 31,
         [](const std::string &m) { EXPECT_EQ(be32_at(m, 40), 5u); }},
        {"clear detached carries the halt flag",
         [&] { return cln_pkg_halt_clear_detached(peer.handle(), "p", nullptr, 1, nullptr, nullptr, nullptr); }, 0, 33,
         [](const std::string &m) { EXPECT_EQ(be32_at(m, 20), 1u); }},
    });
    yo_delete(&env4096);
    yo_delete(&env4097);
}

TEST_F(Requests, PackageRequestsSendTheirOwnOpAndRefuseBadNamesUnsent)
{
    const std::string name40(40, 'p');
    const auto n1 = cs_text(3, "n1"), pa = cs_text(5, "pA"), au = cs_text(24, "au");
    // The whole message: the op and exactly these items.
    auto wire = [](uint32_t op, std::vector<hmtest::CsItem> items) {
        return [op, items](const std::string &m) { EXPECT_EQ(m, hmtest::cs_wire(CsWire{.op = op, .items = items})); };
    };
    expect_rows(peer, {
        {"switching on", [&] { return cln_pkg_sw_enable(peer.handle(), "pA", nullptr, "au", nullptr); }, 0, 0,
         wire(0, {pa, au})},
        {"switching off", [&] { return cln_pkg_sw_disable(peer.handle(), "pA", nullptr, "au", nullptr); }, 0, 1,
         wire(1, {pa, au})},
        {"node switching on", [&] { return cln_pkg_node_enable(peer.handle(), "n1", "pA", nullptr, "au", nullptr); },
         0, 2, wire(2, {n1, pa, au})},
        {"node switching off",
         [&] { return cln_pkg_node_disable(peer.handle(), "n1", "pA", nullptr, "au", nullptr); }, 0, 3,
         wire(3, {n1, pa, au})},
        {"halt", [&] { return cln_pkg_halt(peer.handle(), "pA", "n1", nullptr, nullptr, "au", nullptr); }, 0, 5,
         wire(5, {n1, pa, au})},
        {"relocate", [&] { return cln_relocate_pkg(peer.handle(), "pA", "n1", nullptr, nullptr, "au", nullptr); }, 0,
         29, wire(29, {n1, pa, au})},
        {"maintenance on", [&] { return cln_pkg_on_maintenance(peer.handle(), "pA", "n1", nullptr, "au", nullptr); },
         0, 30, wire(30, {n1, pa, au})},
        {"maintenance off", [&] { return cln_pkg_off_maintenance(peer.handle(), "pA", nullptr, "au", nullptr); }, 0,
         31, wire(31, {pa, au})},
        {"switching on without a package",
         [&] { return cln_pkg_sw_enable(peer.handle(), "", nullptr, nullptr, nullptr); }, 22, 99, nullptr},
        {"switching off with a package of 40",
         [&] { return cln_pkg_sw_disable(peer.handle(), name40.c_str(), nullptr, nullptr, nullptr); }, 36, 99,
         nullptr},
        {"node switching on without a node",
         [&] { return cln_pkg_node_enable(peer.handle(), "", "pA", nullptr, nullptr, nullptr); }, 22, 99, nullptr},
        {"node switching off without a package",
         [&] { return cln_pkg_node_disable(peer.handle(), "n1", nullptr, nullptr, nullptr, nullptr); }, 22, 99,
         nullptr},
        {"halt with a node of 40",
         [&] { return cln_pkg_halt(peer.handle(), "pA", name40.c_str(), nullptr, nullptr, nullptr, nullptr); }, 36,
         99, nullptr},
        {"relocate with an audit of 256",
         [&] {
             return cln_relocate_pkg(peer.handle(), "pA", nullptr, nullptr, nullptr, std::string(256, 'a').c_str(),
                                     nullptr);
         },
         36, 99, nullptr},
        {"node disable without a node", [&] { return cln_node_disable(peer.handle(), "", 0, nullptr, nullptr); }, 22,
         99, nullptr},
        {"audit with a node of 40",
         [&] { return cln_log_audit_msg(peer.handle(), name40.c_str(), "x", nullptr); }, 36, 99, nullptr},
    });
}

TEST_F(Requests, ArgumentsAreCheckedBeforeTheTargetIsOpened)
{
    // No target can be opened now: a refusal of the arguments still comes
    // first, and a good request finds no daemon.
    peer.node()->valid_targets = 0;
    const std::string name40(40, 'p');
    EXPECT_EQ(cln_pkg_start(peer.handle(), "n1", name40.c_str(), nullptr, nullptr, nullptr, nullptr), 36);
    EXPECT_EQ(cln_pkg_start(peer.handle(), "n1", "", nullptr, nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(cln_fr_manual_dump(peer.handle(), 1, std::string(4096, 'f').c_str(), nullptr), 36);
    EXPECT_EQ(cln_pkg_start(peer.handle(), "n1", "p", nullptr, nullptr, nullptr, nullptr), 70);
    EXPECT_EQ(cln_get_health(peer.handle(), nullptr, "s", 3, nullptr, nullptr), 70);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Requests, YoRequestsAndTheirReplies)
{
    yo *req = yo_map_create();
    yo_set_string(req, "audit_msg", "x");
    size_t len = 0;
    char *text = yo_serialize(req, &len);
    std::string reply_text(text, len);
    hm_free(text);

    peer.script({hmtest::cs_wire(CsWire{.style = 1, .region = reply_text}) + std::string(1, '\0'),
                 hmtest::cs_wire(CsWire{.op = 16, .result = 1}),
                 hmtest::cs_wire(CsWire{.style = 1, .region = std::string("{{{ not yo", 11)})});
    yo *out = nullptr;
    ASSERT_EQ(cln_pkg_parallel_start(peer.handle(), req, &out, nullptr), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(yo_get_string(out, "audit_msg"), "x");
    yo_delete(&out);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 40 + len + 1);
    EXPECT_EQ(be32_at(sent[0], 0), 34u);
    EXPECT_EQ(be32_at(sent[0], 24), 0u);
    EXPECT_EQ(be32_at(sent[0], 32), len);
    EXPECT_EQ(be32_at(sent[0], 36), 1u);
    EXPECT_EQ(sent[0].substr(40, len), reply_text);
    EXPECT_EQ(sent[0].back(), '\0');

    EXPECT_EQ(cln_pkg_parallel_halt(peer.handle(), req, &out, nullptr), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cln_pkg_parallel_switch_enable(peer.handle(), req, &out, nullptr), 7);
    EXPECT_EQ(out, nullptr);
    yo_delete(&req);
}

TEST_F(Requests, ResetAnsweredAsUnknownIsNotSupported)
{
    peer.script({hmtest::cs_wire(CsWire{.op = 21})});
    EXPECT_EQ(cln_pkg_reset_rs_count(peer.handle(), "p", "svc", nullptr, nullptr), 38);
    EXPECT_EQ(cln_pkg_sw_enable(peer.handle(), "p", nullptr, nullptr, nullptr), 22);
}

TEST(Broken, ConnectionGives67AndIsDropped)
{
    hmtest::CmdsrvPeer closing(false);
    closing.server().answer(LCOMM_SERVICE_CMDSRV, hmtest::LcommAnswer{hmtest::LcommAnswer::CLOSE});
    EXPECT_EQ(cln_pkg_sw_disable(closing.handle(), "p", nullptr, nullptr, nullptr), 67);
    EXPECT_EQ(closing.node()->online_conn.open, 0);
    // Nothing reopens it here (no online connect in this process): 70.
    EXPECT_EQ(cln_pkg_sw_disable(closing.handle(), "p", nullptr, nullptr, nullptr), 70);
}

TEST(Health, WithoutTheDaemonsServiceGivesUpAfterFiveTries)
{
    slept.clear();
    cln_set_sleep_for_test(record_sleep);
    hmtest::CmdsrvPeer missing(false);
    hmtest::LcommAnswer a{hmtest::LcommAnswer::ERROR_ACK};
    a.error = ENOENT;
    missing.server().answer(LCOMM_SERVICE_CMDSRV, a);
    void *value = reinterpret_cast<void *>(1);
    EXPECT_EQ(cln_get_health(missing.handle(), nullptr, "s", 3, &value, nullptr), 2);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(missing.requests().size(), 5u);
    EXPECT_EQ(slept, (std::vector<unsigned>{2, 2, 2, 2}));
    cln_set_sleep_for_test(nullptr);
}

TEST_F(Requests, HealthValueComesBack)
{
    // items 14, 15, 16, 17 then the object at 40 + items
    std::string items = hmtest::cs_items({cs_text(14, "st"), cs_int(15, 3), cs_int(16, 0), cs_int(17, 5)});
    uint32_t obj_off = 40 + items.size();
    std::string with_off =
        hmtest::cs_items({cs_text(14, "st"), cs_int(15, 3), cs_int(16, obj_off), cs_int(17, 5)});
    std::string region = with_off + hmtest::cs_items({{18, "hello"}});
    peer.script({hmtest::cs_wire(CsWire{.op = 19, .num_items = 4, .region = region})});
    void *value = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(cln_get_health_size(peer.handle(), "n1", "st", 3, &value, &size, nullptr), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(static_cast<char *>(value), 5), "hello");
    hm_free(value);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(40), hmtest::cs_items({cs_text(3, "n1"), cs_text(14, "st"), cs_int(15, 3)}));
}

TEST(Replies, CheckTable)
{
    auto health = [](int32_t off, int32_t olen, const std::string &obj, uint32_t data_len = 0xFFFFFFFF) {
        std::string items = hmtest::cs_items({cs_int(16, off), cs_int(17, olen)});
        return hmtest::cs_wire(CsWire{.op = 19, .num_items = 2, .data_length = data_len,
                                      .region = items + obj});
    };
    std::string obj5 = hmtest::cs_items({{18, "hello"}});
    struct Row {
        const char *what;
        std::string reply;
        int result;
        int32_t detail;   // expected afterwards (starts at 55)
        bool value;       // a value comes back
        const char *line;
    } rows[] = {
        {"NODE_ACK 103", hmtest::cs_wire(CsWire{.op = 18, .result = 103}), 0, 55, false, nullptr},
        {"NODE_ACK 16", hmtest::cs_wire(CsWire{.op = 18, .result = 16}), 16, 55, false, nullptr},
        {"PKG_ACK 5 with item 7", pkg_ack(5, {cs_int(7, 12)}), 5, 12, false, nullptr},
        {"PKG_ACK 5 without items", pkg_ack(5), 5, 55, false, nullptr},
        {"PKG_ACK 0 with item 7", pkg_ack(0, {cs_int(7, 12)}), 0, 55, false, nullptr},
        {"PKG_ACK 5 with an item that cannot be decoded", pkg_ack(5, {{7, "abc"}}), 5, 55, false, nullptr},
        {"PKG_ACK out of bounds",
         hmtest::cs_wire(CsWire{.result = 5, .data_length = 100, .items = {cs_int(7, 12)}}), 7, 55, false,
         "package ack message truncated, got 52 out of 140 bytes\n"},
        {"PKG_ACK yo out of bounds",
         hmtest::cs_wire(CsWire{.data_length = 100, .style = 1, .region = "x"}), 7, 55, false,
         "package ack message truncated"},
        {"GENERAL_ACK 1", hmtest::cs_wire(CsWire{.op = 16, .result = 1}), 1, 55, false, nullptr},
        {"GENERAL_ACK claiming data it lacks",
         hmtest::cs_wire(CsWire{.op = 16, .result = 0, .data_length = 8}), 7, 55, false,
         "command server reply truncated, got 40 out of 48 bytes\n"},
        {"BAD_OP_TYPE_ACK", hmtest::cs_wire(CsWire{.op = 21}), 22, 55, false, nullptr},
        {"WRONG_VERSION_ACK", hmtest::cs_wire(CsWire{.op = 20, .result = 0}), 22, 55, false, nullptr},
        {"unknown reply kind", hmtest::cs_wire(CsWire{.op = 99}), 22, 55, false, nullptr},
        {"under 40 bytes", std::string(39, '\0'), 7, 55, false, "shorter than its header"},
        {"health value", health(40 + 24, 5, obj5), 0, 55, true, nullptr},
        {"health without object", health(0, 0, ""), 0, 55, false, nullptr},
        {"health result word", hmtest::cs_wire(CsWire{.op = 19, .result = 2}), 2, 55, false, nullptr},
        {"health object past the region", health(40 + 24, 5, obj5, 24 + 8), 7, 55, false,
         "Health info overflows data region"},
        {"health object past the message", health(40 + 24 + 4, 5, obj5), 7, 55, false,
         "Health info overflows data region"},
        {"health object longer than item 17", health(40 + 24, 4, obj5), 7, 55, false,
         "Health info overflows data region"},
        {"health object offset inside the header", health(8, 5, obj5), 7, 55, false,
         "Health info overflows data region"},
        {"health object offset negative", health(-8, 5, obj5), 7, 55, false,
         "Health info overflows data region"},
    };
    for (const Row &row : rows) {
        hmtest::LogCapture cap;
        int32_t detail = 55;
        void *value = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(cln_check_reply_msg(row.reply.data(), row.reply.size(), &detail, &value, &size, nullptr),
                  row.result)
            << row.what;
        EXPECT_EQ(detail, row.detail) << row.what;
        EXPECT_EQ(value != nullptr, row.value) << row.what;
        hm_free(value);
        if (row.line) {
            EXPECT_GE(cap.count(row.line), 1) << row.what;
        }
    }
}

TEST(Safety, GoesStraightToTheLocalDaemonSocket)
{
    hmtest::CmdsrvPeer peer;
    ASSERT_TRUE(peer.server().scratch().platform("HMRUN=" + peer.server().dir() + "\n"));
    peer.script({hmtest::cs_wire(CsWire{.op = 16})});
    int r = cln_set_safety(2, nullptr);
    EXPECT_EQ(r, 0);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], hmtest::cs_wire(CsWire{.op = 15, .items = {cs_int(22, 2)}}));
    EXPECT_EQ(sent[0].size(), 52u);
}
