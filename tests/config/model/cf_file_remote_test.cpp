// Remote whole-file operations against the configuration-daemon stand-in on
// the loopback: request bytes and their decoders, writes, reads and
// attributes through a node handle, copies through a cluster handle, and
// the refusals (damaged or short replies, error acknowledgements, paths
// outside the daemon's root, a daemon that never answers).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "config/model/cf_file_path.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "utils/com/cf_file_msg.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/msg_test_util.h"

using hmtest::CfgdProcess;

using hmtest::slurp;

namespace {

void spit(const std::string &p, const std::string &content)
{
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<uint8_t> take(void *m, uint32_t len)
{
    std::vector<uint8_t> v(static_cast<uint8_t *>(m), static_cast<uint8_t *>(m) + len);
    hm_free(m);
    return v;
}

uint32_t word(const std::vector<uint8_t> &m, uint32_t off) { return hm_get_be32(m.data() + off); }

// ---- codecs

TEST(FileMsg, ReadRequestBytes)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    void *m = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(cf_encode_getf_req(GET_FILE_ATTR_REQ, "/a/b", &m, &len), 0);
    std::vector<uint8_t> b = take(m, len);
    uint32_t names = (uint32_t)cf_local_hdr_length;
    ASSERT_EQ(len, 5 + names + 65);
    EXPECT_EQ(word(b, 0), 33u);
    EXPECT_EQ(word(b, 4), 16u);
    EXPECT_EQ(word(b, 8), 64u); // names right behind the fixed part
    for (uint32_t off : {32u, 36u, 40u, 52u, 56u, 60u})
        EXPECT_EQ(word(b, off), 0u) << off;
    EXPECT_EQ(word(b, 44), 64 + names);
    EXPECT_EQ(word(b, 48), 5u);
    EXPECT_EQ(memcmp(b.data() + 64 + names, "/a/b", 5), 0);

    cf_getf_req q;
    ASSERT_EQ(cf_decode_getf_req(b.data(), len, &q), 0);
    EXPECT_EQ(q.op, 16u);
    EXPECT_STREQ(q.path, "/a/b");
    EXPECT_EQ(q.path_len, 5u);
}

TEST(FileMsg, WriteRequestBytesAndDatabaseMark)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    hmtest::ScratchRun t("cf_file_remote.");
    ASSERT_TRUE(t.platform("HMCONF=" + t.dir() + "\n"));
    uint32_t names = (uint32_t)cf_local_hdr_length;
    struct Row {
        std::string path;
        uint32_t mark;
    } rows[] = {
        {"$HMCONF/hxclconfig", 1},
        {t.path("hxclconfig"), 1},
        {t.path("hxclconfig2"), 0},
        {"/etc/hxcluster/other", 0},
    };
    for (const Row &r : rows) {
        void *m = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(cf_encode_send_req(r.path.c_str(), "abcdef", 6, 0100640, 7, 8, &m, &len), 0);
        std::vector<uint8_t> b = take(m, len);
        uint32_t plen = (uint32_t)r.path.size() + 1;
        EXPECT_EQ(len, plen + names + 6 + 65) << r.path;
        EXPECT_EQ(word(b, 4), 4u);
        EXPECT_EQ(word(b, 32), 0100640u);
        EXPECT_EQ(word(b, 36), 7u);
        EXPECT_EQ(word(b, 40), 8u);
        EXPECT_EQ(word(b, 44), 64 + names);
        EXPECT_EQ(word(b, 48), plen);
        EXPECT_EQ(word(b, 52), 64 + names + plen); // not padded
        EXPECT_EQ(word(b, 56), 6u);
        EXPECT_EQ(word(b, 60), r.mark) << r.path;
        EXPECT_EQ(memcmp(b.data() + 64 + names + plen, "abcdef", 6), 0);
        cf_send_req q;
        ASSERT_EQ(cf_decode_send_req(b.data(), len, &q), 0);
        EXPECT_EQ(std::string(q.path), r.path);
        EXPECT_EQ(std::string((const char *)q.data, q.data_len), "abcdef");
        EXPECT_EQ(q.is_bconfig, r.mark);
    }
    platform_vars_set_file_for_test(nullptr);
    void *m = nullptr;
    uint32_t len = 0;
    errno = 0;
    EXPECT_EQ(cf_encode_send_req("", "x", 1, 0, 0, 0, &m, &len), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cf_encode_send_req("/x", nullptr, 1, 0, 0, 0, &m, &len), -1);
    EXPECT_EQ(cf_encode_getf_req(GET_FILE_ACK, "/x", &m, &len), -1);
    std::string huge(CF_FILE_PATH_MAX, 'p');
    EXPECT_EQ(cf_encode_getf_req(GET_FILE_REQ, huge.c_str(), &m, &len), -1);
}

