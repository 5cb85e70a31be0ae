// Line lexer: entries, name pieces, line numbers, the syntax error, files,
// and the object tree with its queries.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "utils/core/cl_lexer.h"
#include "utils/core/cl_var_buf.h"
#include "utils/support/log_capture.h"

namespace {

struct Lines {
    cl_lines *l;
    explicit Lines(cl_lines *p) : l(p) {}
    ~Lines() { cl_lines_delete(&l); }
};

struct Objects {
    cl_lines_object *o;
    explicit Objects(cl_lines_object *p) : o(p) {}
    ~Objects() { cl_lines_object_delete(&o); }
};

// "name=value@number" for every line.
std::vector<std::string> dump(cl_lines *lines)
{
    std::vector<std::string> out;
    for (cl_line *l = cl_lines_first_line(lines); l; l = cl_lines_next_line(l))
        out.push_back(std::string(cl_line_name(l)) + "=" + cl_line_value(l) + "@" +
                      std::to_string(cl_line_number(l)));
    return out;
}

// "type:name" per piece ("-" for no type).
std::vector<std::string> pieces(cl_line *line)
{
    std::vector<std::string> out;
    for (cl_list2_element *e = cl_list2_first(cl_line_name_pieces(line)); e; e = cl_list2_next(e)) {
        auto *p = static_cast<cl_line_piece *>(e->data);
        out.push_back(std::string(p->type ? p->type : "-") + ":" + p->name);
    }
    return out;
}

TEST(Lexer, Entries)
{
    struct Case {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"a=1\nb:x|c=2\n", {"a=1@1", "b:x|c=2@2"}},
        {"k=a=b\n", {"k=a=b@1"}},
        {"a=1\n# note\nb=2\n", {"a=1@1", "b=2@2"}},
        {"# only\n", {}},
        {"k=v", {}},                 // not ended by a newline: dropped
        {"a=1\nk=v", {"a=1@1"}},
        {"a=\n=b\n", {"a=@1", "=b@2"}},
        {"a=1\n\nb=2\n", {"a=1@1", "b=2@2"}}, // empty line skipped
        {" sp=x\n", {" sp=x@1"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        Lines l(cl_lines_create(c.text, nullptr, nullptr));
        ASSERT_NE(nullptr, l.l) << c.text;
        EXPECT_EQ(c.want, dump(l.l)) << c.text;
        EXPECT_EQ(static_cast<int>(c.want.size()), cl_lines_count(l.l));
    }
    Lines none(cl_lines_create(nullptr, nullptr, nullptr));
    ASSERT_NE(nullptr, none.l);
    EXPECT_EQ(0, cl_lines_count(none.l));
}

TEST(Lexer, NamePieces)
{
    struct Case {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"b:x|c=2\n", {"b:x", "-:c"}},
        {"node:alpha|interface:eth0|status=up\n", {"node:alpha", "interface:eth0", "-:status"}},
        {"t:a:b=1\n", {"t:a:b"}},      // further ':' belong to the name
        {"=1\n", {"-:"}},
        {"a|=1\n", {"-:a", "-:"}},
        {"t:=1\n", {"t:"}},
    };
    for (const Case &c : cases) {
        Lines l(cl_lines_create(c.text, nullptr, nullptr));
        ASSERT_EQ(1, cl_lines_count(l.l)) << c.text;
        EXPECT_EQ(c.want, pieces(cl_lines_first_line(l.l))) << c.text;
    }
}

TEST(Lexer, MissingEqualsFailsWithItsNumber)
{
    struct Case {
        const char *text;
        const char *log;
    } cases[] = {
        {"a=1\nb=2\nbroken\nc=3\n", "Syntax error, line 3 is missing an '='\n"},
        {"# c\nbroken\n", "Syntax error, line 1 is missing an '='\n"},
    };
    for (const Case &c : cases) {
        hmtest::LogCapture log;
        EXPECT_EQ(nullptr, cl_lines_create(c.text, nullptr, nullptr)) << c.text;
        auto lines = log.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.log, lines[0].text);
        EXPECT_EQ(0x20000, lines[0].category);
        EXPECT_EQ(0, lines[0].level);
        EXPECT_EQ(11, lines[0].module);
    }
}

