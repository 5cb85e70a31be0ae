// Quorum-server wire format: parsing (white space, "op-2", split texts,
// the buffer cap), refusals of broken framing and of messages outside the
// protocol, the messages the client sends, and the shared numbering.
#include <gtest/gtest.h>
#include <stddef.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorum/qs_protocol.h"
#include "utils/support/log_capture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

qs_feed_result feed_all(qs_reader *r, const std::string &text, qs_msg *out, size_t *used_total)
{
    size_t used = 0;
    qs_feed_result rc = qs_reader_feed(r, text.data(), text.size(), &used, out, "10.0.0.9", nullptr);
    *used_total = used;
    return rc;
}

TEST(QsParse, WhiteSpaceSecondOpAndRepeatedNames)
{
    qs_msg m;
    std::string why;
    ASSERT_EQ(0, qs_parse_text(" \n\t op=vrfy|;\n  op=set|;\nreqN=12|;\nlid=/hm/a b |;\nlid=/hm/c|;\nempty=|;\n",
                               &m, &why));
    EXPECT_EQ((Pairs{{"op", "vrfy"}, {"op-2", "set"}, {"reqN", "12"}, {"lid", "/hm/c"}, {"empty", ""}}), m.pairs);

    // A value keeps inner and trailing spaces.
    ASSERT_EQ(0, qs_parse_text("stat=lock busy  |;\n", &m, &why));
    EXPECT_EQ("lock busy  ", *m.get("stat"));
    // A third "op" replaces "op-2".
    ASSERT_EQ(0, qs_parse_text("op=a|;\nop=b|;\nop=c|;\n", &m, &why));
    EXPECT_EQ((Pairs{{"op", "a"}, {"op-2", "c"}}), m.pairs);
}

TEST(QsParse, SplitMessageIsParsedOnceAndTheRestIsKept)
{
    hmtest::LogCapture log;
    const std::string text = "op=rply|;\nrepN=4|;\nstat=ok|;\n@op=rply|;\n";
    qs_reader r;
    qs_msg m;
    size_t total = 0, used = 0;
    int messages = 0;
    // One byte at a time: exactly one message, at the "@".
    for (size_t i = 0; i < text.size(); i++) {
        qs_feed_result rc = qs_reader_feed(&r, &text[i], 1, &used, &m, "10.0.0.9", nullptr);
        ASSERT_NE(QS_FEED_REFUSED, rc);
        total += used;
        if (rc == QS_FEED_MESSAGE) {
            messages++;
            EXPECT_EQ(text.find('@'), i);
            EXPECT_EQ((Pairs{{"op", "rply"}, {"repN", "4"}, {"stat", "ok"}}), m.pairs);
        }
    }
    EXPECT_EQ(1, messages);
    EXPECT_EQ(text.size(), total);
    EXPECT_EQ("op=rply|;\n", r.buf); // the next message's start is kept
    EXPECT_EQ(1, log.count("!!! received op=rply|;\nrepN=4|;\nstat=ok|;\n from 10.0.0.9"));

    // Two messages in one chunk: the feed stops after the first "@".
    qs_reader r2;
    const std::string two = "op=rply|;\nstat=ok|;\n@op=vrfy|;\n@";
    ASSERT_EQ(QS_FEED_MESSAGE, feed_all(&r2, two, &m, &used));
    EXPECT_EQ(two.find('@') + 1, used);
    ASSERT_EQ(QS_FEED_MESSAGE, feed_all(&r2, two.substr(used), &m, &used));
    EXPECT_EQ("vrfy", m.op());
}

TEST(QsParse, BrokenFramingAndOversizedTextsAreRefused)
{
    hmtest::LogCapture log;
    const char *broken[] = {
        "op=rply|;\nstat|;\n@",         // a pair without "="
        "op=rply|;\nstat=ok@",          // no "|;\n" before "@"
        "op=rply|;\n=ok|;\n@",          // no name
        "op|;\n=rply|;\n@",             // the "=" lies after the terminator
    };
    for (const char *text : broken) {
        SCOPED_TRACE(text);
        qs_reader r;
        qs_msg m;
        size_t used;
        EXPECT_EQ(QS_FEED_REFUSED, feed_all(&r, text, &m, &used));
        EXPECT_TRUE(r.buf.empty());
    }
    EXPECT_EQ(4, log.count("Broken message from quorum server at 10.0.0.9"));

    // The cap: QS_RECV_BUFFER_MAX bytes without "@" are kept, one more is refused,
    // whether it arrives in one chunk or across several.
    qs_reader r;
    qs_msg m;
    size_t used;
    std::string fill(QS_RECV_BUFFER_MAX, 'x');
    EXPECT_EQ(QS_FEED_MORE, feed_all(&r, fill, &m, &used));
    EXPECT_EQ(QS_FEED_REFUSED, feed_all(&r, "y", &m, &used));
    EXPECT_TRUE(r.buf.empty());
    qs_reader r2;
    EXPECT_EQ(QS_FEED_REFUSED, feed_all(&r2, std::string(QS_RECV_BUFFER_MAX + 1, 'x') + "@", &m, &used));
    EXPECT_EQ(2, log.count("is longer than 65536 bytes"));
    // Exactly at the cap, with its "@", is a message.
    qs_reader r3;
    std::string at_cap = "a=" + std::string(QS_RECV_BUFFER_MAX - 5, 'v') + "|;\n";
    ASSERT_EQ(QS_RECV_BUFFER_MAX, static_cast<int>(at_cap.size()));
    EXPECT_EQ(QS_FEED_MESSAGE, feed_all(&r3, at_cap + "@", &m, &used));
}

