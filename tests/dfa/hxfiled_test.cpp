// hxfiled's request handler in-process: a save with its reply writes the
// file through a temporary name with mode and owner, platform variables in
// the name expanded; a plain directory as target fails with the mode line;
// mode 0x4000 creates a directory; the one-way save has no reply; an
// unknown type or a missing key is answered -1 and writes nothing. An
// inotify watch on the directory sees the target only as the end of a
// rename from another name there, never opened or written in place.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dfa/dfa.h"
#include "dfa/hxfiled.h"
#include "support/dir_watch.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utd/cl_utd_msg.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

class Hxfiled : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
    }
    cl_utd_msg *save(const char *type, const std::string &name, uint32_t mode, const std::string &content,
                     const char *skip = nullptr)
    {
        cl_utd_msg *m = cl_utd_request_msg_create(type);
        if (skip == nullptr || strcmp(skip, "FILE_NAME") != 0)
            cl_utd_msg_set_str_value(m, "FILE_NAME", name.c_str());
        if (skip == nullptr || strcmp(skip, "FILE_MODE") != 0)
            cl_utd_msg_set_ubit32_value(m, "FILE_MODE", mode);
        if (skip == nullptr || strcmp(skip, "FILE_UID") != 0)
            cl_utd_msg_set_ubit32_value(m, "FILE_UID", 12);
        if (skip == nullptr || strcmp(skip, "FILE_GID") != 0)
            cl_utd_msg_set_ubit32_value(m, "FILE_GID", 34);
        if (!content.empty())
            cl_utd_msg_set_binary_value(m, content.data(), uint32_t(content.size()));
        return m;
    }
    // Handles req (freed); the reply's status, or 1000 for no reply.
    uint32_t handle(cl_utd_msg *req, std::string *type = nullptr)
    {
        cl_utd_msg *reply = hxfiled_request_handler(req);
        cl_utd_msg_free(&req);
        if (reply == nullptr)
            return 1000;
        if (type != nullptr)
            *type = cl_utd_msg_get_msg_type(reply);
        uint32_t s = cl_utd_reply_msg_get_status(reply);
        cl_utd_msg_free(&reply);
        return s;
    }
    hmtest::ScratchRun scratch{"hxfiled_test."};
    const std::string dir = scratch.dir();
};

