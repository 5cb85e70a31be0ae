// The member side and its local chains: this node (1) is a member, the
// coordinator (5) is played by the test. Change-callback owners are event
// queues of the test that answer each change event as told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdb/cdb_access.h"
#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_event.h"
#include "cdb/cdb_image.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/cl_config.h"
#include "cdb/support/cdb_fixture.h"
#include "cdb/support/repl_recorder.h"
#include "utils/core/cl_event.h"
#include "utils/support/log_capture.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

using namespace cdbtest;

const uint32_t INC = 7;
const uint32_t COORD = 5;
const std::vector<uint32_t> NODES = {1, 5, 6};

bytes begin_req(const cdb_trans_id &id, bool required = false)
{
    return cdb_encode_begin_req(
        cdb_begin_req_msg{cdb_msg_header(CDB_BEGIN_REQ, INC), id, 2, required ? CDB_REQ_REQUIRED : 0u, NODES});
}

bytes prepare_req(const bytes &descriptor, bool required = false)
{
    return cdb_encode_prepare_req(
        cdb_prepare_req_msg{cdb_msg_header(CDB_PREPARE_REQ, INC), required ? CDB_REQ_REQUIRED : 0u, descriptor, NODES});
}

bytes id_req(uint32_t type, const cdb_trans_id &id)
{
    return cdb_encode_id_msg(cdb_id_msg{cdb_msg_header(type, INC), id});
}

// --- callback owners ----------------------------------------------------------

struct seen {
    std::string owner;
    uint32_t phase;
    std::vector<uint32_t> kinds;
    std::vector<std::string> paths;
    void *context; // the owner's private context when the event arrived
};
std::vector<seen> events;
std::map<std::string, int> answers;       // owner -> result in the prepare phase
std::map<std::string, int> later_answers; // owner -> result in the commit or rollback phase
std::map<std::string, int> contexts;      // owner -> what its prepare stores as private context

void owner_handler(cl_event *event)
{
    auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
    seen s{"", ev->data->phase, {}, {}, cl_config_get_private_context(ev)};
    s.owner = static_cast<const char *>(ev->key);
    if (s.phase == CDB_PHASE_PREPARE)
        cl_config_set_private_context(ev, &contexts[s.owner]);
    for (auto *op = cdb_first<cdb_conf_op>(&ev->data->ops); op; op = op->next) {
        s.kinds.push_back(op->kind);
        s.paths.push_back(op->obj && op->obj->handle.path_name ? op->obj->handle.path_name : "");
    }
    events.push_back(s);
    ev->result = ev->data->phase == CDB_PHASE_PREPARE ? answers[s.owner] : later_answers[s.owner];
    cdb_db_event_done(ev);
    cl_delete_event(event);
}

class MemberTest : public ReplTest {
  protected:
    void SetUp() override
    {
        ReplTest::SetUp();
        config_coordinator = COORD;
        events.clear();
        answers.clear();
        later_answers.clear();
        contexts.clear();
        id = make_id(2);
    }
    void TearDown() override
    {
        pump();
        ReplTest::TearDown();
        for (cl_event_queue *q : owners)
            cl_delete_event_queue(q);
        owners.clear();
    }
    // An owner whose callback watches `pattern` with its subtree.
    cl_event_queue *owner(const char *name, const char *pattern, bool handled = true, uint32_t flags = 0)
    {
        cl_event_queue *q = cl_create_event_queue(name, handled ? owner_handler : nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
        owners.push_back(q);
        EXPECT_EQ(cdb_acc_create_callback(name, pattern, 1, flags, const_cast<char *>(name), nullptr, q, 0, nullptr),
                  0);
        return q;
    }
    void send(const bytes &m)
    {
        rec.inject(m, COORD);
        pump();
    }
    void begin_and_prepare(const std::vector<std::string> &creates)
    {
        send(begin_req(id));
        ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_BEGUN));
        send(prepare_req(descriptor_for(id, creates)));
    }
    std::vector<cdb_trans_reply_msg> to_coordinator(uint32_t type)
    {
        std::vector<cdb_trans_reply_msg> v;
        for (const sent_msg &m : rec.sent_of(type)) {
            EXPECT_EQ(m.to, (std::vector<uint32_t>{COORD}));
            v.push_back(decode_reply(m.data));
        }
        return v;
    }
    cdb_trans_id id;
    std::vector<cl_event_queue *> owners;
};

