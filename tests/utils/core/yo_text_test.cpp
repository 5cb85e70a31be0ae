// yo text: the written form byte for byte, quoting, reading back, malformed
// texts refused, and the file write and read paths.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

struct Tree {
    yo *t;
    explicit Tree(yo *y) : t(y) {}
    ~Tree() { yo_delete(&t); }
};

// Structural equality: types, values, names and order.
bool same(const yo *a, const yo *b)
{
    if (a->type != b->type)
        return false;
    if (a->type == YO_STRING)
        return std::string(a->string ? a->string : "") == (b->string ? b->string : "");
    cl_list2_element *x = cl_list2_first(a->list), *y = cl_list2_first(b->list);
    for (; x && y; x = cl_list2_next(x), y = cl_list2_next(y)) {
        if (a->type == YO_LIST) {
            if (!same(static_cast<yo *>(x->data), static_cast<yo *>(y->data)))
                return false;
        } else {
            auto *ex = static_cast<yo_map_entry *>(x->data), *ey = static_cast<yo_map_entry *>(y->data);
            if (std::string(ex->name) != ey->name || !same(ex->node, ey->node))
                return false;
        }
    }
    return x == nullptr && y == nullptr;
}

std::string text_of(const yo *t)
{
    size_t len = 0;
    char *s = yo_serialize(t, &len);
    if (s == nullptr)
        return "<refused>";
    std::string out(s);
    EXPECT_EQ(out.size() + 1, len);
    hm_free(s);
    return out;
}

yo *parse(const std::string &text)
{
    return yo_unserialize(text.c_str(), text.size() + 1);
}

const char *const EXAMPLE = "--- v1\n"
                            "name: pkg1\n"
                            "nodes:\n"
                            "  - node1\n"
                            "  - node2\n"
                            "opts:\n"
                            "  - a: 1\n"
                            "    b: 2\n";

TEST(YoText, ExampleWrittenExactlyAndReadBack)
{
    Tree t(yo_map_create());
    yo_set_string(t.t, "name", "pkg1");
    yo_set_string(t.t, "nodes/-", "node1");
    yo_set_string(t.t, "nodes/-", "node2");
    yo_set_string(t.t, "opts/-/a", "1");
    yo_set_string(t.t, "opts/0/b", "2");
    EXPECT_EQ(EXAMPLE, text_of(t.t));
    Tree back(parse(EXAMPLE));
    ASSERT_NE(nullptr, back.t);
    EXPECT_TRUE(same(t.t, back.t));
}

TEST(YoText, StringQuoting)
{
    struct Case {
        const char *value;
        const char *written; // the line after "v: "
    } cases[] = {
        {"pkg:1", "pkg:1"},
        {"pkg: 1", "\"pkg: 1\""},
        {"trailing:", "\"trailing:\""},
        {"ends-", "\"ends-\""},
        {"-lead", "\"-lead\""},
        {" lead", "\" lead\""},
        {"", "\"\""},
        {"a\"b", "a\"b"},                 // inner quote, letter first: bare
        {"\"q\"", "\"\\\"q\\\"\""},       // quote first: quoted and escaped
        {"a\nb", "\"a\nb\""},             // multi-line
        {"x# y", "\"x# y\""},
        {"x #y", "x #y"},
        {"x#y", "x#y"},
        {"a,\tb", "\"a,\tb\""},
        {"what?", "\"what?\""},
        {"back\\slash\"inside", "back\\slash\"inside"},
        {"[]", "\"[]\""},                 // never mistaken for an empty list
        {"{}", "\"{}\""},
        {"/etc/x", "\"/etc/x\""},
        {"ends\\", "ends\\"},             // bare: the backslash is harmless
    };
    for (const Case &c : cases) {
        Tree t(yo_map_create());
        yo_map_set(t.t, "v", yo_string_create(c.value));
        EXPECT_EQ(std::string("--- v1\nv: ") + c.written + "\n", text_of(t.t)) << c.value;
        Tree back(parse(text_of(t.t)));
        ASSERT_NE(nullptr, back.t) << c.value;
        EXPECT_STREQ(c.value, yo_get_string(back.t, "v")) << c.value;
    }
    // A root string, and a text without header.
    Tree root(yo_string_create("x"));
    EXPECT_EQ("--- v1\nx\n", text_of(root.t));
    Tree bare(parse("x\n"));
    ASSERT_NE(nullptr, bare.t);
    EXPECT_STREQ("x", yo_string_get(bare.t));
    Tree quoted(parse("\"a\\\"b\"\n"));
    EXPECT_STREQ("a\"b", yo_string_get(quoted.t));
}

