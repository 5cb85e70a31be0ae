// libhxgres.so as an application loads it: its exported functions, what
// it refuses before connecting, and what it needs at run time. Nothing
// here has a daemon: the library reads the machine's platform variables,
// and no hxgresd serves this machine's root socket in a test run.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string library()
{
    const char *d = getenv("HM_TEST_BIN_DIR");
    return std::string(d != nullptr ? d : ".") + "/libhxgres.so";
}

std::vector<std::string> lines_of(const std::string &command)
{
    std::vector<std::string> out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string s(buf);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    pclose(p);
    return out;
}

using set_state_fn = int (*)(const char *, const char *);
using set_value_fn = int (*)(const char *, int);
using get_fn = int (*)(const char *, char *, int *);

class Libhxgres : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h = dlopen(library().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, h) << dlerror();
        set_state = reinterpret_cast<set_state_fn>(dlsym(h, "hm_hxgresset_state"));
        set_value = reinterpret_cast<set_value_fn>(dlsym(h, "hm_hxgresset_value"));
        get = reinterpret_cast<get_fn>(dlsym(h, "hm_hxgresget"));
        ASSERT_TRUE(set_state != nullptr && set_value != nullptr && get != nullptr);
    }
    void TearDown() override
    {
        if (h != nullptr)
            dlclose(h);
    }
    void *h = nullptr;
    set_state_fn set_state = nullptr;
    set_value_fn set_value = nullptr;
    get_fn get = nullptr;
};

TEST_F(Libhxgres, RefusalsAndNoDaemon)
{
    char buf[10];
    int v = 0;
    const struct {
        std::function<int()> call;
        int err;
    } cases[] = {
        {[&] { return set_value("R", 0); }, EINVAL},
        {[&] { return set_value("R", -5); }, EINVAL},
        {[&] { return set_state("R", "UP"); }, EINVAL},
        {[&] { return set_state(nullptr, "up"); }, EINVAL},
        {[&] { return get("R", nullptr, &v); }, ENOMEM},
        {[&] { return set_state("R", "up"); }, ECOMM},
        {[&] { return get("R", buf, &v); }, ECOMM},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        errno = 0;
        EXPECT_EQ(1, cases[i].call()) << i;
        EXPECT_EQ(cases[i].err, errno) << i;
    }
}

TEST_F(Libhxgres, NonRootIsRefusedBeforeConnecting)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        if (setuid(65534) != 0)
            _exit(2);
        errno = 0;
        int rc = set_value("R", 3);
        _exit(rc == 1 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(kid, waitpid(kid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Libhxgres, NeedsOnlyTheCLibraryAndExportsThreeFunctions)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitized tree's library takes the sanitizer runtime from its program";
    // The C library and its loader (thread-local storage is the loader's).
    auto needed = lines_of("readelf -d '" + library() + "' | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p' | sort");
    EXPECT_THAT(needed, ::testing::AnyOf(::testing::ElementsAre("libc.so.6"),
                                         ::testing::ElementsAre("ld-linux-x86-64.so.2", "libc.so.6")));
    auto defined = lines_of("nm -D --defined-only '" + library() + "' | awk '{print $3}' | sort");
    EXPECT_EQ((std::vector<std::string>{"hm_hxgresget", "hm_hxgresset_state", "hm_hxgresset_value"}), defined);
    // ldd agrees: nothing but the C library and the loader.
    for (const auto &l : lines_of("ldd '" + library() + "'"))
        EXPECT_TRUE(l.find("libc.so.6") != std::string::npos || l.find("ld-linux") != std::string::npos ||
                    l.find("linux-vdso") != std::string::npos)
            << l;
}

} // namespace