TEST(FileMsg, HeadAndTailOfAWriteAreTheWholeRequest)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    for (size_t n : {size_t(0), size_t(1), size_t(5000)}) {
        std::string data(n, 'd');
        void *whole = nullptr, *head = nullptr;
        uint32_t len = 0, head_len = 0;
        ASSERT_EQ(cf_encode_send_req("/a/b", data.data(), n, 0100600, 1, 2, &whole, &len), 0);
        ASSERT_EQ(cf_encode_send_req_head("/a/b", n, 0100600, 1, 2, &head, &head_len), 0);
        std::vector<uint8_t> w = take(whole, len);
        std::vector<uint8_t> h = take(head, head_len);
        std::string joined(h.begin(), h.end());
        joined += data + std::string(cf_send_req_tail(h.data(), head_len), '\0');
        EXPECT_TRUE(joined == std::string(w.begin(), w.end())) << n;
    }
}

// The fixed part of a file message with op, path length and data length.
std::vector<uint8_t> fixed_part(uint32_t op, uint32_t plen, uint32_t dlen)
{
    std::vector<uint8_t> b(CF_FILE_MSG_FIXED, 0);
    hm_put_be32(b.data() + 4, op);
    hm_put_be32(b.data() + 48, plen);
    hm_put_be32(b.data() + 56, dlen);
    return b;
}

TEST(FileMsg, LargeFramesOnlyForFileDataOfTheLargestSize)
{
    const uint32_t max = CF_FILE_SIZE_MAX;
    struct Row {
        const char *what;
        uint32_t op, plen, dlen, frame;
        int taken;
    } rows[] = {
        {"write of the largest file", SEND_FILE_REQ, 100, max, max + 200, 1},
        {"read reply of the largest file", GET_FILE_ACK, 100, max, max + 200, 1},
        {"frame with all the room", SEND_FILE_REQ, 100, max, max + CF_FILE_FRAME_EXTRA, 1},
        {"frame longer than data and room", SEND_FILE_REQ, 100, 20000000, 20000000 + CF_FILE_FRAME_EXTRA + 1, 0},
        {"data over the largest file", SEND_FILE_REQ, 100, max + 1, max + 200, 0},
        {"path over the largest path", GET_FILE_ACK, CF_FILE_PATH_MAX + 1, 20000000, 20000200, 0},
        {"another op", GET_FILE_REQ, 100, 20000000, 20000200, 0},
        {"an exec request", 8, 100, 20000000, 20000200, 0},
    };
    ASSERT_EQ(cf_file_frame_rule.prefix_len, CF_FILE_MSG_FIXED);
    EXPECT_EQ(cf_file_frame_rule.max_length, max + CF_FILE_FRAME_EXTRA);
    for (const Row &r : rows) {
        std::vector<uint8_t> f = fixed_part(r.op, r.plen, r.dlen);
        EXPECT_EQ(cf_file_frame_rule.accept(f.data(), r.frame) != 0, r.taken != 0) << r.what;
    }
}

