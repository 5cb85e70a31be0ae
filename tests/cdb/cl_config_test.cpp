// The cl_config_ client on this node's database file: connecting (missing,
// empty and corrupt files), transactions and their refusals, the commit
// types with the disk probe and the image written, lookups, and the
// version objects added to transactions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_image.h"
#include "cdb/cl_config.h"
#include "utils/support/log_capture.h"
#include "support/text.h"
#include "support/scratch_run.h"

using hmtest::slurp;

namespace {

void spill(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

uint32_t word_of(const cl_config_object *co)
{
    uint32_t v = 0;
    EXPECT_EQ(cl_config_get_value_size(co), 4);
    memcpy(&v, cl_config_get_value(co), 4);
    return v;
}

class ClConfig : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
    }
    void TearDown() override
    {
        if (h)
            cl_config_disconnect(&h, nullptr);
    }

    // A database file holding /a (value "1"), /b, /t linked from /a.
    void make_database()
    {
        ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), -1);
        ASSERT_EQ(errno, ENOENT);
        ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, file.c_str(), nullptr), 0);
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
        create("/a", "1");
        create("/b", "");
        create("/t", "tt");
        link("/t", "/a");
        ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
        ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    }

    void create(const char *path, const std::string &value)
    {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, path);
        if (!value.empty())
            cl_config_set_value(co, value.data(), static_cast<int>(value.size()));
        EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << path << " errno " << errno;
        cl_config_destroy_object(co);
    }

    cl_config_object_set *get(const char *path)
    {
        return cl_config_lookup(h, path, 0, nullptr);
    }

    // Objects named like those of a lookup (links name their objects by
    // path; new objects of the open transaction are not visible yet).
    void link(const char *target, const char *source)
    {
        cl_config_object *t = cl_config_allocate_object(), *s = cl_config_allocate_object();
        cl_config_set_name(t, target);
        cl_config_set_name(s, source);
        EXPECT_EQ(cl_config_link(h, t, s, nullptr), 0);
        cl_config_destroy_object(t);
        cl_config_destroy_object(s);
    }

    hmtest::ScratchRun scratch{"clcfg"};
    const std::string dir = scratch.dir(), file = scratch.path("hxclconfig");
    cl_config_handle *h = nullptr;
};