TEST_F(Hxfiled, SaveWithReplyWritesModeOwnerAndLogsTheExpandedName)
{
    hmtest::LogCapture log;
    std::string type;
    EXPECT_EQ(0u, handle(save(HXFILED_SAVE_W_REPLY, "$HMRUN/x", 0100640, "hello\n"), &type));
    EXPECT_EQ(HXFILED_REPLY, type);
    EXPECT_EQ("hello\n", hmtest::slurp(dir + "/x"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/x").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(12u, st.st_uid);
    EXPECT_EQ(34u, st.st_gid);
    EXPECT_EQ(1, log.count("Updated file " + dir + "/x (length = 6).\n"));
    EXPECT_EQ(1, log.count("Received message type FILE_SAVE_REQUEST_W_REPLY from hxcored\n"));
}

TEST_F(Hxfiled, TargetAppearsOnlyAsARenameFromATemporaryNameBesideIt)
{
    // An older file in place: a writer that truncates it would show.
    std::ofstream(dir + "/t") << "old contents\n";
    hmtest::DirWatch watch(dir);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(0u, handle(save(HXFILED_SAVE_W_REPLY, dir + "/t", 0100644, "new contents\n")));
    const std::vector<hmtest::DirEvent> events = watch.take();
    const std::string seen = hmtest::describe(events);
    uint32_t cookie = 0;
    int on_target = 0;
    for (const hmtest::DirEvent &e : events)
        if (e.name == "t") {
            on_target++;
            EXPECT_EQ(uint32_t(IN_MOVED_TO), e.mask) << seen;
            cookie = e.cookie;
        }
    EXPECT_EQ(1, on_target) << seen;
    // Its other half: a temporary name in the same directory.
    int from = 0;
    for (const hmtest::DirEvent &e : events)
        if (e.mask == IN_MOVED_FROM && e.cookie == cookie && e.name != "t" && !e.name.empty())
            from++;
    EXPECT_EQ(1, from) << seen;
    EXPECT_EQ("new contents\n", hmtest::slurp(dir + "/t"));
}

TEST_F(Hxfiled, OneWaySaveHasNoReply)
{
    EXPECT_EQ(1000u, handle(save(HXFILED_SAVE, dir + "/y", 0100600, "abc")));
    EXPECT_EQ("abc", hmtest::slurp(dir + "/y"));
}

TEST_F(Hxfiled, PlainDirectoryTargetFails)
{
    ASSERT_EQ(0, mkdir((dir + "/d").c_str(), 0755));
    hmtest::LogCapture log;
    EXPECT_EQ(uint32_t(-1), handle(save(HXFILED_SAVE_W_REPLY, dir + "/d", 0100644, "x")));
    EXPECT_EQ(1, log.count("File mode 0x"));
    EXPECT_EQ(1, log.count("is unsupported"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/d").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Hxfiled, DirectoryModeCreatesADirectory)
{
    EXPECT_EQ(0u, handle(save(HXFILED_SAVE_W_REPLY, dir + "/newdir", 0x4000 | 0750, "")));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/newdir").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(12u, st.st_uid);
    // An existing one is fine.
    EXPECT_EQ(0u, handle(save(HXFILED_SAVE_W_REPLY, dir + "/newdir", 0x4000 | 0750, "")));
}

TEST_F(Hxfiled, UnknownTypeIsAnsweredMinusOneAndWritesNothing)
{
    hmtest::LogCapture log;
    EXPECT_EQ(uint32_t(-1), handle(save("FILE_BURN_REQUEST", dir + "/z", 0100644, "x")));
    EXPECT_NE(0, access((dir + "/z").c_str(), F_OK));
    EXPECT_EQ(1, log.count("Unknown message type FILE_BURN_REQUEST"));
}

TEST_F(Hxfiled, MissingKeyIsAnsweredMinusOneAndWritesNothing)
{
    for (const char *k : {"FILE_NAME", "FILE_MODE", "FILE_UID", "FILE_GID"}) {
        hmtest::LogCapture log;
        EXPECT_EQ(uint32_t(-1), handle(save(HXFILED_SAVE_W_REPLY, dir + "/m", 0100644, "x", k))) << k;
        EXPECT_EQ(1, log.count(std::string("without ") + k)) << k;
        EXPECT_NE(0, access((dir + "/m").c_str(), F_OK)) << k;
        // The one-way form: nothing written, no reply.
        EXPECT_EQ(1000u, handle(save(HXFILED_SAVE, dir + "/m", 0100644, "x", k))) << k;
        EXPECT_NE(0, access((dir + "/m").c_str(), F_OK)) << k;
    }
}

TEST_F(Hxfiled, BadNumberIsRefused)
{
    cl_utd_msg *m = save(HXFILED_SAVE_W_REPLY, dir + "/n", 0100644, "x");
    cl_utd_msg_set_str_value(m, "FILE_MODE", "0644x");
    EXPECT_EQ(uint32_t(-1), handle(m));
    EXPECT_NE(0, access((dir + "/n").c_str(), F_OK));
}

} // namespace

// An install puts the staged file beside the target in its place, the
// target's previous content kept under the staged name, name expanded; the
// first install of a target is a rename. Nothing staged or no name is
// answered -1 and changes nothing.
TEST_F(Hxfiled, InstallExchangesTheStagedFileWithTheTarget)
{
    const std::string f = dir + "/cdb", staged = f + DFA_STAGED_SUFFIX;
    auto install = [&](const std::string &name) {
        cl_utd_msg *m = cl_utd_request_msg_create(HXFILED_INSTALL_W_REPLY);
        if (!name.empty())
            cl_utd_msg_set_str_value(m, "FILE_NAME", name.c_str());
        return handle(m);
    };
    hmtest::LogCapture log;
    std::ofstream(staged) << "one";
    EXPECT_EQ(0u, install("$HMRUN/cdb"));
    EXPECT_EQ("one", hmtest::slurp(f));
    EXPECT_NE(0, access(staged.c_str(), F_OK));
    std::ofstream(staged) << "two";
    EXPECT_EQ(0u, install(f));
    EXPECT_EQ("two", hmtest::slurp(f));
    EXPECT_EQ("one", hmtest::slurp(staged));
    EXPECT_EQ(2, log.count("Installed file " + f + ".\n"));

    ASSERT_EQ(0, unlink(staged.c_str()));
    struct {
        std::string name, logged;
    } refused[] = {{f, "Unable to install file " + f + " from " + staged},
                   {"", "File install request without FILE_NAME refused"}};
    for (const auto &r : refused) {
        hmtest::LogCapture refusal;
        EXPECT_EQ(uint32_t(-1), install(r.name)) << r.name.size();
        EXPECT_EQ(1, refusal.count(r.logged)) << r.logged << " of a name of " << r.name.size() << " bytes";
        EXPECT_EQ("two", hmtest::slurp(f));
    }
}