TEST(FileMsg, ReplyBytes)
{
    void *m = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(cf_encode_file_reply(GET_FILE_ACK, 0100600, 1, 2, "/r/abc", "DATA!", 5, 0, &m, &len),
              0);
    std::vector<uint8_t> b = take(m, len);
    ASSERT_EQ(len, 64u + 8 + 5); // path of 7 bytes padded to 8
    EXPECT_EQ(word(b, 4), 7u);
    EXPECT_EQ(word(b, 8), 0u); // no names in a reply
    EXPECT_EQ(word(b, 44), 64u);
    EXPECT_EQ(word(b, 48), 7u);
    EXPECT_EQ(word(b, 52), 72u);
    EXPECT_EQ(word(b, 56), 5u);
    EXPECT_EQ(word(b, 60), 0u);
    cf_file_reply r;
    ASSERT_EQ(cf_decode_file_reply(b.data(), len, GET_FILE_ACK, &r, nullptr), 0);
    EXPECT_EQ(r.mode, 0100600u);
    EXPECT_STREQ(r.path, "/r/abc");
    EXPECT_EQ(std::string((const char *)r.data, r.data_len), "DATA!");

    ASSERT_EQ(cf_encode_file_reply(GET_FILE_ATTR_ACK, 040755, 3, 4, nullptr, nullptr, 0, 99, &m,
                                   &len),
              0);
    b = take(m, len);
    ASSERT_EQ(len, 64u);
    EXPECT_EQ(word(b, 44), 0u);
    EXPECT_EQ(word(b, 52), 0u);
    EXPECT_EQ(word(b, 56), 99u);
    ASSERT_EQ(cf_decode_file_reply(b.data(), len, GET_FILE_ATTR_ACK, &r, nullptr), 0);
    EXPECT_EQ(r.path, nullptr);
    EXPECT_EQ(r.size, 99u);
}

// Every damaged message is refused with EPROTO, never read past its end.
TEST(FileMsg, DamagedMessagesAreRefused)
{
    ASSERT_EQ(cf_msg_init(nullptr), 0);
    void *m = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(cf_encode_send_req("/p", "xyz", 3, 0100600, 0, 0, &m, &len), 0);
    const std::vector<uint8_t> send = take(m, len);
    ASSERT_EQ(cf_encode_getf_req(GET_FILE_REQ, "/p", &m, &len), 0);
    const std::vector<uint8_t> getf = take(m, len);
    ASSERT_EQ(cf_encode_file_reply(GET_FILE_ACK, 0100600, 0, 0, "/p", "xyz", 3, 0, &m, &len), 0);
    const std::vector<uint8_t> reply = take(m, len);
    const uint32_t poff = word(send, 44);

    enum Kind { SEND, GETF, REPLY7, REPLY17 };
    struct Row {
        const char *what;
        Kind kind;
        std::function<void(std::vector<uint8_t> &)> damage;
    } rows[] = {
        {"send: short", SEND, [](auto &b) { b.resize(63); }},
        {"send: path past the end", SEND, [](auto &b) { hm_put_be32(b.data() + 44, (uint32_t)b.size()); }},
        {"send: path length 1", SEND, [](auto &b) { hm_put_be32(b.data() + 48, 1); }},
        {"send: path unterminated", SEND, [&](auto &b) { b[poff + 2] = 'q'; }},
        {"send: path longer than stated", SEND, [](auto &b) { hm_put_be32(b.data() + 48, 2); }},
        {"send: data not behind the path", SEND, [&](auto &b) { hm_put_be32(b.data() + 52, poff + 4); }},
        {"send: data past the end", SEND, [](auto &b) { hm_put_be32(b.data() + 56, 5); }},
        {"send: huge data length", SEND, [](auto &b) { hm_put_be32(b.data() + 56, 0xffffffffu); }},
        {"send: another op", SEND, [](auto &b) { hm_put_be32(b.data() + 4, 6); }},
        {"getf: short", GETF, [](auto &b) { b.resize(40); }},
        {"getf: path offset into the header", GETF, [](auto &b) { hm_put_be32(b.data() + 44, 8); }},
        {"getf: huge path length", GETF, [](auto &b) { hm_put_be32(b.data() + 48, 0xfffffff0u); }},
        {"getf: another op", GETF, [](auto &b) { hm_put_be32(b.data() + 4, 4); }},
        {"reply: short", REPLY7, [](auto &b) { b.resize(60); }},
        {"reply: data past the end", REPLY7, [](auto &b) { hm_put_be32(b.data() + 56, 4); }},
        {"reply: data offset wraps", REPLY7, [](auto &b) { hm_put_be32(b.data() + 52, 0xfffffffeu); }},
        {"reply: path unterminated", REPLY7, [](auto &b) { b[66] = 'x'; }},
        {"reply 17: path past the end", REPLY17, [](auto &b) { hm_put_be32(b.data() + 48, 100); }},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> b = r.kind == SEND ? send : r.kind == GETF ? getf : reply;
        r.damage(b);
        errno = 0;
        int rc;
        if (r.kind == SEND) {
            cf_send_req q;
            rc = cf_decode_send_req(b.data(), (uint32_t)b.size(), &q);
        } else if (r.kind == GETF) {
            cf_getf_req q;
            rc = cf_decode_getf_req(b.data(), (uint32_t)b.size(), &q);
        } else {
            cf_file_reply q;
            rc = cf_decode_file_reply(b.data(), (uint32_t)b.size(),
                                      r.kind == REPLY7 ? GET_FILE_ACK : GET_FILE_ATTR_ACK, &q,
                                      nullptr);
        }
        EXPECT_EQ(rc, -1) << r.what;
        EXPECT_EQ(errno, EPROTO) << r.what;
    }
    // The undamaged forms still pass.
    cf_send_req s;
    EXPECT_EQ(cf_decode_send_req(send.data(), (uint32_t)send.size(), &s), 0);
    cf_file_reply fr;
    EXPECT_EQ(cf_decode_file_reply(reply.data(), (uint32_t)reply.size(), GET_FILE_ACK, &fr, nullptr),
              0);
}