TEST(YoText, ShapesRoundTrip)
{
    Tree t(yo_list_create());
    yo *inner = yo_list_create();
    yo_list_append(inner, yo_string_create("a"));
    yo_list_append(inner, yo_string_create("b"));
    yo_list_append(t.t, inner);
    yo_list_append(t.t, yo_list_create());
    yo_list_append(t.t, yo_map_create());
    yo *m = yo_map_create();
    yo_set_string(m, "\"/dev/vg01\"/size", "10");
    yo_map_set(m, "empty", yo_list_create());
    yo_map_set(m, "none", yo_string_create(nullptr));
    yo_list_append(t.t, m);
    const char *want = "--- v1\n"
                       "- - a\n"
                       "  - b\n"
                       "- []\n"
                       "- {}\n"
                       "- \"/dev/vg01\":\n"
                       "    size: 10\n"
                       "  empty: []\n"
                       "  none: \"\"\n";
    EXPECT_EQ(want, text_of(t.t));
    Tree back(parse(want));
    ASSERT_NE(nullptr, back.t);
    // The string without value comes back as the empty value.
    yo_string_set(yo_get_yo(t.t, "3/none"), "");
    EXPECT_TRUE(same(t.t, back.t));
    EXPECT_EQ("--- v1\n{}\n", text_of(Tree(yo_map_create()).t));
}

TEST(YoText, ReaderRules)
{
    struct Case {
        const char *text;
        const char *path;
        const char *want;
    } cases[] = {
        {"# first\n--- v1\n# second\na: 1\n# between\nb: 2\n", "b", "2"},
        {"--- v1\na: 1\na: 2\nb: 3\n", "a", "2"},
        {"--- v1\nx/y: 1\n", "\"x/y\"", "1"},              // bare name with '/' gets quotes
        {"--- v1\nl:\n  - \"multi\nline\"\n  - z\n", "l/1", "z"},
        {"--- v1\nk: v\n  ignored: 1\nafter root: 2\n", "k", "v"},
        {"--- v1\nm:\n  a: 1\n  # indented text is no comment\n", nullptr, nullptr},
        {"--- v1\na: \"unterminated\n", nullptr, nullptr},
        {"--- v1\n", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"--- v1 a: b\n", nullptr, nullptr},
        {"--- v1\na: 1\n- b\n", nullptr, nullptr},       // not an entry at the map's level
        {"--- v1\nx", nullptr, nullptr},                  // string without its newline
    };
    for (const Case &c : cases) {
        hmtest::LogCapture log;
        errno = 0;
        Tree t(parse(c.text));
        if (c.path == nullptr) {
            EXPECT_EQ(nullptr, t.t) << c.text;
            EXPECT_EQ(EINVAL, errno) << c.text;
            EXPECT_EQ(1, log.count("Malformed yo text")) << c.text;
            continue;
        }
        ASSERT_NE(nullptr, t.t) << c.text;
        EXPECT_STREQ(c.want, yo_get_string(t.t, c.path)) << c.text;
    }
    // A duplicate name keeps the second value at the second position.
    Tree dup(parse("--- v1\na: 1\nb: 2\na: 3\n"));
    EXPECT_EQ("--- v1\nb: 2\na: 3\n", text_of(dup.t));
    // Nesting is bounded.
    std::string deep;
    for (int i = 0; i < 1000; i++)
        deep += "- ";
    deep += "x\n";
    EXPECT_EQ(nullptr, parse(deep));

    char tok[] = "\"a\\\"b\"";
    EXPECT_STREQ("a\"b", yo_unescape_token(tok));
    char bare_tok[] = "plain";
    EXPECT_STREQ("plain", yo_unescape_token(bare_tok));
}