TEST_F(ClConfig, ConnectRefusesMissingEmptyAndCorruptFilesThenCreateStartsEmpty)
{
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(h, nullptr);

    spill(file, "");
    EXPECT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    make_database();
    std::string image = slurp(file);
    image[image.size() / 2] ^= 0x5a;
    spill(file, image);
    hmtest::LogCapture cap;
    EXPECT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(cap.count("cdb_external_load_cdb - Error reading CDB file"), 1);

    // What the failed connect left is an empty database: only the root.
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, file.c_str(), nullptr), 0);
    EXPECT_EQ(h->mode, CL_CONFIG_MODE_OFFLINE);
    EXPECT_EQ(get("/*"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // A null com handle is refused by the node-access connect.
    cl_config_handle *other = nullptr;
    ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    EXPECT_EQ(cl_config_connect(nullptr, &other, 1, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ClConfig, NormalCommitWritesImageProbeAndDataVersion)
{
    make_database();
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
    uint32_t v0 = cl_config_version(h, nullptr);
    EXPECT_EQ(v0, 1u); // one commit made the database

    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    cdb_trans_id first = h->id;
    EXPECT_EQ(cl_config_begin_transaction(h, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(memcmp(&first, &h->id, sizeof first), 0);

    create("/c", "xyz");
    cl_config_object_set *a = get("/a");
    ASSERT_TRUE(a);
    cl_config_set_value(cl_config_first_object(a), "2", 1);
    EXPECT_EQ(cl_config_update(h, cl_config_first_object(a), nullptr), 0);
    cl_config_destroy_object_set(a);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    EXPECT_EQ(h->id.word[0], 0u);

    EXPECT_EQ(cl_config_version(h, nullptr), v0 + 1);
    cl_config_object_set *dv = get("/configuration_data_version");
    ASSERT_TRUE(dv);
    EXPECT_EQ(word_of(cl_config_first_object(dv)), v0 + 1);
    cl_config_destroy_object_set(dv);

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, 0100600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    std::string image = slurp(file);
    EXPECT_EQ(cdb_db_flat_cdb_data_version(image.data()), v0 + 1);
    // The probe file has been written, emptied and removed: nothing is
    // left beside the database.
    EXPECT_NE(stat((file + ".tmp").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    // Disconnect frees memory; a new connect reads the written file back.
    ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
    char buf[3];
    EXPECT_EQ(cl_config_lookup_and_copy(h, "/c", 0, buf, 3, nullptr), 0);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    char one;
    EXPECT_EQ(cl_config_lookup_and_copy(h, "/a", 0, &one, 1, nullptr), 0);
    EXPECT_EQ(one, '2');
    EXPECT_EQ(cl_config_version(h, nullptr), v0 + 1);
}

TEST_F(ClConfig, CommitTypesAndTheirRefusals)
{
    make_database();
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
    const std::string before = slurp(file);
    for (int bad : {0, 4}) {
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
        create("/gone", "x");
        EXPECT_EQ(cl_config_commit_transaction(h, bad, nullptr), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(h->id.word[0], 0u);
        EXPECT_EQ(get("/gone"), nullptr);
    }
    EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // Memory commit: the tree and version change, no file and no probe.
    unlink((file + ".tmp").c_str());
    uint32_t v = cl_config_version(h, nullptr);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/mem", "m");
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    cl_config_object_set *m = get("/mem");
    EXPECT_TRUE(m);
    cl_config_destroy_object_set(m);
    EXPECT_EQ(cl_config_version(h, nullptr), v + 1);
    EXPECT_EQ(slurp(file), before);
    struct stat st;
    EXPECT_NE(stat((file + ".tmp").c_str(), &st), 0);

    // Local commit: written, "/configuration_data_version" left alone.
    cl_config_object_set *dv = get("/configuration_data_version");
    ASSERT_TRUE(dv);
    uint32_t stored = word_of(cl_config_first_object(dv));
    cl_config_destroy_object_set(dv);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/loc", "l");
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_LOCAL, nullptr), 0);
    EXPECT_NE(slurp(file), before);
    dv = get("/configuration_data_version");
    ASSERT_TRUE(dv);
    EXPECT_EQ(word_of(cl_config_first_object(dv)), stored);
    cl_config_destroy_object_set(dv);

    // Abort leaves nothing.
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/aborted", "a");
    EXPECT_EQ(cl_config_abort_transaction(h, nullptr), 0);
    EXPECT_EQ(get("/aborted"), nullptr);
    EXPECT_EQ(cl_config_abort_transaction(h, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ClConfig, UnwritableFileGives3020AndKeepsTheChangeInMemory)
{
    make_database();
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
    // The file's place is taken by a directory: the new image cannot land.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((file + "/x").c_str(), 0700), 0);
    hmtest::LogCapture cap;
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/n", "n");
    EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), -1);
    EXPECT_EQ(errno, CDB_E_OFFLINE_WRITE);
    EXPECT_EQ(cap.count("Unable to write committed transaction to disk\n"), 1);
    EXPECT_EQ(cap.count("Failed to write the updated configuration file to disk."), 1);
    cl_config_object_set *n = get("/n");
    EXPECT_TRUE(n);
    cl_config_destroy_object_set(n);
    EXPECT_EQ(h->id.word[0], 0u);
}

TEST_F(ClConfig, FailedDiskProbeStopsTheCommitBeforeAnyChange)
{
    make_database();
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
    const std::string before = slurp(file);
    uint32_t v = cl_config_version(h, nullptr);
    // The probe's place is taken by a non-empty directory (the commit
    // that made the database left no probe behind).
    ASSERT_NE(access((file + ".tmp").c_str(), F_OK), 0);
    ASSERT_EQ(mkdir((file + ".tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((file + ".tmp/x").c_str(), 0700), 0);
    hmtest::LogCapture cap;
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/p", "p");
    EXPECT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(cap.count("cannot be written to disk on one or more nodes"), 1);
    EXPECT_EQ(h->id.word[0], 0u);
    EXPECT_EQ(get("/p"), nullptr);
    EXPECT_EQ(cl_config_version(h, nullptr), v);
    EXPECT_EQ(slurp(file), before);
    // The transaction was aborted: a new one can begin.
    EXPECT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    EXPECT_EQ(cl_config_abort_transaction(h, nullptr), 0);
}

TEST_F(ClConfig, OperationRefusals)
{
    make_database();
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
    cl_config_object *co = cl_config_allocate_object();
    cl_config_set_name(co, "/x");
    hmtest::LogCapture cap;
    EXPECT_EQ(cl_config_create(nullptr, co, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cl_config_create(h, co, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cap.count("Configuration transaction currently doesn't exist\n"), 1);

    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    cl_config_object *unnamed = cl_config_allocate_object();
    EXPECT_EQ(cl_config_create(h, unnamed, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cl_config_link(h, co, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.count("or source object (so = "), 1);
    EXPECT_EQ(cl_config_create(h, co, nullptr), 0);
    EXPECT_EQ(cl_config_create(h, co, nullptr), -1); // repeats a queued create
    EXPECT_EQ(errno, 3013);

    // Lookups.
    EXPECT_EQ(cl_config_lookup_links(h, "/a", 3, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    cl_config_object_set *l = cl_config_lookup_links(h, "/a", 1, nullptr);
    ASSERT_TRUE(l);
    EXPECT_STREQ(cl_config_get_name(cl_config_first_object(l)), "/t");
    cl_config_destroy_object_set(l);
    EXPECT_EQ(cl_config_lookup_links(h, "/b", 1, nullptr), nullptr);
    EXPECT_EQ(errno, 3008);
    EXPECT_EQ(cl_config_justkids_lookup(h, "/b", nullptr), nullptr);
    EXPECT_EQ(errno, 3009);
    char buf[8];
    EXPECT_EQ(cl_config_lookup_and_copy(h, "/[ab]", 0, buf, 1, nullptr), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(cl_config_lookup_and_copy(h, "/nothing", 0, buf, 1, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cl_config_lookup_and_copy(h, "/t", 0, buf, 8, nullptr), -1);
    EXPECT_EQ(errno, EMSGSIZE);

    // Transaction id text: 133 is too small, 134 is enough.
    int size = 133;
    EXPECT_EQ(cl_config_transaction_id_string(h, buf, &size), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(size, 134);
    char text[134];
    EXPECT_EQ(cl_config_transaction_id_string(h, text, &size), 0);
    EXPECT_EQ(size, static_cast<int>(strlen(text)) + 1);

    EXPECT_EQ(cl_config_refresh(h, co, nullptr), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(cl_config_abort_transaction(h, nullptr), 0);
    cl_config_destroy_object(co);
    cl_config_destroy_object(unnamed);
}

TEST_F(ClConfig, VersionObjects)
{
    make_database();
    ASSERT_EQ(cl_config_connect_local(&h, file.c_str(), nullptr), 0);
    // Applied version: created with 1, then counted up.
    for (uint32_t want : {1u, 2u}) {
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
        EXPECT_EQ(cdb_add_applied_version_op_to_trans(h, nullptr), 0);
        ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
        cl_config_object_set *s = get("/applied_configuration_version");
        ASSERT_TRUE(s);
        EXPECT_EQ(word_of(cl_config_first_object(s)), want);
        cl_config_destroy_object_set(s);
    }

    // Module versions: only the missing flagged one is created.
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/module_versions/PACKAGE_MANAGER_MODULE_VERSION", "old");
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    module_version_add_versions_to_trans(h, nullptr);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    char pm[4], rc[8];
    EXPECT_EQ(cl_config_lookup_and_copy(h, "/module_versions/PACKAGE_MANAGER_MODULE_VERSION", 0, pm,
                                        3, nullptr),
              0);
    EXPECT_EQ(std::string(pm, 3), "old");
    EXPECT_EQ(cl_config_lookup_and_copy(h, "/module_versions/CM_RCOMM_MODULE_VERSION", 0, rc, 8,
                                        nullptr),
              0);
    EXPECT_EQ(std::string(rc, 8), std::string("A.02.00", 8));
    EXPECT_EQ(get("/cluster/security"), nullptr);

    // A stored data version that differs from memory is logged, and the
    // commit still writes memory's version plus one.
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    cl_config_object_set *dv = get("/configuration_data_version");
    ASSERT_TRUE(dv);
    uint32_t five = 5;
    cl_config_set_value(cl_config_first_object(dv), &five, 4);
    EXPECT_EQ(cl_config_update(h, cl_config_first_object(dv), nullptr), 0);
    cl_config_destroy_object_set(dv);
    // The caller's own change of the object stands (the added one is refused).
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    uint32_t mem = cl_config_version(h, nullptr);
    hmtest::LogCapture cap;
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    create("/z", "z");
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
    EXPECT_EQ(cap.count("Configured Data Version 5 does not match Global Data Version"), 1);
    dv = get("/configuration_data_version");
    ASSERT_TRUE(dv);
    EXPECT_EQ(word_of(cl_config_first_object(dv)), mem + 1);
    cl_config_destroy_object_set(dv);
}

} // namespace