TEST(FilePath, OnlyPathsUnderTheRootAreAllowed)
{
    hmtest::ScratchRun t("cf_file_remote.");
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(mkdir(t.path("root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.path("root/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.path("outside").c_str(), 0755), 0);
    ASSERT_EQ(symlink(t.path("outside").c_str(), t.path("root/escape").c_str()), 0);
    ASSERT_EQ(symlink(t.path("outside/f").c_str(), t.path("root/flink").c_str()), 0);
    const std::string root = t.path("root");
    struct Row {
        std::string path;
        int keep_last;
        int err; // 0: allowed
        std::string resolved;
    } rows[] = {
        {root + "/sub/f", 0, 0, root + "/sub/f"},
        {root + "//sub///new/deeper", 0, 0, root + "/sub/new/deeper"},
        {root, 0, 0, root},
        {root + "/../outside/f", 0, EACCES, ""},
        {root + "/sub/./f", 0, EACCES, ""},
        {"sub/f", 0, EACCES, ""},
        {"/etc/passwd", 0, EACCES, ""},
        {root + "/escape/f", 0, EACCES, ""},    // a directory link leads out
        {root + "/flink", 0, EACCES, ""},       // a read follows the link out
        {root + "/flink", 1, 0, root + "/flink"}, // a write replaces the link
        {root + "x/f", 0, EACCES, ""},           // a sibling sharing the prefix
    };
    for (const Row &r : rows) {
        char out[4096];
        errno = 0;
        int rc = cf_file_path_confined(r.path.c_str(), root.c_str(), r.keep_last, out, sizeof out);
        if (r.err == 0) {
            EXPECT_EQ(rc, 0) << r.path << ": " << strerror(errno);
            EXPECT_EQ(rc == 0 ? std::string(out) : "", r.resolved) << r.path;
        } else {
            EXPECT_EQ(rc, -1) << r.path;
            EXPECT_EQ(errno, r.err) << r.path;
        }
    }
}

// ---- through the daemon stand-in

class RemoteFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(cl_com_p_init(0, "cf_file_remote_test", nullptr), 0);
        cl_com_p_pnode_init(nullptr);
        if (!TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET))
            cl_com_p_allow_offline_target(nullptr);
        cache_targets = 0;
        cf_file_reply_timeout_s = CF_FILE_REPLY_TIMEOUT_S;
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(mkdir(dir_.path("root").c_str(), 0755), 0);
        root_ = dir_.path("root");
    }
    void TearDown() override
    {
        hmtest::com_clear_table(); // closes the nodes' connections too
    }
    // A daemon on the loopback serving files under root_.
    std::unique_ptr<CfgdProcess> start(std::vector<std::string> args = {})
    {
        args.insert(args.end(), {"--file-root", root_});
        auto s = std::make_unique<CfgdProcess>(args);
        cl_com_p_set_target_port_for_test(CL_COM_OFFLINE_TARGET, (uint16_t)s->port());
        return s;
    }
    // A probed node at 127.0.0.1 reporting message version v.
    pnode *add_node(const char *name, uint32_t v = CF_MSG_VERSION)
    {
        pnode *p = cl_com_p_add_pnode(name, nullptr, nullptr);
        p->valid_targets = CL_COM_ALL_TARGETS;
        p->cfg_msg_version = v;
        p->best_af = PROTO_IPV4;
        uint32_t lo = htonl(INADDR_LOOPBACK);
        memcpy(p->best_addr, &lo, 4);
        nodes_.push_back(p);
        return p;
    }
    cl_com_handle *node_handle(const char *name, uint32_t v = CF_MSG_VERSION)
    {
        pnode *p = add_node(name, v);
        p->refcount = 1;
        handles_.emplace_back();
        cl_com_handle &h = handles_.back();
        h.magic_number = CL_COM_NODE_MAGIC;
        h.pnode = p;
        return &h;
    }
    hmtest::ScratchRun dir_{"cf_file_remote."};
    std::string root_;
    std::vector<pnode *> nodes_;
    std::list<cl_com_handle> handles_;
};

