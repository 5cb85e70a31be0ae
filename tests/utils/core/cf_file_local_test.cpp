// Local whole-file operations: the write replaces a file whole with the
// given attributes and never follows or reuses a planted name; the read
// takes files, directories and files that change while read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "utils/core/cf_file_local.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "support/scratch_run.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

class LocalFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string read_text(const std::string &p) const
    {
        void *data = nullptr;
        size_t len = 0;
        cf_file_attr a{};
        EXPECT_EQ(cf_local_file_to_mem(p.c_str(), &data, &len, &a, nullptr), 0) << strerror(errno);
        std::string s(static_cast<char *>(data), len);
        hm_free(data);
        return s;
    }
    // Names in the directory other than the listed ones (leftover temporaries).
    int entries() const
    {
        int n = 0;
        DIR *d = opendir(dir_.c_str());
        while (struct dirent *de = readdir(d))
            n += de->d_name[0] != '.';
        closedir(d);
        return n;
    }
    hmtest::ScratchRun scratch_{"cf_file_local."};
    const std::string dir_ = scratch_.dir();
};

TEST_F(LocalFile, WriteReplacesTheFileWholeWithItsAttributes)
{
    std::string p = path("conf");
    cf_file_attr a{0, 0100640, 12, 34};
    std::string big(200000, 'x');
    ASSERT_EQ(cf_mem_to_local_file(p.c_str(), big.data(), big.size(), &a, nullptr), 0);
    EXPECT_EQ(read_text(p), big);
    ASSERT_EQ(cf_mem_to_local_file(p.c_str(), "new", 3, &a, nullptr), 0);
    cf_file_attr got{};
    ASSERT_EQ(cf_local_file_attributes(p.c_str(), &got, nullptr), 0);
    EXPECT_EQ(got.size, 3u);
    EXPECT_EQ(got.mode, 0100640u);
    EXPECT_EQ(got.uid, 12u);
    EXPECT_EQ(got.gid, 34u);
    EXPECT_EQ(read_text(p), "new");
    EXPECT_EQ(entries(), 1); // no temporary left behind
    // An empty write gives an empty file; the read gives no buffer.
    ASSERT_EQ(cf_mem_to_local_file(p.c_str(), nullptr, 0, &a, nullptr), 0);
    void *data = reinterpret_cast<void *>(1);
    size_t len = 9;
    ASSERT_EQ(cf_local_file_to_mem(p.c_str(), &data, &len, &got, nullptr), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(LocalFile, FailedWriteLeavesTheOldFile)
{
    std::string p = path("conf");
    cf_file_attr a{0, 0100600, 0, 0};
    ASSERT_EQ(cf_mem_to_local_file(p.c_str(), "old", 3, &a, nullptr), 0);
    // A target that is a directory is refused.
    cf_file_attr da{0, 040755, 0, 0};
    ASSERT_EQ(cf_mem_to_local_file(path("d").c_str(), nullptr, 0, &da, nullptr), 0);
    EXPECT_EQ(cf_mem_to_local_file(path("d").c_str(), "x", 1, &a, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A directory that does not exist cannot take the temporary.
    EXPECT_EQ(cf_mem_to_local_file(path("missing/f").c_str(), "x", 1, &a, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_text(p), "old");
    EXPECT_EQ(cf_mem_to_local_file("$NO_SUCH_VARIABLE/f", "x", 1, &a, nullptr), -1);
}

// The two halves: the temporary replaces a leftover of its name (a link
// planted there is removed, not followed), the install replaces the file;
// a failed temporary leaves nothing.
TEST_F(LocalFile, TemporaryThenInstallReplacesTheFile)
{
    std::string p = path("conf"), tmp = path("conf.staged"), victim = path("victim");
    cf_file_attr a{0, 0100600, 0, 0};
    ASSERT_EQ(cf_mem_to_local_file(p.c_str(), "old", 3, &a, nullptr), 0);
    ASSERT_EQ(cf_mem_to_local_file(victim.c_str(), "keep", 4, &a, nullptr), 0);
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(cf_mem_to_local_temp(tmp.c_str(), "new", 3, &a, nullptr), 0);
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_EQ(read_text(p), "old");
    struct stat st{};
    ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(cf_local_file_install(tmp.c_str(), p.c_str(), nullptr), 0);
    EXPECT_EQ(read_text(p), "new");
    EXPECT_EQ(entries(), 2); // conf and victim
    EXPECT_EQ(cf_local_file_install(tmp.c_str(), p.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cf_mem_to_local_temp(path("missing/t").c_str(), "x", 1, &a, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(entries(), 2);
}

// The repeated replacement: the exchange leaves the previous file under
// the temporary name, and the next rewrite takes that very file over (seen
// through a descriptor opened on it before), growing and shrinking it with
// only its changed pages written; a name that is not such a file (a link
// planted there, a second link to another file, another mode) is never
// written through but replaced.
TEST_F(LocalFile, RewriteTakesOverOnlyTheFileTheExchangeLeft)
{
    std::string p = path("conf"), tmp = path("conf.staged"), victim = path("victim");
    cf_file_attr a{0, 0100600, 0, 0};
    auto pages = [](size_t n, char fill) {
        std::string s(n, fill);
        for (size_t i = 0; i < n; i += 4096)
            s[i] = char('a' + (i / 4096) % 26);
        return s;
    };
    ASSERT_EQ(cf_local_file_exchange(tmp.c_str(), p.c_str(), nullptr), -1) << "nothing to install";
    std::string v1 = pages(3 * 4096 + 100, '1');
    ASSERT_EQ(cf_local_temp_rewrite(tmp.c_str(), v1.data(), v1.size(), &a, nullptr), 0);
    ASSERT_EQ(cf_local_file_exchange(tmp.c_str(), p.c_str(), nullptr), 0) << "no file yet: a rename";
    EXPECT_EQ(read_text(p), v1);
    EXPECT_EQ(entries(), 1);
    std::string v2 = v1;
    v2[5000] = 'X';
    ASSERT_EQ(cf_local_temp_rewrite(tmp.c_str(), v2.data(), v2.size(), &a, nullptr), 0);
    ASSERT_EQ(cf_local_file_exchange(tmp.c_str(), p.c_str(), nullptr), 0);
    EXPECT_EQ(read_text(p), v2);
    EXPECT_EQ(read_text(tmp), v1) << "the previous file stays under the temporary name";
    for (std::string next : {pages(6 * 4096 + 7, '3'), pages(100, '4'), pages(2 * 4096, '5')}) {
        int held = open(tmp.c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(cf_local_temp_rewrite(tmp.c_str(), next.data(), next.size(), &a, nullptr), 0);
        std::string through(next.size() + 10, '\0');
        ssize_t n = pread(held, &through[0], through.size(), 0);
        close(held);
        EXPECT_EQ(through.substr(0, size_t(n < 0 ? 0 : n)), next) << "rewritten in place, " << next.size();
        ASSERT_EQ(cf_local_file_exchange(tmp.c_str(), p.c_str(), nullptr), 0);
        EXPECT_EQ(read_text(p), next);
    }
    cf_file_attr other{0, 0100644, 0, 0};
    struct row {
        const char *what;
        std::function<int()> plant;
    } rows[] = {
        {"a symbolic link", [&] { return symlink(victim.c_str(), tmp.c_str()); }},
        {"a second link", [&] { return link(victim.c_str(), tmp.c_str()); }},
        {"another mode", [&] { return cf_mem_to_local_file(tmp.c_str(), "keep", 4, &other, nullptr); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(tmp.c_str());
        ASSERT_EQ(cf_mem_to_local_file(victim.c_str(), "keep", 4, &a, nullptr), 0);
        ASSERT_EQ(r.plant(), 0);
        int held = open(tmp.c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(cf_local_temp_rewrite(tmp.c_str(), "new", 3, &a, nullptr), 0);
        EXPECT_EQ(read_text(victim), "keep");
        EXPECT_EQ(read_text(tmp), "new");
        char b[8] = {};
        EXPECT_EQ(pread(held, b, sizeof b - 1, 0), 4);
        EXPECT_STREQ(b, "keep") << "the planted file is not written through";
        close(held);
        struct stat st{};
        ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        unlink(victim.c_str());
    }
}

TEST_F(LocalFile, ReadsDirectoriesAsListings)
{
    cf_file_attr a{0, 0100600, 0, 0};
    for (int i = 0; i < 12; ++i) // more than one growth of the table
        ASSERT_EQ(cf_mem_to_local_file(path("f" + std::to_string(i)).c_str(), "x", 1, &a, nullptr), 0);
    void *data = nullptr;
    size_t len = 0;
    cf_file_attr got{};
    ASSERT_EQ(cf_local_file_to_mem(dir_.c_str(), &data, &len, &got, nullptr), 0);
    EXPECT_EQ(got.size, 0u);
    ASSERT_EQ(len % CF_DIR_ENTRY_REPORTED, 0u);
    size_t n = len / CF_DIR_ENTRY_REPORTED;
    EXPECT_EQ(n, 14u); // twelve files, "." and ".."
    int files = 0;
    auto *b = static_cast<unsigned char *>(data);
    for (size_t i = 0; i < n; ++i) {
        const char *name = reinterpret_cast<char *>(b + i * CF_DIR_ENTRY_STEP);
        uint32_t mode = hm_get_be32(b + i * CF_DIR_ENTRY_STEP + CF_DIR_ENTRY_NAME);
        if (name[0] == 'f') {
            ++files;
            EXPECT_EQ(mode, 0100600u) << name;
        } else {
            EXPECT_TRUE(S_ISDIR(mode)) << name;
        }
    }
    EXPECT_EQ(files, 12);
    hm_free(data);
}

TEST_F(LocalFile, RefusesDeviceFilesAndMissingArguments)
{
    cf_file_attr got{};
    void *data = nullptr;
    size_t len = 0;
    EXPECT_EQ(cf_local_file_to_mem("/dev/null", &data, &len, &got, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cf_local_file_attributes(nullptr, &got, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cf_local_file_to_mem(path("none").c_str(), &data, &len, &got, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A reader racing a writer that replaces the file: every read sees one
// whole version, never a mix or a partial file.
TEST_F(LocalFile, ConcurrentReadsSeeWholeVersions)
{
    std::string p = path("conf");
    std::string va(50000, 'a'), vb(70000, 'b');
    cf_file_attr a{0, 0100600, 0, 0};
    ASSERT_EQ(cf_mem_to_local_file(p.c_str(), va.data(), va.size(), &a, nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop && i < 200; ++i) {
            const std::string &v = i % 2 ? va : vb;
            cf_mem_to_local_file(p.c_str(), v.data(), v.size(), &a, nullptr);
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::string s = read_text(p);
        ASSERT_TRUE(s == va || s == vb) << "read " << s.size() << " bytes";
    }
    stop = true;
    writer.join();
}

} // namespace