TEST_F(MemberTest, AnOrdinaryBeginBeforeTheFirstReformationIsRefusedWithEbusy)
{
    member_state.awaiting_first_reform = 1;
    send(begin_req(id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_BEGIN_FAILED));
    ASSERT_EQ(to_coordinator(CDB_BEGIN_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_BEGIN_REP)[0].status, uint32_t(EBUSY));
    EXPECT_EQ(db_transactions.count, 0);
    // The clear that follows forgets it.
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_NO_TRANS));
    EXPECT_EQ(to_coordinator(CDB_CLEAR_REP).size(), 1u);
}

TEST_F(MemberTest, ARequiredBeginOfABegunTransactionIsAnsweredAtOnce)
{
    send(begin_req(id));
    ASSERT_EQ(db_transactions.count, 1);
    rec.inject_request(begin_req(id, true), COORD);
    pump();
    ASSERT_EQ(rec.replies_of(CDB_BEGIN_REP).size(), 1u);
    EXPECT_EQ(decode_reply(rec.replies_of(CDB_BEGIN_REP)[0].data).status, 0u);
    EXPECT_EQ(to_coordinator(CDB_BEGIN_REP).size(), 1u); // the first, ordinary one
    EXPECT_EQ(db_transactions.count, 1);
    EXPECT_EQ(member_state.required, 1);
}

TEST_F(MemberTest, ARepeatedPrepareWhileTheFirstRunsYieldsOneReply)
{
    cl_event_queue *slow = owner("slow owner", "/x", false);
    begin_and_prepare({"/x/y"});
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARING));
    ASSERT_EQ(cl_event_queue_size(slow), 1);
    send(prepare_req(descriptor_for(id, {"/x/y"})));
    EXPECT_TRUE(to_coordinator(CDB_PREPARE_REP).empty());
    cl_event *e = cl_first_event(slow);
    cl_remove_event(slow, e);
    cdb_db_event_done(static_cast<cl_config_event *>(cl_get_event(e)));
    cl_delete_event(e);
    pump();
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARED));
    ASSERT_EQ(to_coordinator(CDB_PREPARE_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_PREPARE_REP)[0].status, 0u);
}

TEST_F(MemberTest, AClearDuringAReformationStaysClearedUntilTheInflightRequest)
{
    send(begin_req(id));
    member_state.reform_suspended = 1;
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_CLEARED));
    EXPECT_EQ(member_state.coordinator_stale, 1);
    EXPECT_TRUE(rec.sent_of(CDB_CLEAR_REP).empty());
    rec.inject_request(cdb_encode_header_only(cdb_msg_header(CDB_INFLIGHT_REQ, INC)), COORD);
    pump();
    ASSERT_EQ(rec.replies_of(CDB_INFLIGHT_REP).size(), 1u);
    const bytes r = rec.replies_of(CDB_INFLIGHT_REP)[0].data;
    cdb_inflight_reply_msg m;
    ASSERT_EQ(cdb_decode_inflight_reply(r.data(), r.size(), &m), 0);
    EXPECT_EQ(r.size(), size_t{CDB_INFLIGHT_REPLY_LEN});
    EXPECT_EQ(m.trans_state, uint32_t(CDB_DB_NO_TRANS));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_NO_TRANS));
    EXPECT_EQ(member_state.coordinator_stale, 0);
}