TEST_F(RemoteFile, WriteReadAndAttributesRoundTrip)
{
    auto server = start();
    ASSERT_TRUE(server->ready());
    cl_com_handle *h = node_handle("alpha");
    const std::string content = std::string("line one\n") + std::string(3000, '\0') + "end";
    const std::string target = root_ + "/pkg.conf";
    cf_file_attr a{0, 0100640, 1234, 2345};
    ASSERT_EQ(cf_mem_to_remote_file(h, target.c_str(), content.data(), content.size(), &a, nullptr),
              0)
        << strerror(errno) << server->output();
    EXPECT_EQ(slurp(target), content);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, 0100640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);

    void *data = nullptr;
    size_t len = 0;
    cf_file_attr got{};
    ASSERT_EQ(cf_remote_file_to_mem(h, target.c_str(), &data, &len, &got, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), content);
    hm_free(data);
    EXPECT_EQ(got.mode, 0100640u);
    EXPECT_EQ(got.uid, 1234u);
    EXPECT_EQ(got.gid, 2345u);

    // Attributes name the file by where its link leads.
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/link").c_str()), 0);
    cf_remote_file_attr ra{};
    ASSERT_EQ(cf_remote_file_attributes(h, (root_ + "/link").c_str(), &ra, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(ra.size, content.size());
    EXPECT_EQ(ra.mode, 0100640u);
    EXPECT_EQ(ra.uid, 1234u);
    EXPECT_STREQ(ra.path, target.c_str());

    // An empty file reads back as no buffer and length 0.
    ASSERT_EQ(cf_mem_to_remote_file(h, (root_ + "/empty").c_str(), nullptr, 0, &a, nullptr), 0);
    data = reinterpret_cast<void *>(1);
    ASSERT_EQ(cf_remote_file_to_mem(h, (root_ + "/empty").c_str(), &data, &len, &got, nullptr), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);

    // The connection was given back for reuse each time, not closed.
    EXPECT_EQ(nodes_[0]->offline_conn.open, 1);
    EXPECT_EQ(nodes_[0]->offline_conn.refs, 0);
}

// The configuration daemon copies files in non-blocking mode: the token
// exchange's answers and the file replies that reach the socket in two
// pieces are whole answers, not failures.
TEST_F(RemoteFile, NonBlockingRoundTripsTakeRepliesThatArriveInPieces)
{
    auto server = start({"--split-op", "63", "--split-op", "65", "--split-op", "4", "--split-op", "6"});
    ASSERT_TRUE(server->ready());
    cl_com_handle *h = node_handle("alpha");
    nonblocking_mode nb;
    const std::string content(5000, 'x');
    const std::string target = root_ + "/split.conf";
    cf_file_attr a{0, 0100600, 0, 0};
    ASSERT_EQ(cf_mem_to_remote_file(h, target.c_str(), content.data(), content.size(), &a, nullptr), 0)
        << strerror(errno) << server->output();
    EXPECT_EQ(slurp(target), content);
    void *data = nullptr;
    size_t len = 0;
    cf_file_attr got{};
    ASSERT_EQ(cf_remote_file_to_mem(h, target.c_str(), &data, &len, &got, nullptr), 0)
        << strerror(errno) << server->output();
    EXPECT_EQ(std::string(static_cast<char *>(data), len), content);
    hm_free(data);
    const std::string out = server->output();
    for (const char *op : {"req op=63 ", "req op=65 ", "req op=4 ", "req op=6 "})
        EXPECT_NE(out.find(op), std::string::npos) << op << " never asked: " << out;

    // A file larger than the socket takes at once goes out whole.
    const std::string large(8u << 20, 'y');
    ASSERT_EQ(cf_mem_to_remote_file(h, target.c_str(), large.data(), large.size(), &a, nullptr), 0)
        << strerror(errno) << server->output();
    EXPECT_EQ(slurp(target), large);
}

TEST_F(RemoteFile, OldDaemonGetsTheReadRequestForAttributes)
{
    auto server = start();
    ASSERT_TRUE(server->ready());
    cl_com_handle *h = node_handle("alpha", 5);
    spit(root_ + "/f", "12345");
    cf_remote_file_attr ra{};
    ASSERT_EQ(cf_remote_file_attributes(h, (root_ + "/f").c_str(), &ra, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(ra.size, 5u);
    EXPECT_NE(server->output().find("req op=6 version=5 "), std::string::npos) << server->output();
    // Its write acknowledgement is op 5: a GENERIC_ACK is refused as EIO.
    cf_file_attr a{0, 0100600, 0, 0};
    errno = 0;
    EXPECT_EQ(cf_mem_to_remote_file(h, (root_ + "/g").c_str(), "x", 1, &a, nullptr), -1);
    EXPECT_EQ(errno, EIO);
}

// Each row: daemon options, the operation, the errno expected.
TEST_F(RemoteFile, RefusalsAreErrorsNotData)
{
    spit(root_ + "/f", "content");
    enum Op { READ, ATTR, WRITE };
    struct Row {
        const char *what;
        std::vector<std::string> args;
        Op op;
        std::string path;
        int err;
    } rows[] = {
        {"reply cut short", {"--file-fault", "cut"}, READ, root_ + "/f", EPROTO},
        {"attributes cut short", {"--file-fault", "cut"}, ATTR, root_ + "/f", EPROTO},
        {"data length past the reply", {"--file-fault", "data-len"}, READ, root_ + "/f", EPROTO},
        {"path not terminated", {"--file-fault", "path-nul"}, ATTR, root_ + "/f", EPROTO},
        {"daemon refuses the read", {"--op-error", "6:13"}, READ, root_ + "/f", EACCES},
        {"missing file", {}, READ, root_ + "/none", ENOENT},
        {"climbing out of the root", {}, READ, root_ + "/../f", EACCES},
        {"outside the root", {}, ATTR, "/etc/passwd", EACCES},
        {"write outside the root", {}, WRITE, dir_.path("stolen"), EIO},
        {"write refused", {"--op-error", "4:28"}, WRITE, root_ + "/f", EIO},
    };
    for (const Row &r : rows) {
        auto server = start(r.args);
        ASSERT_TRUE(server->ready()) << r.what;
        handles_.clear();
        cl_com_handle *h = node_handle("alpha");
        errno = 0;
        int rc;
        if (r.op == READ) {
            void *data = reinterpret_cast<void *>(1);
            size_t len = 7;
            cf_file_attr a{};
            rc = cf_remote_file_to_mem(h, r.path.c_str(), &data, &len, &a, nullptr);
            EXPECT_EQ(data, nullptr) << r.what;
            EXPECT_EQ(len, 0u) << r.what;
        } else if (r.op == ATTR) {
            cf_remote_file_attr a{};
            rc = cf_remote_file_attributes(h, r.path.c_str(), &a, nullptr);
        } else {
            cf_file_attr a{0, 0100600, 0, 0};
            rc = cf_mem_to_remote_file(h, r.path.c_str(), "new", 3, &a, nullptr);
        }
        int e = errno;
        EXPECT_EQ(rc, -1) << r.what;
        EXPECT_EQ(e, r.err) << r.what << ": " << strerror(e) << "\n" << server->output();
        cl_com_p_pnode_close_conn(nodes_.back(), CL_COM_OFFLINE_TARGET, nullptr);
    }
    EXPECT_EQ(slurp(root_ + "/f"), "content");
    EXPECT_NE(access(dir_.path("stolen").c_str(), F_OK), 0);
}

// A daemon silent after the connection (no token acknowledgement) or after
// the request: every wait ends at the time-out, and the connection is not
// kept for reuse.
TEST_F(RemoteFile, SilentDaemonTimesOut)
{
    cf_file_reply_timeout_s = 1;
    for (const char *op : {"63", "6"}) {
        auto server = start({"--ignore-op", op, "--ignore-op", "4"});
        ASSERT_TRUE(server->ready());
        handles_.clear();
        cl_com_handle *h = node_handle("alpha");
        void *data = nullptr;
        size_t len = 0;
        cf_file_attr a{0, 0100600, 0, 0};
        errno = 0;
        EXPECT_EQ(cf_remote_file_to_mem(h, (root_ + "/f").c_str(), &data, &len, &a, nullptr), -1)
            << op;
        EXPECT_EQ(errno, ETIMEDOUT) << op;
        EXPECT_EQ(nodes_.back()->offline_conn.open, 0) << op;
        // The write to every node of the handle waits no longer.
        if (std::string(op) == "63")
            nodes_.back()->valid_targets = CL_COM_ALL_TARGETS; // cleared by the failure
        errno = 0;
        EXPECT_EQ(cf_mem_to_remote_file(h, (root_ + "/f").c_str(), "x", 1, &a, nullptr), -1) << op;
        if (std::string(op) == "6") {
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        EXPECT_NE(access((root_ + "/f").c_str(), F_OK), 0);
    }
}

TEST_F(RemoteFile, CopiesBetweenNodesThroughAClusterHandle)
{
    auto server = start();
    ASSERT_TRUE(server->ready());
    add_node("alpha");
    cl_com_handle *clh = cl_com_create_cluster("c1", 1, 0, nullptr);
    ASSERT_NE(clh, nullptr) << strerror(errno);
    cl_com_handle *nh = cl_com_add_node(clh, "alpha", nullptr);
    ASSERT_NE(nh, nullptr) << strerror(errno);
    cl_com_close_node(nh);
    cf_node alpha{};
    snprintf(alpha.node.node_name, sizeof alpha.node.node_name, "%s", "alpha");

    // Local file to every node, under another name.
    const std::string local = dir_.path("local.conf");
    spit(local, "from the local node");
    ASSERT_EQ(chmod(local.c_str(), 0604), 0);
    ASSERT_EQ(cf_private_deliver_file(clh, nullptr, CF_DELIVER_ALL_NODES, local.c_str(),
                                      (root_ + "/every").c_str(), nullptr),
              0)
        << strerror(errno) << server->output();
    EXPECT_EQ(slurp(root_ + "/every"), "from the local node");
    struct stat st;
    ASSERT_EQ(stat((root_ + "/every").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // A node's file to the local node, and to a node.
    ASSERT_EQ(cf_private_deliver_file(clh, &alpha, nullptr, (root_ + "/every").c_str(),
                                      dir_.path("back").c_str(), nullptr),
              0)
        << strerror(errno);
    EXPECT_EQ(slurp(dir_.path("back")), "from the local node");
    ASSERT_EQ(cf_private_deliver_file(clh, &alpha, &alpha, (root_ + "/every").c_str(),
                                      (root_ + "/again").c_str(), nullptr),
              0);
    EXPECT_EQ(slurp(root_ + "/again"), "from the local node");

    // Node to local through a node handle.
    cl_com_handle *h = cl_com_open_node(clh, "alpha", nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cf_private_get_file(h, (root_ + "/again").c_str(), dir_.path("got").c_str(), nullptr),
              0);
    EXPECT_EQ(slurp(dir_.path("got")), "from the local node");

    // Refusals: a node handle, every node as source, local to local.
    errno = 0;
    EXPECT_EQ(cf_private_deliver_file(h, nullptr, CF_DELIVER_ALL_NODES, local.c_str(), nullptr,
                                      nullptr),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cf_private_deliver_file(clh, CF_DELIVER_ALL_NODES, nullptr, local.c_str(), nullptr,
                                      nullptr),
              -1);
    EXPECT_EQ(cf_private_deliver_file(clh, nullptr, nullptr, local.c_str(), nullptr, nullptr), 0);
    errno = 0;
    EXPECT_EQ(cf_private_deliver_file(clh, nullptr, nullptr, local.c_str(), "/tmp/other", nullptr),
              -1);
    EXPECT_EQ(errno, EINVAL);
    // A source that cannot be read leaves the destination alone.
    EXPECT_EQ(cf_private_deliver_file(clh, &alpha, nullptr, (root_ + "/none").c_str(),
                                      dir_.path("got").c_str(), nullptr),
              -1);
    EXPECT_EQ(slurp(dir_.path("got")), "from the local node");
    cl_com_close_node(h);
    cl_com_close_cluster(clh);
}

// A configuration record's nodes are probed by name and put in a temporary
// handle, even though a probed node claims the record's cluster name.
TEST_F(RemoteFile, RecordHandleProbesItsNodesAndDeliversToThem)
{
    auto server = start({"--node", "localhost", "--cluster", "c1", "--cluster-id", "9"});
    ASSERT_TRUE(server->ready()) << server->output();
    in_port_t port = htons((uint16_t)server->port());
    ASSERT_EQ(cl_com_p_search_init(port, port, 0, nullptr), 0);
    struct RestorePort {
        ~RestorePort() { cl_com_p_search_init(htons(5302), htons(5302), 0, nullptr); }
    } restore;

    cl record{};
    snprintf(record.cluster.cluster_name, sizeof record.cluster.cluster_name, "%s", "c1");
    record.cluster.cluster_id = 9;
    errno = 0;
    EXPECT_EQ(cf_private_get_reachable_cluster_handle(&record, 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT); // no nodes
    cf_node *n = cf_append<cf_node>(record.nodes);
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", "localhost");
    errno = 0;
    EXPECT_EQ(cf_private_get_reachable_cluster_handle(&record, 1, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    cl_com_handle *clh = cf_private_get_reachable_cluster_handle(&record, 0, nullptr);
    ASSERT_NE(clh, nullptr) << strerror(errno) << server->output();
    EXPECT_EQ(cl_com_get_number_of_nodes(clh), 1);
    EXPECT_TRUE(cl_com_is_node_in_cluster(clh, "localhost"));
    EXPECT_STREQ(cl_com_see_cluster_name(clh), "c1");
    EXPECT_EQ(cl_com_close_cluster(clh), 0);

    const std::string local = dir_.path("delivered.conf");
    spit(local, "through the record");
    ASSERT_EQ(cf_deliver_file(&record, nullptr, CF_DELIVER_ALL_NODES, local.c_str(),
                              (root_ + "/delivered").c_str(), nullptr),
              0)
        << strerror(errno) << server->output();
    EXPECT_EQ(slurp(root_ + "/delivered"), "through the record");
    hm_free(record.nodes.first);
}

} // namespace
