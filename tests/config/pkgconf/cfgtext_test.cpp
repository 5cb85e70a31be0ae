// The configuration text lexer: token readers, the line reader, triple-quoted
// blocks, opening files and the input-file checks.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

typedef int (*token_fn)(const char*, char*, int*, int);

struct Read {
  int rc;
  std::string out;
  int pos;
};

Read run(token_fn fn, const std::string& line, int pos = 0, int len = CF_TEXT_TOKEN_MAX) {
  std::string dest(static_cast<size_t>(len), '\x01');
  dest[0] = '\0';
  int p = pos;
  int rc = fn(line.c_str(), dest.data(), &p, len);
  return {rc, std::string(dest.c_str()), p};
}

// A stream over bytes held in memory (closed by the caller).
FILE* stream_of(const std::string& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

struct VarBuf {
  cl_var_buf vb;
  VarBuf() { cl_init_var_buf(&vb, nullptr); }
  ~VarBuf() { cl_free_var_buf(&vb); }
  std::string text() const { return vb.buf ? std::string(vb.buf, vb.ptr) : std::string(); }
};

TEST(CfgText, TokensWalkALine) {
  std::string line = "  attribute_name   foo\n";
  char dest[CF_TEXT_TOKEN_MAX];
  int pos = 0;
  EXPECT_EQ(cf_get_token(line.c_str(), dest, &pos, sizeof dest), 14);
  EXPECT_STREQ(dest, "attribute_name");
  EXPECT_EQ(cf_get_token(line.c_str(), dest, &pos, sizeof dest), 3);
  EXPECT_STREQ(dest, "foo");
  EXPECT_EQ(cf_get_token(line.c_str(), dest, &pos, sizeof dest), 0);
  EXPECT_EQ(pos, static_cast<int>(line.size()));

  // Limits: len - 1 characters fit, one more does not; position kept.
  Read fits = run(cf_get_token, std::string(4095, 'a') + "\n");
  EXPECT_EQ(fits.rc, 4095);
  EXPECT_EQ(fits.out.size(), 4095u);
  Read over = run(cf_get_token, std::string(4096, 'a'));
  EXPECT_EQ(over.rc, -1);
  EXPECT_EQ(over.pos, 0);
  // Non-printable non-blank bytes inside a token are part of it.
  Read ff = run(cf_get_token, "a\xff" "b c");
  EXPECT_EQ(ff.rc, 3);
  EXPECT_EQ(ff.out, "a\xff" "b");
}

TEST(CfgText, KeysIndexesWordsAndLines) {
  struct Row {
    const char* what;
    token_fn fn;
    std::string line;
    int pos;
    int len;
    int rc;
    const char* out;  // nullptr: not compared
    int end;          // position after the call
  } rows[] = {
      {"key before index", cf_get_key, "run_script_timeout[2]=10", 0, 4096, 18, "run_script_timeout", 18},
      {"index", cf_get_index, "run_script_timeout[2]=10", 18, 4096, 0, "2", 22},
      {"value after the index", cf_get_token, "run_script_timeout[2]=10", 22, 4096, 2, "10", 24},
      {"key with '='", cf_get_key, "name=value", 0, 4096, 4, "name", 5},
      {"key with a blank", cf_get_key, "a b=c", 0, 4096, 3, "a b", 4},
      {"key too long", cf_get_key, "abcdef=1", 0, 4, -1, nullptr, 0},
      {"index without '='", cf_get_index, "[3]10", 0, 4096, -1, nullptr, 0},
      {"index without ']'", cf_get_index, "[3", 0, 4096, -1, nullptr, 0},
      {"index not at position", cf_get_index, " [3]=1", 0, 4096, -1, nullptr, 0},
      {"quoted blank", cf_get_string, "\"a b\" rest", 0, 4096, 3, "a b", 5},
      {"double quote in single quotes", cf_get_string, "'x\"y'", 0, 4096, 3, "x\"y", 5},
      {"escaped quote", cf_get_string, "\"a\\\"b\"", 0, 4096, 3, "a\"b", 6},
      {"unclosed quote", cf_get_string, "\"abc", 0, 4096, 0, nullptr, 0},
      {"word cut at the limit", cf_get_string, "abcdef", 0, 4, 3, "abc", 3},
      {"rest of line", cf_get_string_line, "default_value  some text  \t\r\n", 13, 4096, 9, "some text", 28},
      {"blank rest", cf_get_string_line, "keyword   \n", 7, 4096, 0, nullptr, 7},
      {"rest too long", cf_get_string_line, "k " + std::string(5000, 'x') + "\n", 1, 4096, -1, nullptr, 1},
      {"rest fits before trailing blanks", cf_get_string_line, "abc   \n", 0, 4, 3, "abc", 6},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    Read got = run(r.fn, r.line, r.pos, r.len);
    EXPECT_EQ(got.rc, r.rc);
    if (r.out != nullptr) {
      EXPECT_EQ(got.out, r.out);
    }
    EXPECT_EQ(got.pos, r.end);
  }
}

TEST(CfgText, LegalValueStyles) {
  struct Row {
    const char* line;
    int style;
    const char* out;
  } rows[] = {
      {"//^[a-z]+$//", Regexp, "^[a-z]+$"},
      {"  //abc// trailing words\n", Regexp, "abc"},
      {"////", 0, nullptr},
      {"//abc/", 0, nullptr},
      {"((value < 10))", Mathexp, "value < 10"},
      {"((value > 1) && (value < 5))", Mathexp, "value > 1) && (value < 5"},
      {"((value >= 5))\n", Mathexp, "value >= 5"},
      {"((value < 10)", 0, nullptr},
      {"((a) b)", 0, nullptr},
      {"yes", Plain, "yes"},
      {"  some words \n", Plain, "some words"},
      {"ab", Plain, "ab"},
      {"   \n", 0, nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.line);
    Read got = run(cf_get_legal_value, r.line);
    EXPECT_EQ(got.rc, r.style);
    if (r.out != nullptr) {
      EXPECT_EQ(got.out, r.out);
    }
    if (r.style == 0) {
      EXPECT_EQ(got.pos, 0);
    }
  }
}

TEST(CfgText, LinesOfAnyLength) {
  std::string longline(10000, 'x');
  longline[5000] = '\xff';
  FILE* f = stream_of(longline + "\nsecond\nlast");
  VarBuf b;
  ASSERT_EQ(cf_file_get_line(f, &b.vb, 0), 0);
  EXPECT_EQ(b.text(), longline + "\n");
  ASSERT_EQ(cf_file_get_line(f, &b.vb, 0), 0);
  EXPECT_EQ(b.text(), "second\n");
  ASSERT_EQ(cf_file_get_line(f, &b.vb, 1), 0);  // appended, no byte added
  EXPECT_EQ(b.text(), "second\nlast");
  EXPECT_FALSE(feof(f) == 0);
  ASSERT_EQ(cf_file_get_line(f, &b.vb, 0), 0);  // at the end: an empty text
  ASSERT_NE(b.vb.buf, nullptr);
  EXPECT_EQ(b.text(), "");
  fclose(f);
}

TEST(CfgText, TripleQuotedBlocks) {
  struct Row {
    const char* what;
    std::string first;  // the current line, block opening at 0
    std::string rest;   // the lines after it in the file
    const char* prefix;
    int rc;
    std::string text;
    int lines_read;
  } rows[] = {
      {"prefixed block over lines", "\"\"\"\n", "Text\n\"\"\"\nnext\n", "# ", 0, "# Text\n# \n", 2},
      {"one line, words after the close dropped", "\"\"\"Short text\"\"\" more\n", "after\n", "# ", 0,
       "# Short text\n", 0},
      {"empty block, no prefix", "\"\"\"\"\"\"\n", "", nullptr, 0, "\n", 0},
      {"close after text on the last line", "\"\"\" one\n", "two\nthree\"\"\"\n", nullptr, 0, "one\ntwo\nthree\n", 2},
      {"quotes of an earlier line do not close", "\"\"\"a\"\"\n", "\"b\n\"\"\"\n", nullptr, 0, "a\"\"\n\"b\n\n", 2},
      {"never closed", "\"\"\"\n", "a\nb\n", nullptr, -1, "", 3},
      {"no opening quotes", "\"\"x\n", "", nullptr, -1, "", 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    FILE* f = stream_of(r.rest);
    VarBuf b;
    int lines = 0;
    int rc = cf_get_triple_quote_content(&b.vb, f, &lines, r.first.c_str(), 0, r.prefix);
    EXPECT_EQ(rc, r.rc);
    if (rc == 0) {
      EXPECT_EQ(b.text(), r.text);
    }
    EXPECT_EQ(lines, r.lines_read);
    fclose(f);
  }
}

TEST(CfgText, OpeningAndCheckingFiles) {
  hmtest::LogCapture log;
  cf_reset_parse_globals_for_test();
  cf_reset_structured_output_for_test();

  FILE* f = nullptr;
  EXPECT_EQ(cf_open_file_for_read(nullptr, &f, 1, nullptr), 0);
  EXPECT_EQ(f, stdin);
  EXPECT_EQ(cf_open_file_for_read(nullptr, &f, 0, nullptr), -1);
  EXPECT_EQ(log.count("Unable to open file - file name is empty!\n"), 1);

  // With structured output on, the failure is also a package error.
  pkg p;
  memset(static_cast<void*>(&p), 0, sizeof p);
  cl_list_init(&p.lists[CF_PKG_ERRORS]);
  rest_api_pkg = &p;
  zoption = 1;
  EXPECT_EQ(cf_open_file_for_read("/nonexistent/x.conf", &f, 0, nullptr), -1);
  EXPECT_EQ(log.count("Unable to open file /nonexistent/x.conf for reading: No such file or directory"), 1);
  auto* e = reinterpret_cast<err_warn_entry*>(p.lists[CF_PKG_ERRORS].first);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, 1);
  EXPECT_EQ(e->subtype, 1);
  EXPECT_STREQ(e->text, "Unable to open file /nonexistent/x.conf for reading: No such file or directory+");
  EXPECT_EQ(rest_api_flag, 2);
  cl_list_delete_deep(&p.lists[CF_PKG_ERRORS]);
  cf_reset_parse_globals_for_test();
  cf_reset_structured_output_for_test();

  hmtest::ScratchRun scratch("cfgtext");
  ASSERT_TRUE(scratch.ok());
  const std::string dir = scratch.dir();
  std::string empty = dir + "/empty", full = dir + "/full";
  fclose(fopen(empty.c_str(), "w"));
  FILE* w = fopen(full.c_str(), "w");
  fputs("x\n", w);
  fclose(w);
  std::string missing = dir + "/missing";
  struct {
    std::string path;
    int exist, regular, is_empty;
  } rows[] = {{dir, 0, -1, 0}, {empty, 0, 0, 1}, {full, 0, 0, 0}, {missing, -1, -1, 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(cf_config_file_exist(r.path.c_str()), r.exist);
    EXPECT_EQ(cf_config_check_reg_ftype(r.path.c_str()), r.regular);
    EXPECT_EQ(cf_config_check_empty_file(r.path.c_str()), r.is_empty);
  }
  ASSERT_EQ(cf_open_file_for_read(full.c_str(), &f, 0, nullptr), 0);
  fclose(f);
}

}  // namespace