TEST_F(MemberTest, TheInflightReplyCarriesAKeptPrepareUnchanged)
{
    bytes d = descriptor_for(id, {"/p/q", "/r"});
    send(begin_req(id));
    send(prepare_req(d));
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARED));
    member_state.reform_suspended = 1;
    member_state.completing = 1;
    rec.inject_request(cdb_encode_header_only(cdb_msg_header(CDB_INFLIGHT_REQ, INC)), COORD);
    pump();
    ASSERT_EQ(rec.replies_of(CDB_INFLIGHT_REP).size(), 1u);
    const bytes r = rec.replies_of(CDB_INFLIGHT_REP)[0].data;
    EXPECT_EQ(r.size(), CDB_INFLIGHT_REPLY_LEN + d.size() + 4 * NODES.size());
    cdb_inflight_reply_msg m;
    ASSERT_EQ(cdb_decode_inflight_reply(r.data(), r.size(), &m), 0);
    EXPECT_EQ(m.descriptor, d);
    EXPECT_EQ(m.nodes, NODES);
    EXPECT_EQ(m.trans_state, uint32_t(CDB_DB_TRANS_PREPARED));
    EXPECT_EQ(m.flags, CDB_INFLIGHT_COMPLETING); // not required
    EXPECT_EQ(m.originating_node, 2u);
    EXPECT_EQ(m.cdb_data_version, 10u);
    EXPECT_EQ(memcmp(&m.id, &id, sizeof id), 0);
}

TEST_F(MemberTest, RequestsTheStateDoesNotAllowChangeNothing)
{
    struct row {
        const char *what;
        bool begun; // the member has begun the transaction first
        bytes request;
    };
    const std::vector<row> table = {
        {"commit in NO_TRANS", false, id_req(CDB_COMMIT_REQ, id)},
        {"rollback in NO_TRANS", false, id_req(CDB_ROLLBACK_REQ, id)},
        {"clear in NO_TRANS", false, id_req(CDB_CLEAR_REQ, id)},
        {"prepare in NO_TRANS", false, prepare_req(descriptor_for(id, {"/z"}))},
        {"in-flight outside a reformation", false, cdb_encode_header_only(cdb_msg_header(CDB_INFLIGHT_REQ, INC))},
        {"begin in BEGUN", true, begin_req(make_id(40))},
        {"commit in BEGUN", true, id_req(CDB_COMMIT_REQ, id)},
        {"clear of another transaction", true, id_req(CDB_CLEAR_REQ, make_id(40))},
        {"prepare of another transaction", true, prepare_req(descriptor_for(make_id(40), {"/z"}))},
    };
    for (size_t i = 0; i < table.size(); i++) {
        const row &r = table[i];
        if (i > 0) {
            TearDown();
            SetUp();
        }
        if (r.begun)
            send(begin_req(id));
        uint32_t state = member_state.current_msg_state;
        size_t sent = rec.sent.size();
        rec.inject_request(r.request, COORD);
        pump();
        EXPECT_EQ(member_state.current_msg_state, state) << r.what;
        EXPECT_EQ(rec.sent.size(), sent) << r.what;
        EXPECT_TRUE(rec.replies.empty()) << r.what;
        EXPECT_EQ(find("/z"), nullptr) << r.what;
        EXPECT_TRUE(rec.kills.empty()) << r.what;
    }
}

TEST_F(MemberTest, APrepareWithoutAUsableDescriptorKillsItsSenderOnly)
{
    send(begin_req(id));
    // Empty; shorter than its id; a length that leaves the message.
    bytes leaving = prepare_req(descriptor_for(id, {"/z"}));
    hm_put_be32(leaving.data() + 28, uint32_t(leaving.size()));
    const std::vector<bytes> bad = {prepare_req({}), prepare_req(bytes(20, 1)), leaving};
    for (const bytes &b : bad) {
        rec.kills.clear();
        send(b);
        ASSERT_EQ(rec.kills.size(), 1u);
        EXPECT_EQ(rec.kills[0].node, COORD);
        EXPECT_EQ(rec.kills[0].core, 1);
        EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_BEGUN));
        EXPECT_TRUE(rec.sent_of(CDB_PREPARE_REP).empty());
    }
    EXPECT_EQ(find("/z"), nullptr);
}

// --- chains ----------------------------------------------------------------------

