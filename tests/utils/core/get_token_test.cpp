// Fields of a separated line.
#include <gtest/gtest.h>

#include <string>

#include "utils/core/get_token.h"
#include "utils/core/hm_alloc.h"

namespace {

std::string token(const char* text, char sep, int index) {
  char* t = getToken(text, sep, index);
  std::string s = t != nullptr ? "[" + std::string(t) + "]" : "null";
  hm_free(t);
  return s;
}

TEST(GetToken, Fields) {
  struct Row {
    const char* text;
    int index;
    const char* want;
  } rows[] = {
      {"a:b:c", 0, "[a]"},  {"a:b:c", 2, "[c]"}, {"a:b:c", 3, "null"},     {"a::c", 1, "[]"},
      {"a:b:", 2, "null"},  {"a:b:", 1, "[b]"},  {":", 0, "[]"},           {":", 1, "null"},
      {"", 0, "null"},      {"a:b", -1, "null"}, {"abc", 0, "[abc]"},       {"a:b\n", 1, "[b\n]"},
      {nullptr, 0, "null"},
  };
  for (const Row& r : rows) EXPECT_EQ(token(r.text, ':', r.index), r.want) << (r.text ? r.text : "(null)") << " " << r.index;
}

}  // namespace