TEST(QsParse, MessagesOutsideTheProtocolAreRefused)
{
    struct Row {
        const char *text;
        qs_phase phase;
        uint32_t version;
        bool accepted;
    };
    const Row rows[] = {
        {"op=rply|;\nstat=ok|;\nqsid=77|;\n", QS_PHASE_VERSION, 4, true},
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nvinfo=7,1,1|;\nlkMsgSeq=2|;\n", QS_PHASE_VERSION, 4, false},
        {"op=ping|;\n", QS_PHASE_IDENTIFY, 2, false},
        {"stat=ok|;\n", QS_PHASE_READY, 2, false},                       // no op
        {"op=lock|;\nreqN=1|;\n", QS_PHASE_READY, 2, false},             // unknown op
        {"op=rply|;\nrepN=4|;\nstat=granted|;\nlkMsgSeq=5|;\n", QS_PHASE_READY, 4, true},
        {"op=rply|;\nrepN=4x|;\nstat=ok|;\n", QS_PHASE_READY, 2, false},
        {"op=rply|;\nrepN=-4|;\nstat=ok|;\n", QS_PHASE_READY, 2, false},
        {"op=rply|;\nrepN= 4|;\nstat=ok|;\n", QS_PHASE_READY, 2, false},
        {"op=rply|;\nrepN=4294967296|;\nstat=ok|;\n", QS_PHASE_READY, 2, false},
        {"op=rply|;\nrepN=4|;\nlkMsgSeq=|;\n", QS_PHASE_READY, 4, false},
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nvinfo=7,1,1,3|;\nlkMsgSeq=2|;\n", QS_PHASE_READY, 4, true},
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nvinfo=7,1,1,3|;\n", QS_PHASE_READY, 2, true},
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nvinfo=7,1,1,3|;\n", QS_PHASE_READY, 4, false}, // no lkMsgSeq
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nlkMsgSeq=2|;\n", QS_PHASE_READY, 4, false},    // no vinfo
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nvinfo=7|;\nlkMsgSeq=2|;\n", QS_PHASE_READY, 4, false},
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nvinfo=7,,1|;\nlkMsgSeq=2|;\n", QS_PHASE_READY, 4, false},
        {"op=vrfy|;\nop=get|;\nreqN=3|;\nlid=/hm/a|;\nvinfo=7,1,x|;\nlkMsgSeq=2|;\n", QS_PHASE_READY, 4, false},
        {"op=vrfy|;\nop=get|;\nreqN=q|;\nlid=/hm/a|;\nvinfo=7,1,1|;\nlkMsgSeq=2|;\n", QS_PHASE_READY, 4, false},
        {"op=vrfy|;\nop=get|;\nlid=/hm/a|;\nvinfo=7,1,1|;\nlkMsgSeq=2|;\n", QS_PHASE_READY, 4, false}, // no reqN
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        qs_msg m;
        std::string why;
        ASSERT_EQ(0, qs_parse_text(r.text, &m, &why));
        EXPECT_EQ(r.accepted ? 0 : -1, qs_check_message(m, r.phase, r.version, &why)) << why;
        if (!r.accepted) {
            EXPECT_FALSE(why.empty());
        }
    }
}

std::string wire(const qs_msg &m)
{
    std::string out;
    EXPECT_EQ(0, qs_format(m, &out, nullptr));
    return out;
}

