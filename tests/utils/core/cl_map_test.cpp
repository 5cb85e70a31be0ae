// Key/value map: text form byte for byte, reader states, getters, refusals.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/core/cl_map.h"
#include "utils/support/log_capture.h"

namespace {

using Entries = std::vector<std::pair<std::string, const char *>>;

struct MapPtr {
    cl_map *m;
    explicit MapPtr(cl_map *p) : m(p) {}
    ~MapPtr() { cl_map_delete(&m); }
};

// The entries in order, with "<none>" for an entry without value.
std::vector<std::pair<std::string, std::string>> dump(const cl_map *m)
{
    std::vector<std::pair<std::string, std::string>> out;
    cl_map_each(m, [](const char *k, const char *v, void *arg) {
        static_cast<decltype(out) *>(arg)->emplace_back(k, v ? v : "<none>");
    }, &out);
    return out;
}

std::string serialize(const cl_map *m, size_t *len)
{
    char *t = cl_map_serialize(m, len);
    EXPECT_NE(nullptr, t);
    std::string s = t ? t : "";
    free(t);
    return s;
}

TEST(Map, ThreeEntriesSerialiseExactlyAndReadBack)
{
    MapPtr m(cl_map_create());
    ASSERT_EQ(0, cl_map_set_value(m.m, "a", "1"));
    ASSERT_EQ(0, cl_map_set_value(m.m, "b", nullptr));
    ASSERT_EQ(0, cl_map_set_value(m.m, "c", ""));
    size_t len = 0;
    std::string text = serialize(m.m, &len);
    EXPECT_EQ(std::string("a=1\n\nb\n\nc=\n\n"), text);
    EXPECT_EQ(13u, len);

    MapPtr back(cl_map_unserialize(text.c_str(), len));
    ASSERT_NE(nullptr, back.m);
    EXPECT_EQ(dump(m.m), dump(back.m));
    errno = 99;
    EXPECT_EQ(nullptr, cl_map_get_value(back.m, "b"));
    EXPECT_EQ(0, errno);
    EXPECT_STREQ("", cl_map_get_value(back.m, "c"));
    EXPECT_EQ(0, cl_map_does_value_exist(back.m, "b"));
    EXPECT_EQ(1, cl_map_does_value_exist(back.m, "c"));
}

TEST(Map, ReaderCases)
{
    struct Case {
        const char *text;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"", {}},
        {"k=v", {{"k", "<none>"}}},               // value never ended
        {"k", {}},                                // ended inside the key: dropped
        {"x=a\nb\n\n", {{"x", "a\nb"}}},          // single newline belongs to the value
        {"x=v\n\n\n", {{"x", "v"}}},              // trailing newline is lost
        {"x=\nv\n\n", {{"x", "v"}}},              // leading newline skipped
        {"a=1\n\na=2\n\n", {{"a", "1"}, {"a", "2"}}},
        {"\n\n=k=v\n\n", {{"=k", "v"}}},          // '=' first begins the key
        {"p%s=%d\n\nq\n\n", {{"p%s", "%d"}, {"q", "<none>"}}},
        {"k=a=b\n\n", {{"k", "a=b"}}},
    };
    for (const Case &c : cases) {
        MapPtr m(cl_map_unserialize(c.text, 0));
        ASSERT_NE(nullptr, m.m) << c.text;
        EXPECT_EQ(c.want, dump(m.m)) << c.text;
    }
    MapPtr dup(cl_map_unserialize("a=1\n\na=2\n\n", 0));
    EXPECT_STREQ("1", cl_map_get_value(dup.m, "a"));
}

TEST(Map, ValuesRoundTripWithinTheLimits)
{
    MapPtr m(cl_map_create());
    cl_map_set_value(m.m, "multi", "x\ny");
    cl_map_set_value(m.m, "pct%s", "100%");
    cl_map_set_value(m.m, "eq", "a=b");
    cl_map_set_value(m.m, "trail", "v\n"); // comes back without the newline
    size_t len;
    std::string text = serialize(m.m, &len);
    EXPECT_NE(std::string::npos, text.find("\n\npct%s=100%\n\n"));
    MapPtr back(cl_map_unserialize(text.c_str(), len));
    auto got = dump(back.m);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("x\ny", got[0].second);
    EXPECT_EQ("pct%s", got[1].first);
    EXPECT_EQ("a=b", got[2].second);
    EXPECT_EQ("v", got[3].second);
}

TEST(Map, WriterRefusesInjectableEntries)
{
    struct Case {
        const char *key, *value;
    } cases[] = {
        {"a=b", "v"}, {"a\nb", "v"}, {"", "v"}, {"k", "x\n\ninjected=1"},
    };
    for (const Case &c : cases) {
        MapPtr m(cl_map_create());
        cl_map_set_value(m.m, "ok", "1");
        cl_map_set_value(m.m, c.key, c.value);
        size_t len = 77;
        errno = 0;
        EXPECT_EQ(nullptr, cl_map_serialize(m.m, &len)) << c.key;
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ(0u, len);
    }
    MapPtr empty(cl_map_create());
    size_t len = 5;
    EXPECT_EQ("", serialize(empty.m, &len));
    EXPECT_EQ(0u, len);
}

TEST(Map, SetReplacesAndGettersConvert)
{
    MapPtr m(cl_map_create());
    cl_map_set_value(m.m, "a", "1");
    cl_map_set_value(m.m, "b", "2");
    cl_map_set_value(m.m, "a", "3"); // replaced in place, order kept
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "2"}}),
              dump(m.m));
    cl_map_set_uint_value(m.m, "u", 4000000000u);
    cl_map_set_uint64_value(m.m, "big", 18446744073709551615ull);
    cl_map_set_value(m.m, "hex", "0x10");
    cl_map_set_value(m.m, "none", nullptr);
    EXPECT_STREQ("4000000000", cl_map_get_value(m.m, "u"));
    EXPECT_STREQ("18446744073709551615", cl_map_get_value(m.m, "big"));
    EXPECT_EQ(16u, cl_map_get_uint64_value(m.m, "hex"));
    EXPECT_EQ(0, errno);
    EXPECT_EQ(18446744073709551615ull, cl_map_get_uint64_value(m.m, "big"));
    EXPECT_EQ(3u, cl_map_get_uint_value(m.m, "a"));

    struct Absent {
        const char *key;
    } absent[] = {{"none"}, {"missing"}};
    for (const Absent &a : absent) {
        errno = 0;
        EXPECT_EQ(static_cast<uint32_t>(-1), cl_map_get_uint_value(m.m, a.key));
        EXPECT_EQ(EINVAL, errno);
        errno = 0;
        EXPECT_EQ(0u, cl_map_get_uint64_value(m.m, a.key));
        EXPECT_EQ(EINVAL, errno);
    }
    errno = 0;
    EXPECT_EQ(nullptr, cl_map_get_value(m.m, "missing"));
    EXPECT_EQ(ENOENT, errno);
}

TEST(MapDeathTest, MisuseStops)
{
    MapPtr m(cl_map_create());
    EXPECT_DEATH((hmtest::death_log_to_stderr(), cl_map_set_value(m.m, nullptr, "v")),
                 "Assertion failed: key != NULL");
    EXPECT_DEATH((hmtest::death_log_to_stderr(), cl_map_set_binary_value(m.m, "k", "x", 1)),
                 "Aborting: utils/core/cl_map [0-9]+ \\(TBD\\)");
}

} // namespace