TEST(Lexer, TextThenFile)
{
    char tmpl[] = "/tmp/cl_lexer_test.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(tmpl) << "f=1\ng=2\n";
    Lines both(cl_lines_create("t=0\n", tmpl, nullptr));
    ASSERT_NE(nullptr, both.l);
    EXPECT_EQ((std::vector<std::string>{"t=0@1", "f=1@1", "g=2@2"}), dump(both.l));

    std::ofstream(tmpl) << "f=1\nbad\n";
    hmtest::LogCapture log;
    EXPECT_EQ(nullptr, cl_lines_create("t=0\n", tmpl, nullptr));
    EXPECT_EQ(1, log.count("line 2 is missing"));
    unlink(tmpl);
    log.clear();
    EXPECT_EQ(nullptr, cl_lines_create("t=0\n", tmpl, nullptr)); // missing file
    EXPECT_EQ(nullptr, cl_lines_create(nullptr, "/tmp", nullptr)); // not read whole
    EXPECT_TRUE(log.lines().empty());
}

TEST(Lexer, ToStringGivesTheTextBack)
{
    const char *text = "node:alpha|interface:eth0|status=up\nnode:alpha|name=alpha\nk=a=b\nempty=\n";
    Lines l(cl_lines_create(text, nullptr, nullptr));
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    EXPECT_EQ(0, cl_lines_to_string(l.l, &vb));
    EXPECT_STREQ(text, cl_get_var_buf_str(&vb));
    cl_free_var_buf(&vb);
}

TEST(Lexer, ObjectTree)
{
    Lines l(cl_lines_create("a=1\nb:x|c=2\nn:a|p=3\nn:a|q=4\nn:a|p=5\nm|k=6\nb:y|c=7\n", nullptr,
                            nullptr));
    Objects root(cl_lines_object_create(l.l, nullptr));
    ASSERT_NE(nullptr, root.o);
    EXPECT_STREQ("", cl_lines_object_type(root.o));
    EXPECT_STREQ("", cl_lines_object_name(root.o));
    EXPECT_STREQ("1", cl_lines_object_find_property_value(root.o, "a"));
    EXPECT_EQ(1, cl_line_property_line_number(cl_lines_object_find_property(root.o, "a")));

    cl_lines_object *bx = cl_lines_object_find_object(root.o, "b", "x", nullptr);
    ASSERT_NE(nullptr, bx);
    EXPECT_EQ(2, cl_lines_object_line_number(bx));
    EXPECT_STREQ("2", cl_lines_object_find_property_value(bx, "c"));

    // One object n:a with properties p, q, p; lookups find the first p.
    cl_lines_object *na = cl_lines_object_find_object(root.o, "n", "a", nullptr);
    ASSERT_NE(nullptr, na);
    EXPECT_EQ(3, cl_lines_object_line_number(na));
    std::vector<std::string> props;
    for (cl_line_property *p = cl_lines_object_first_property(na); p;
         p = cl_line_property_next_property(p))
        props.push_back(std::string(cl_line_property_name(p)) + "=" + cl_line_property_value(p));
    EXPECT_EQ((std::vector<std::string>{"p=3", "q=4", "p=5"}), props);
    EXPECT_STREQ("3", cl_lines_object_find_property_value(na, "p"));
    EXPECT_EQ(nullptr, cl_lines_object_find_property_value(na, "zz"));

    // An untyped piece makes an object without type.
    cl_lines_object *m = cl_lines_object_find_object(root.o, nullptr, "m", nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(nullptr, cl_lines_object_type(m));
    EXPECT_EQ(nullptr, cl_lines_object_find_object(root.o, "m", "m", nullptr));

    std::vector<std::string> all, only_b;
    cl_list2 *list = cl_lines_object_find_objects(root.o, nullptr, nullptr);
    for (cl_list2_element *e = cl_list2_first(list); e; e = cl_list2_next(e))
        all.push_back(cl_lines_object_name(static_cast<cl_lines_object *>(e->data)));
    cl_list2_delete(&list);
    list = cl_lines_object_find_objects(root.o, "b", nullptr);
    for (cl_list2_element *e = cl_list2_first(list); e; e = cl_list2_next(e))
        only_b.push_back(cl_lines_object_name(static_cast<cl_lines_object *>(e->data)));
    cl_list2_delete(&list);
    EXPECT_EQ((std::vector<std::string>{"x", "a", "m", "y"}), all);
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), only_b);

    std::vector<std::string> walked;
    for (cl_lines_object *o = cl_lines_object_first_object(root.o); o;
         o = cl_lines_object_next_object(o))
        walked.push_back(cl_lines_object_name(o));
    EXPECT_EQ(all, walked);
}

} // namespace