TEST_F(MemberTest, ACreateStagesItsMissingParentsAndCommitsWithTheFile)
{
    cdb_data_version = 0xFFFFFFFFu;
    commit_creates({"/a"});
    owner("watcher", "/a");
    begin_and_prepare({"/a/b/c"});
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARED));
    for (const char *p : {"/a/b", "/a/b/c"}) {
        cdbo *o = find(p);
        ASSERT_NE(o, nullptr) << p;
        EXPECT_EQ(o->state, uint32_t(CDB_PREPARED)) << p;
        EXPECT_TRUE(o->flags & CDBO_NEW) << p;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, uint32_t(CDB_PHASE_PREPARE));
    EXPECT_EQ(events[0].paths, (std::vector<std::string>{"/a/b", "/a/b/c"}));
    EXPECT_EQ(events[0].kinds, (std::vector<uint32_t>{CDB_CONF_OP_CREATE, CDB_CONF_OP_CREATE}));
    EXPECT_EQ(cdb_next_data_version, 1u);

    send(id_req(CDB_COMMIT_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_COMMITTED));
    ASSERT_EQ(to_coordinator(CDB_COMMIT_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_COMMIT_REP)[0].status, 0u);
    EXPECT_EQ(cdb_data_version, 1u); // never through 0
    EXPECT_EQ(find("/a/b/c")->state, uint32_t(CDB_IDLE));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].phase, uint32_t(CDB_PHASE_COMMIT));
    // Once the clear is answered, the file holds the committed database,
    // readable by its owner only.
    send(id_req(CDB_CLEAR_REQ, id));
    ASSERT_EQ(to_coordinator(CDB_CLEAR_REP).size(), 1u);
    void *image = nullptr;
    size_t len = 0;
    ASSERT_EQ(cdb_db_mem_to_flat(&image, &len, nullptr), 0);
    FILE *f = fopen(binary_cdb_file, "rb");
    ASSERT_NE(f, nullptr);
    bytes file(len + 1);
    size_t got = fread(file.data(), 1, file.size(), f);
    fclose(f);
    EXPECT_EQ(got, len);
    EXPECT_EQ(memcmp(file.data(), image, len), 0);
    hm_free(image);
    struct stat st;
    ASSERT_EQ(stat(binary_cdb_file, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The file's bytes, or "" when it cannot be read.
std::string file_bytes(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "";
    std::string b;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        b.append(buf, n);
    fclose(f);
    return b;
}

std::string image_now()
{
    void *image = nullptr;
    size_t len = 0;
    EXPECT_EQ(cdb_db_mem_to_flat(&image, &len, nullptr), 0);
    std::string b(static_cast<const char *>(image), len);
    hm_free(image);
    return b;
}

// The prepare puts the image the commit will leave on disk beside the
// file; the commit puts it in place before its clear is answered, keeping
// the previous file under the staged name, which the next prepare
// rewrites in place (the same file, no new one) for its own commit.
TEST_F(MemberTest, ThePrepareStagesTheCommittedImageAndTheCommitInstallsIt)
{
    commit_creates({"/a"});
    std::string old_file = "old contents";
    FILE *f = fopen(binary_cdb_file, "wb");
    ASSERT_NE(f, nullptr);
    fputs(old_file.c_str(), f);
    fclose(f);
    ASSERT_EQ(chmod(binary_cdb_file, 0600), 0);
    const std::string staged = std::string(binary_cdb_file) + ".staged";

    begin_and_prepare({"/a/b"});
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARED));
    ASSERT_EQ(to_coordinator(CDB_PREPARE_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_PREPARE_REP)[0].status, 0u);
    EXPECT_EQ(file_bytes(binary_cdb_file), old_file) << "the file is untouched until the commit";
    std::string ahead = file_bytes(staged);
    ASSERT_FALSE(ahead.empty());

    send(id_req(CDB_COMMIT_REQ, id));
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_COMMITTED));
    send(id_req(CDB_CLEAR_REQ, id));
    ASSERT_EQ(to_coordinator(CDB_CLEAR_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_CLEAR_REP)[0].status, 0u);
    EXPECT_EQ(file_bytes(binary_cdb_file), image_now());
    EXPECT_EQ(file_bytes(binary_cdb_file), ahead);
    EXPECT_EQ(file_bytes(staged), old_file) << "the staged name keeps the previous file";
    int was_file = open(staged.c_str(), O_RDONLY);
    ASSERT_GE(was_file, 0);

    const std::string first = file_bytes(binary_cdb_file);
    id = make_id(9);
    begin_and_prepare({"/a/c"});
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARED));
    EXPECT_EQ(file_bytes(binary_cdb_file), first);
    ahead = file_bytes(staged);
    std::string through(ahead.size() + 1, '\0');
    ssize_t n = pread(was_file, &through[0], through.size(), 0);
    close(was_file);
    EXPECT_EQ(through.substr(0, size_t(std::max<ssize_t>(n, 0))), ahead) << "the previous file is rewritten in place";
    struct stat st{};
    ASSERT_EQ(stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    send(id_req(CDB_COMMIT_REQ, id));
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(file_bytes(binary_cdb_file), image_now());
    EXPECT_EQ(file_bytes(binary_cdb_file), ahead);
    EXPECT_EQ(file_bytes(staged), first);
}

