// The environment a remote start passes on, and the conversion tool's
// argument checks.
#include "config/model/cf_convert.h"

#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/support/log_capture.h"

namespace {

// Sets (or, for nullptr, unsets) TZ and LANG for one case and puts the
// old values back afterwards.
class Env {
  public:
    Env(const char *tz, const char *lang)
    {
        for (const char *name : {"TZ", "LANG"}) {
            const char *v = getenv(name);
            saved_.push_back({name, v != nullptr, v != nullptr ? v : ""});
        }
        put("TZ", tz);
        put("LANG", lang);
    }
    ~Env()
    {
        for (const Saved &s : saved_)
            put(s.name, s.set ? s.value.c_str() : nullptr);
    }

  private:
    struct Saved {
        const char *name;
        bool set;
        std::string value;
    };
    static void put(const char *name, const char *v)
    {
        if (v != nullptr)
            setenv(name, v, 1);
        else
            unsetenv(name);
    }
    std::vector<Saved> saved_;
};

std::vector<std::string> texts(char **envp)
{
    std::vector<std::string> out;
    for (int i = 0; envp[i] != nullptr; i++)
        out.push_back(envp[i]);
    return out;
}

TEST(GatherEnv, TakesTzThenLangAndLeavesOutUnsetOrEmptyOnes)
{
    const std::string long_tz(4100, 'x');
    struct Case {
        const char *tz, *lang;
        std::vector<std::string> want;
    } cases[] = {
        {"Europe/Oslo", "de_DE.UTF-8", {"TZ=Europe/Oslo", "LANG=de_DE.UTF-8"}},
        {nullptr, "C", {"LANG=C"}},
        {"", "C", {"LANG=C"}},
        {"UTC", "", {"TZ=UTC"}},
        {nullptr, nullptr, {}},
        {long_tz.c_str(), "C", {"LANG=C"}}, // too long to pass on
    };
    for (const Case &k : cases) {
        Env env(k.tz, k.lang);
        char *envp[8];
        for (char *&slot : envp)
            slot = reinterpret_cast<char *>(1); // must all be overwritten or unused
        ASSERT_EQ(gather_env(nullptr, envp, 8, nullptr), 0);
        EXPECT_EQ(texts(envp), k.want) << (k.tz ? k.tz : "(unset)") << " / " << (k.lang ? k.lang : "(unset)");
        free_env(envp);
        EXPECT_EQ(envp[0], nullptr);
    }
}

TEST(GatherEnv, AnArrayWithoutRoomForBothAndTheEndFailsAndIsFreed)
{
    Env env("UTC", "C");
    hmtest::LogCapture log;
    char *envp[2] = {nullptr, nullptr};
    errno = 0;
    EXPECT_EQ(gather_env(nullptr, envp, 2, nullptr), -1);
    EXPECT_EQ(envp[0], nullptr) << "the entry already made is freed";
    EXPECT_EQ(log.count("envp array is too small (2) in cf_start_cluster\n"), 1);
    // Room for both and the closing NULL is enough.
    char *fits[3];
    ASSERT_EQ(gather_env(nullptr, fits, 3, nullptr), 0);
    EXPECT_EQ(texts(fits), (std::vector<std::string>{"TZ=UTC", "LANG=C"}));
    free_env(fits);
}

TEST(ConvertCdbFile, MissingArgumentsAreRefusedBeforeAnythingRuns)
{
    hmtest::LogCapture log;
    std::string prog = "$HMSBIN/convert";
    char *argv[] = {prog.data(), nullptr};
    char *empty[] = {nullptr};
    struct Case {
        char *const *argv;
        const char *node;
        const char *text;
    } cases[] = {
        {nullptr, "node1", "argv is null\n"},
        {empty, "node1", "argv is null\n"},
        {argv, nullptr, "convert_cdb_file: node_name is null\n"},
    };
    for (const Case &k : cases) {
        log.clear();
        errno = 0;
        EXPECT_EQ(convert_cdb_file(k.argv, k.node, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.count(k.text), 1) << k.text;
    }
}

} // namespace