TEST(YoText, WriterRefusesWhatWouldNotReadBack)
{
    const char *bad_names[] = {"", "a\nb: injected", "a: b", "trail:", " lead", "#c", "- x",
                               "a/b", "\"noslash\"", "\"a\"/b\"",
                               "\"a/b\\\""}; // found by fuzzing: "a/b\" escaped its own quote
    for (const char *name : bad_names) {
        Tree t(yo_map_create());
        yo_map_set(t.t, "ok", yo_string_create("1"));
        yo_map_set(t.t, name, yo_string_create("v"));
        errno = 0;
        size_t len = 9;
        EXPECT_EQ(nullptr, yo_serialize(t.t, &len)) << name;
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ(0u, len);
    }
    Tree t(yo_map_create());
    yo_map_set(t.t, "v", yo_string_create("\\\\server\\"));
    EXPECT_EQ("<refused>", text_of(t.t));
}

TEST(YoText, LogWritesTheWholeTextAsOneMessage)
{
    Tree t(parse(EXAMPLE));
    hmtest::LogCapture log;
    yo_log(nullptr, 0x50000, 3, 9, t.t);
    auto lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(EXAMPLE, lines[0].text);
    EXPECT_EQ(0x50000, lines[0].category);
    EXPECT_EQ(3, lines[0].level);
    EXPECT_EQ(9, lines[0].module);
}

class YoFile : public ::testing::Test {
  protected:
    hmtest::ScratchRun scratch{"yo_text_test."};
    const std::string dir = scratch.dir();
    void SetUp() override { ASSERT_TRUE(scratch.ok()); }
};

TEST_F(YoFile, WriteReadAndTheThreeFailurePaths)
{
    Tree t(parse(EXAMPLE));
    std::string path = dir + "/detach";
    hmtest::LogCapture log;
    ASSERT_EQ(0, yo_write_to_file(path.c_str(), t.t));
    EXPECT_EQ(1, log.count("Opening file " + path + " for writing"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::ifstream in(path);
    EXPECT_EQ(EXAMPLE, std::string(std::istreambuf_iterator<char>(in), {}));

    yo *back = nullptr;
    ASSERT_EQ(0, yo_read_file(path.c_str(), &back));
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(same(t.t, back));
    yo_delete(&back);

    // Missing: 0, pointer untouched.
    yo *marker = reinterpret_cast<yo *>(0x1);
    log.clear();
    EXPECT_EQ(0, yo_read_file((dir + "/missing").c_str(), &marker));
    EXPECT_EQ(reinterpret_cast<yo *>(0x1), marker);
    EXPECT_EQ(1, log.count("No detached file to re-attach: " + dir + "/missing"));

    struct Bad {
        std::string path;
        std::string content; // written first unless empty
        int err;
        const char *log;
    } bad[] = {
        {dir + "/detach/below", "", ENOTDIR, "Failed to open detached file"},
        {dir, "", EISDIR, "Failed to read detached file"},
        {dir + "/corrupt", "--- v1\na: \"open\n", EINVAL, "Failed to parse detached file"},
    };
    for (const Bad &b : bad) {
        if (!b.content.empty())
            std::ofstream(b.path) << b.content;
        log.clear();
        yo *got = nullptr;
        errno = 0;
        EXPECT_EQ(-1, yo_read_file(b.path.c_str(), &got)) << b.path;
        EXPECT_EQ(b.err, errno) << b.path;
        EXPECT_EQ(nullptr, got);
        EXPECT_EQ(1, log.count(b.log)) << b.path;
    }
    EXPECT_EQ(0, access((dir + "/corrupt").c_str(), F_OK)); // kept
}

TEST_F(YoFile, WriteFailuresKeepTheOldFile)
{
    Tree t(parse(EXAMPLE));
    std::string path = dir + "/keep";
    std::ofstream(path) << "old";
    Tree unwritable(yo_map_create());
    yo_map_set(unwritable.t, "a: b", yo_string_create("v"));
    hmtest::LogCapture log;
    errno = 0;
    EXPECT_EQ(-1, yo_write_to_file(path.c_str(), unwritable.t));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, yo_write_to_file((dir + "/no/such/dir").c_str(), t.t));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(1, log.count("Unable to open " + dir + "/no/such/dir for writing"));
    std::ifstream in(path);
    EXPECT_EQ("old", std::string(std::istreambuf_iterator<char>(in), {}));
    // Only the target remains: no temporary files are left behind.
    EXPECT_EQ(0, std::system(("test $(ls " + dir + " | wc -l) -eq 1").c_str()));
}

} // namespace