// A node that cannot write the image refuses the prepare with the error
// and a text naming it; the rollback leaves the file as it was.
TEST_F(MemberTest, AnImageThatCannotBeWrittenFailsThePrepare)
{
    snprintf(binary_cdb_file, sizeof binary_cdb_file, "%s/missing/dir/hxclconfig", dir.c_str());
    begin_and_prepare({"/k"});
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARE_FAILED));
    std::vector<cdb_trans_reply_msg> r = to_coordinator(CDB_PREPARE_REP);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, uint32_t(ENOENT));
    ASSERT_TRUE(r[0].has_text);
    EXPECT_NE(r[0].text.find("Unable to write the configuration database file " + dir +
                             "/missing/dir/hxclconfig on node 1: "),
              std::string::npos)
        << r[0].text;
    EXPECT_EQ(cdb_next_data_version, 11u);

    send(id_req(CDB_ROLLBACK_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_ABORTED));
    EXPECT_EQ(find("/k"), nullptr);
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(cdb_data_version, 10u);

    // The next transaction, with a writable file, commits with it.
    snprintf(binary_cdb_file, sizeof binary_cdb_file, "%s/hxclconfig", dir.c_str());
    rec.clear();
    id = make_id(3);
    begin_and_prepare({"/k"});
    ASSERT_EQ(to_coordinator(CDB_PREPARE_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_PREPARE_REP)[0].status, 0u);
    EXPECT_FALSE(to_coordinator(CDB_PREPARE_REP)[0].has_text);
    send(id_req(CDB_COMMIT_REQ, id));
    EXPECT_EQ(cdb_data_version, 11u);
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(file_bytes(binary_cdb_file), image_now());
}

// Between prepare and commit the staged copy is lost: the commit writes
// the file whole. When even that fails, the commit stands (the others
// hold it) and the clear reply warns that this node's file lacks it.
TEST_F(MemberTest, ALostStagedCopyIsWrittenAgainOrTheClearReplyWarns)
{
    begin_and_prepare({"/s1"});
    const std::string staged = std::string(binary_cdb_file) + ".staged";
    ASSERT_EQ(unlink(staged.c_str()), 0);
    send(id_req(CDB_COMMIT_REQ, id));
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(file_bytes(binary_cdb_file), image_now());
    ASSERT_EQ(to_coordinator(CDB_CLEAR_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_CLEAR_REP)[0].status, 0u);

    rec.clear();
    id = make_id(3);
    begin_and_prepare({"/s2"});
    std::string before = file_bytes(binary_cdb_file);
    snprintf(binary_cdb_file, sizeof binary_cdb_file, "%s/missing/hxclconfig", dir.c_str());
    send(id_req(CDB_COMMIT_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_COMMITTED));
    ASSERT_EQ(to_coordinator(CDB_COMMIT_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_COMMIT_REP)[0].status, 0u);
    send(id_req(CDB_CLEAR_REQ, id));
    ASSERT_EQ(to_coordinator(CDB_CLEAR_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_CLEAR_REP)[0].status, uint32_t(CDB_E_FILE_NOT_WRITTEN));
    snprintf(binary_cdb_file, sizeof binary_cdb_file, "%s/hxclconfig", dir.c_str());
    EXPECT_EQ(file_bytes(binary_cdb_file), before);

    // The warning belongs to that commit only.
    rec.clear();
    id = make_id(4);
    begin_and_prepare({"/s3"});
    send(id_req(CDB_COMMIT_REQ, id));
    send(id_req(CDB_CLEAR_REQ, id));
    ASSERT_EQ(to_coordinator(CDB_CLEAR_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_CLEAR_REP)[0].status, 0u);
    EXPECT_EQ(file_bytes(binary_cdb_file), image_now());
}