TEST(QsMessages, VersionIdentifyAndMemberTexts)
{
    EXPECT_EQ(2u, qs_msg_version(1));
    EXPECT_EQ(4u, qs_msg_version(2));
    EXPECT_EQ(4u, qs_msg_version(3));
    qs_numbering n;
    qs_msg v = qs_version_msg(qs_msg_version(1), false);
    qs_take_request_number(&n, &v);
    EXPECT_EQ("op=versn|;\nreqN=1|;\nversn=2|;\n@", wire(v));
    qs_msg v4 = qs_version_msg(qs_msg_version(2), true);
    qs_take_request_number(&n, &v4);
    EXPECT_EQ("op=versn|;\nreqN=2|;\nversn=4|;\nqs_smart_logic=ok|;\n@", wire(v4));

    qs_msg id2 = qs_identify_msg(2, "nodeA", 3, qs_lock_id("alpha"), 1700000000);
    EXPECT_EQ(nullptr, id2.get("clientID"));
    qs_msg id4 = qs_identify_msg(4, "nodeA", 3, qs_lock_id("alpha"), 1700000000);
    qs_take_request_number(&n, &id4);
    EXPECT_EQ("op=appID|;\nreqN=3|;\nappID=nodeA|;\noldID=3|;\nlid=/hm/alpha|;\nlkTyp=immdLk|;\n"
              "clientID=1700000000|;\n@",
              wire(id4));

    EXPECT_EQ("a|b", qs_appls({{3, "b"}, {1, "a"}}));
    EXPECT_EQ("7,1,1,3", qs_verify_info(7, 1, {3, 1}));
    uint32_t seq = 0;
    ASSERT_TRUE(get_verify_msg_quorum_sequence("7,1,1,3", &seq));
    EXPECT_EQ(7u, seq);

    // Texts that would break the framing are never sent.
    hmtest::LogCapture log;
    std::string out = "untouched";
    qs_msg bad = qs_identify_msg(2, "evil@name", 3, qs_lock_id("alpha"), 0);
    EXPECT_EQ(-1, qs_format(bad, &out, nullptr));
    bad = qs_identify_msg(2, "evil|;\nname", 3, qs_lock_id("alpha"), 0);
    EXPECT_EQ(-1, qs_format(bad, &out, nullptr));
    EXPECT_EQ("untouched", out);
    EXPECT_EQ(2, log.count("cannot be framed"));
}

TEST(QsMessages, RequestNumbersAndLockSequenceAreShared)
{
    qs_numbering n;
    // First three one-connection messages: 1, 2, 3.
    for (uint32_t want : {1u, 2u, 3u}) {
        qs_msg p = qs_ping_msg();
        EXPECT_EQ(want, qs_take_request_number(&n, &p));
        EXPECT_EQ(std::to_string(want), *p.get("reqN"));
    }
    // A new configuration keeps the request number, restarts lkMsgSeq.
    n.lk_msg_seq = 9;
    qs_numbering_configure(&n);
    qs_msg lock = qs_lock_request_msg("get", "/hm/alpha", "a", "a|b", "7,1,1,3");
    EXPECT_EQ(4u, qs_prepare_for_all(&n, &lock, nullptr, 0));
    EXPECT_EQ("op=get|;\nreqN=4|;\nlid=/hm/alpha|;\ndevNam=|;\nfrom=a|;\nappls=a|b|;\nvinfo=7,1,1,3|;\n"
              "lkMsgSeq=1|;\n@",
              wire(lock));
    // A verify reply has no "reqN" but uses up a number.
    qs_msg req;
    std::string why;
    ASSERT_EQ(0, qs_parse_text("op=vrfy|;\nop=get|;\nreqN=55|;\nlid=/hm/alpha|;\nvinfo=7,2,1,2|;\n", &req, &why));
    qs_msg reply = qs_verify_reply_msg(req, "ok");
    EXPECT_EQ(5u, qs_prepare_for_all(&n, &reply, "site", 1));
    EXPECT_EQ("op=vrfyR|;\nrepN=55|;\nlid=/hm/alpha|;\nstat=ok|;\nlkMsgSeq=2|;\n@", wire(reply));
    qs_msg p = qs_ping_msg();
    EXPECT_EQ(6u, qs_take_request_number(&n, &p));

    // Smart quorum site information on lock requests.
    qs_msg set = qs_lock_request_msg("set", "/hm/alpha", "a", "a", "8,1,1");
    qs_prepare_for_all(&n, &set, "east", 3000000);
    EXPECT_EQ("east", *set.get("site_info"));
    EXPECT_EQ("3000000.000000000", *set.get("qs_arb_timeout"));
}

TEST(QsMessages, DuplicatesAndServerIdentity)
{
    hmtest::LogCapture log;
    qs_numbering n;
    EXPECT_EQ(0, qs_note_qsid(&n, "100", nullptr));
    EXPECT_TRUE(qs_accept_lk_msg_seq(&n, 5));
    EXPECT_FALSE(qs_accept_lk_msg_seq(&n, 5));
    EXPECT_FALSE(qs_accept_lk_msg_seq(&n, 4));
    EXPECT_TRUE(qs_accept_lk_msg_seq(&n, 6));
    EXPECT_EQ(0, qs_note_qsid(&n, "100", nullptr)); // same server
    EXPECT_FALSE(qs_accept_lk_msg_seq(&n, 6));
    EXPECT_EQ(1, qs_note_qsid(&n, "200", nullptr)); // restarted
    EXPECT_EQ(1, log.count("Quorum server may have restarted"));
    EXPECT_TRUE(qs_accept_lk_msg_seq(&n, 6));
    // A configuration forgets everything but the request number.
    qs_numbering_configure(&n);
    EXPECT_TRUE(qs_accept_lk_msg_seq(&n, 1));
    EXPECT_EQ(0, qs_note_qsid(&n, "300", nullptr));
}

} // namespace
