// hxrelayd's answers, byte for byte, from a cluster record built in
// memory: a modular package with and without prefixes, a legacy one with
// and without its environment text, no view, an unknown package, and
// request bodies that are not a request.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "hxrelay/hxrelayd.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// A request body: the yo text of {op, package_name} with its NUL.
std::string request(const char *op, const std::string &name)
{
    yo *m = yo_map_create();
    if (op != nullptr)
        yo_set_string(m, "op", op);
    if (!name.empty())
        yo_map_set(m, "package_name", yo_string_create(name.c_str()));
    size_t n = 0;
    char *t = yo_serialize(m, &n);
    std::string out(t, n);
    hm_free(t);
    yo_delete(&m);
    return out;
}

std::string text_of(yo *y)
{
    size_t n = 0;
    char *t = yo_serialize(y, &n);
    std::string out(t); // without its NUL
    hm_free(t);
    return out;
}

class RelayAnswer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        c = fx::new_cluster(11, "c");
        pkg *m = fx::add_pkg(c, 1, "mod");
        m->attributes = yo_map_create();
        yo_set_string(m->attributes, "service_name", "db");
        m->prefixes = yo_map_create();
        yo_set_string(m->prefixes, "pfx", "/opt");
        pkg *bare = fx::add_pkg(c, 2, "bare");
        bare->attributes = yo_map_create();
        yo_set_string(bare->attributes, "package_type", "multi_node");
        pkg *leg = fx::add_pkg(c, 3, "leg");
        cl_init_var_buf(&leg->env, "PKG=leg\nSUBNET=10.0.0.0");
        fx::add_pkg(c, 4, "noenv");
    }
    void TearDown() override { fx::free_cluster(c); }
    std::string answer(const std::string &body) { return hxrelayd_reply(c, body.data(), body.size()); }
    cl *c = nullptr;
};

TEST_F(RelayAnswer, PackagesAnswerTheirAttributesOrTheirEnvironment)
{
    pkg *m = cf_lookup_package_by_name(c, "mod");
    yo *want = yo_map_create();
    yo_map_set(want, "attributes", yo_duplicate(m->attributes));
    yo_map_set(want, "prefixes", yo_duplicate(m->prefixes));
    const std::string with_prefixes = text_of(want);
    yo_delete(&want);
    want = yo_map_create();
    yo_map_set(want, "attributes", yo_duplicate(cf_lookup_package_by_name(c, "bare")->attributes));
    const std::string without = text_of(want);
    yo_delete(&want);

    const std::string op = HXRELAYD_OP_GET_PKG_ENV;
    struct Row {
        const char *name;
        std::string reply;
    } rows[] = {
        {"mod", std::string("0\0UPCC\0", 7) + with_prefixes + '\0'},
        {"bare", std::string("0\0UPCC\0", 7) + without + '\0'},
        {"leg", std::string("0\0LEGACY\0PKG=leg\nSUBNET=10.0.0.0\0", 33)},
        {"noenv", std::string("0\0LEGACY\0\0", 10)},
        {"unknown", std::string("2\0", 2)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.reply, answer(request(op.c_str(), r.name)));
    }
    // The lengths as the client expects them.
    EXPECT_EQ(with_prefixes.size() + 8, answer(request(op.c_str(), "mod")).size());
    EXPECT_EQ(strlen("PKG=leg\nSUBNET=10.0.0.0") + 10, answer(request(op.c_str(), "leg")).size());
    // No view yet: nothing is known.
    const std::string body = request(op.c_str(), "mod");
    EXPECT_EQ(std::string("2\0", 2), hxrelayd_reply(nullptr, body.data(), body.size()));
}

TEST_F(RelayAnswer, BodiesThatAreNotARequestAre22)
{
    const std::string einval("22\0", 3);
    const std::string good = request(HXRELAYD_OP_GET_PKG_ENV, "mod");
    std::string list = "--- v1\n- a\n";
    list += '\0';
    const std::string rows[] = {
        "",
        std::string("\x01\x02 not yo") + '\0',
        good.substr(0, good.size() - 1),             // without its NUL
        good + std::string("x") + '\0',              // a second text behind it
        std::string(good).insert(3, 1, '\0'),        // a NUL inside
        list,                                        // not a map
        request("get_pkg_env", "mod"),               // another op
        request(nullptr, "mod"),                     // no op
        request(HXRELAYD_OP_GET_PKG_ENV, ""),        // no name
        request(HXRELAYD_OP_GET_PKG_ENV, std::string(1024, 'a')),
    };
    for (const std::string &b : rows) {
        SCOPED_TRACE(::testing::PrintToString(b.substr(0, 40)));
        EXPECT_EQ(einval, answer(b));
    }
    EXPECT_EQ(std::string("2\0", 2), answer(request(HXRELAYD_OP_GET_PKG_ENV, std::string(1023, 'a'))));
    EXPECT_EQ(einval, hxrelayd_reply(c, nullptr, 0));
}

} // namespace