TEST_F(MemberTest, AVetoStopsThePrepareAndTheRollbackReachesOnlyTheOwnersThatSawIt)
{
    owner("first", "/x");
    owner("second", "/x");
    owner("third", "/x");
    answers["second"] = 5;
    begin_and_prepare({"/x/y"});
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARE_FAILED));
    ASSERT_EQ(to_coordinator(CDB_PREPARE_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_PREPARE_REP)[0].status, 5u);
    send(id_req(CDB_ROLLBACK_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_ABORTED));
    std::vector<std::string> order;
    for (const seen &s : events)
        order.push_back(s.owner + (s.phase == CDB_PHASE_PREPARE ? " prepare" : " rollback"));
    EXPECT_EQ(order, (std::vector<std::string>{"first prepare", "second prepare", "first rollback",
                                               "second rollback"}));
    for (const seen &s : events) {
        if (s.phase == CDB_PHASE_ROLLBACK) {
            EXPECT_EQ(s.context, &contexts[s.owner]) << s.owner;
        }
    }
    EXPECT_EQ(find("/x"), nullptr);
    EXPECT_EQ(cdb_data_version, 10u);
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_NO_TRANS));
    EXPECT_EQ(cdb_next_data_version, 0u);
}

// What each owner stores while preparing comes back to that owner, and to
// it only, with the commit (the rollback: the veto test below).
TEST_F(MemberTest, AnOwnersPrivateContextLastsFromThePrepareToTheCommit)
{
    owner("first", "/x");
    owner("second", "/x");
    begin_and_prepare({"/x/y"});
    send(id_req(CDB_COMMIT_REQ, id));
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_COMMITTED));
    std::vector<std::string> got;
    for (const seen &s : events) {
        const char *ctx = s.context == nullptr ? "none" : s.context == &contexts[s.owner] ? "own" : "other";
        got.push_back(s.owner + (s.phase == CDB_PHASE_PREPARE ? " prepare " : " commit ") + ctx);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first prepare none", "second prepare none", "first commit own",
                                             "second commit own"}));
}

TEST_F(MemberTest, AnOwnersInterruptionCodeBecomesEfault)
{
    const int codes[] = {ENOTCONN, ECONNABORTED, ETXTBSY};
    for (int code : codes) {
        if (code != codes[0]) {
            TearDown();
            SetUp();
        }
        owner("owner", "/x");
        answers["owner"] = code;
        begin_and_prepare({"/x/y"});
        ASSERT_EQ(to_coordinator(CDB_PREPARE_REP).size(), 1u) << code;
        EXPECT_EQ(to_coordinator(CDB_PREPARE_REP)[0].status, uint32_t(EFAULT)) << code;
    }
}

TEST_F(MemberTest, ALostOutsideProcessDoesNotStopTheCommit)
{
    owner("outside process", "/x", true, 1);
    later_answers["outside process"] = ENOTCONN;
    begin_and_prepare({"/x/y"});
    send(id_req(CDB_COMMIT_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_COMMITTED));
    ASSERT_EQ(to_coordinator(CDB_COMMIT_REP).size(), 1u);
    EXPECT_EQ(to_coordinator(CDB_COMMIT_REP)[0].status, 0u);
    EXPECT_NE(find("/x/y"), nullptr);
}

using MemberDeathTest = MemberTest;

TEST_F(MemberDeathTest, AnOutsideProcessTimingOutDuringTheCommitStopsTheDaemon)
{
    owner("outside process", "/x", true, 1);
    later_answers["outside process"] = ETIMEDOUT;
    begin_and_prepare({"/x/y"});
    ASSERT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARED));
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            send(id_req(CDB_COMMIT_REQ, id));
        },
        "external process has timed out");
}

TEST_F(MemberTest, RepliesHeldDuringAReformationAreSentByTheResume)
{
    begin_and_prepare({"/h"});
    member_state.reform_suspended = 1;
    send(id_req(CDB_COMMIT_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_COMMITTED));
    EXPECT_TRUE(rec.sent_of(CDB_COMMIT_REP).empty());
    EXPECT_EQ(member_state.coordinator_stale, 1);
    member_state.reform_suspended = 0;
    cdb_member_resume();
    ASSERT_EQ(to_coordinator(CDB_COMMIT_REP).size(), 1u);
    EXPECT_EQ(member_state.coordinator_stale, 0);
    EXPECT_EQ(member_state.reported_msg_state, uint32_t(CDB_DB_TRANS_COMMITTED));
    // A held clear: the resume reports it and forgets the transaction.
    member_state.reform_suspended = 1;
    send(id_req(CDB_CLEAR_REQ, id));
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_CLEARED));
    member_state.reform_suspended = 0;
    cdb_member_resume();
    ASSERT_EQ(to_coordinator(CDB_CLEAR_REP).size(), 1u);
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_NO_TRANS));
}

TEST_F(MemberTest, TheEnginesRulesHoldOnline)
{
    commit_creates({"/s", "/t", "/d"});
    struct row {
        const char *what;
        void (*ops)(cdb_trans *t);
        uint32_t status;
    };
    const std::vector<row> table = {
        {"a link named twice",
         [](cdb_trans *t) {
             Obj s("/s"), d("/t");
             cdb_add_link(t, d, s, nullptr);
             cdb_add_link(t, d, s, nullptr);
         },
         3010},
        {"a create below a deleted object",
         [](cdb_trans *t) {
             Obj d("/d");
             cdb_add_delete(t, d, nullptr);
             Obj c("/d/e");
             cdb_add_create(t, c, "v", 2, nullptr);
         },
         EXDEV},
    };
    for (size_t i = 0; i < table.size(); i++) {
        id = make_id(uint32_t(10 + i));
        rec.clear();
        send(begin_req(id));
        cdb_trans *t = cdb_create_duplicate_trans(id);
        table[i].ops(t);
        bytes d(cdb_trans_descriptor_size(t));
        cdb_trans_to_descriptor(t, d.data());
        cdb_destroy_trans(&transactions, t);
        send(prepare_req(d));
        ASSERT_EQ(to_coordinator(CDB_PREPARE_REP).size(), 1u) << table[i].what;
        EXPECT_EQ(to_coordinator(CDB_PREPARE_REP)[0].status, table[i].status) << table[i].what;
        send(id_req(CDB_ROLLBACK_REQ, id));
        send(id_req(CDB_CLEAR_REQ, id));
        EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_NO_TRANS)) << table[i].what;
        // Nothing of it stays: counts and objects as before.
        EXPECT_EQ(find("/d/e"), nullptr);
        EXPECT_EQ(find("/s")->new_out_count, 0);
        EXPECT_EQ(find("/t")->new_in_count, 0);
        EXPECT_EQ(find("/d")->state, uint32_t(CDB_IDLE));
    }
}

TEST_F(MemberTest, ALookupOnAnotherThreadCompletesWhileAnOwnerHoldsItsEvent)
{
    commit_creates({"/x"});
    cl_event_queue *slow = owner("slow owner", "/x", false);
    begin_and_prepare({"/x/y"});
    ASSERT_EQ(cl_event_queue_size(slow), 1);
    auto lookup = std::async(std::launch::async, [] {
        cl_config_object_set *set = cl_config_allocate_object_set();
        int rc = cdb_acc_lookup("/x", 0, set, nullptr);
        int n = cl_config_object_count(set);
        cl_config_destroy_object_set(set);
        return rc == 0 ? n : -1;
    });
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(lookup.get(), 1);
    cl_event *e = cl_first_event(slow);
    cl_remove_event(slow, e);
    cl_delete_event(e); // deleting completes it with result 0
    pump();
    EXPECT_EQ(member_state.current_msg_state, uint32_t(CDB_DB_TRANS_PREPARED));
}

} // namespace
