// Attribute value validation: integers and math expressions, strings against
// length and legal values, reserved package-name prefixes, attribute names.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_store.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

struct Attr {
  adf_attribute* a = cf_create_adf_attribute();
  Attr(const char* name, int type, std::vector<std::pair<int, const char*>> legal, int length = 0) {
    a->name = hm_strdup(name);
    a->module_name = hm_strdup("mymod");
    a->type = type;
    a->length = length;
    for (auto& [style, text] : legal) {
      adf_legal_value* lv = cf_create_legal_value();
      lv->style = style;
      lv->value = hm_strdup(text);
      cl_list2_element_create(a->legal_values, lv);
    }
  }
  ~Attr() { cf_delete_adf_attribute(a); }
};

struct Value {
  config_value* v = cf_create_config_value();
  Value(const char* name, const char* text) {
    v->name = hm_strdup(name);
    v->value = hm_strdup(text);
    v->line = 9;
  }
  ~Value() { cf_delete_config_value(v); }
};

struct Validate : hmtest::AdfFixture {};

TEST_F(Validate, IntegersAgainstMathExpressions) {
  Attr port("mymod/port", ADF_TYPE_INTEGER, {{Mathexp, "value >= 1) && (value <= 65535"}});
  Attr split("mymod/split", ADF_TYPE_INTEGER, {{Mathexp, "value < 10"}, {Mathexp, "value > 100"}});
  Attr any("mymod/any", ADF_TYPE_INTEGER, {});
  struct {
    Attr* attr;
    const char* value;
    int legal;           // 0 legal
    int errors;          // counted
    const char* logged;  // every message, in order ("" none)
  } rows[] = {
      {&port, "1", 0, 0, ""},
      {&port, "65535", 0, 0, ""},
      {&port, "0", -1, 1, "f:9: Invalid value (0) for mymod/port. Legal values must be greater than or equal to 1\n.\n"},
      {&port, "65536", -1, 1,
       "f:9: Invalid value (65536) for mymod/port. Legal values must be less than or equal to 65535\n.\n"},
      {&split, "200", 0, 0, "f:9: Invalid value (200) for mymod/split. Legal values must be less than 10\n.\n"},
      {&split, "50", -1, 1,
       "f:9: Invalid value (50) for mymod/split. Legal values must be less than 10\n.\n"
       "f:9: Invalid value (50) for mymod/split. Legal values must be greater than 100\n.\n"},
      {&any, "0x10", 0, 0, ""},
      {&split, "0x10", -1, 1, "f:9: Invalid value (16) for mymod/split. Legal values must be less than 10\n.\n"
                              "f:9: Invalid value (16) for mymod/split. Legal values must be greater than 100\n.\n"},
      {&split, "010", 0, 0, ""},  // octal 8
      {&any, "12abc", 1, 1, "f:9: Invalid integer value specified for attribute_name mymod/any.\n"},
      {&any, "99999999999999999999", 1, 1, "f:9: Out-of-range mymod/any value.\n"},
      {&any, "-9223372036854775808", 1, 1, "f:9: Out-of-range mymod/any value.\n"},
      {&any, "-9223372036854775807", 0, 0, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.attr->a->name) + " " + r.value);
    log.clear();
    Value v(r.attr->a->name, r.value);
    int errors = 0;
    EXPECT_EQ(cf_validate_attr_value(r.attr->a, v.v, &errors, "f", nullptr), r.legal);
    EXPECT_EQ(errors, r.errors);
    EXPECT_EQ(logged(), r.logged);
  }
  // A legal value that is not a math expression ends an integer check.
  Attr odd("mymod/odd", ADF_TYPE_INTEGER, {{Plain, "yes"}, {Mathexp, "value > 0"}});
  log.clear();
  EXPECT_EQ(cf_validate_integer_value(odd.a, 5, nullptr, "f", 9, nullptr), -1);
  EXPECT_EQ(logged(), "mymod/odd: Error value is not expected yes.\n ");
}

TEST_F(Validate, MathExpressionSyntax) {
  zoption = 1;
  struct {
    const char* expr;
    int rc;
  } rows[] = {
      {"value>5", -1},         {"value > x", -1},          {"value 5", -1},
      {"&& value > 1", -1},    {"", -1},                   {"value >", -1},
      {"VALUE > 1 && VALUE < 3", 0}, {"value > 1 value < 3", 0}, {"(value >= 1) && (value <= 65535)", 0},
      {"( value = 3 )", 0},    {"value => 3", -1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.expr);
    adf_legal_value lv{Mathexp, const_cast<char*>(r.expr)};
    log.clear();
    EXPECT_EQ(cf_validate_integer_legal_value(&lv, 0, "mymod/n", 0, "f", 4, nullptr), r.rc);
    EXPECT_EQ(log.count("f:4: Invalid syntax for LEGAL_VALUE_STR"), r.rc == 0 ? 0 : 1);
  }
  // The structured record has no line number; newlines become '+'.
  auto z = zrecords();
  ASSERT_FALSE(z.empty());
  EXPECT_EQ(z[0],
            "f: Invalid syntax for LEGAL_VALUE_STR value>5!+Syntax for math expression typed legal value is:+"
            "(value <operator> <integer>) [&& (value <operator> <integer>)], where operator can be (= != < <= > >=).+");
  // Both comparisons must hold when they follow each other without &&.
  adf_legal_value both{Mathexp, const_cast<char*>("value > 1 value < 3")};
  EXPECT_EQ(cf_validate_integer_legal_value(&both, 1, "mymod/n", 2, "f", 4, nullptr), 0);
  EXPECT_EQ(cf_validate_integer_legal_value(&both, 1, "mymod/n", 3, "f", 4, nullptr), -1);
  adf_legal_value big{Mathexp, const_cast<char*>("value < 99999999999999999999")};
  log.clear();
  EXPECT_EQ(cf_validate_integer_legal_value(&big, 0, "mymod/n", 0, "f", 4, nullptr), -1);
  EXPECT_EQ(logged(), "f:4: Out-of-range mymod/n value.\n");

  char reason[64];
  struct {
    const char* op;
    long n, c;
    int holds;
    const char* why;
  } ops[] = {{"=", 1, 2, 0, "must be equal to 2\n"},      {"!=", 2, 2, 0, "must not be equal to 2\n"},
             {"<", 2, 2, 0, "must be less than 2\n"},    {"<=", 3, 2, 0, "must be less than or equal to 2\n"},
             {">", 2, 2, 0, "must be greater than 2\n"}, {">=", 1, 2, 0, "must be greater than or equal to 2\n"},
             {"<=", 2, 2, 1, nullptr},                    {">", -1, -9223372036854775807L, 1, nullptr}};
  for (auto& o : ops) {
    SCOPED_TRACE(o.op);
    EXPECT_EQ(cf_evaluate_math_exp(o.n, cf_map_math_op(o.op), o.c, reason), o.holds);
    if (!o.holds) {
      EXPECT_STREQ(reason, o.why);
    }
  }
  EXPECT_EQ(cf_map_math_op("=="), 0);
}

TEST_F(Validate, StringsLengthLegalValuesAndPackageNames) {
  Attr yesno("mymod/flag", ADF_TYPE_STRING, {{Plain, "yes"}, {Plain, "no"}});
  Attr re("mymod/re", ADF_TYPE_STRING, {{Regexp, "abc"}});
  Attr plain("mymod/plain", ADF_TYPE_STRING, {{Plain, "abc"}});
  Attr digits("mymod/digits", ADF_TYPE_STRING, {{Regexp, "^[0-9]+$"}});
  Attr math("mymod/math", ADF_TYPE_STRING, {{Mathexp, "value > 0"}});
  Attr short8("mymod/short", ADF_TYPE_STRING, {}, 8);
  Attr name("package_name", ADF_TYPE_STRING, {});
  struct {
    Attr* attr;
    const char* vname;
    const char* value;
    int rc;
    const char* stored;  // the value's text afterwards
    const char* logged;  // a text the log must hold ("" none at all)
  } rows[] = {
      {&yesno, "mymod/flag", "Yes", 0, "yes", ""},
      {&yesno, "mymod/flag", "maybe", 1, "maybe", "f:9: Invalid value for attribute mymod/flag.\n"},
      {&re, "mymod/re", "xabcx", 0, "xabcx", ""},
      {&plain, "mymod/plain", "xabcx", 1, "xabcx", "Invalid value for attribute mymod/plain."},
      {&digits, "mymod/digits", "12a", 1, "12a", "Invalid value for attribute mymod/digits."},
      {&math, "mymod/math", "abc", 1, "abc", "Invalid value for attribute mymod/math."},
      {&math, "mymod/math", "5", 0, "5", ""},
      {&short8, "mymod/short", "123456789", -1, "123456789",
       "f: Value specified for attribute mymod/short is too long.\nIts length should not exceed 8 characters.\n"},
      {&short8, "mymod/short", "12345678", 0, "12345678", ""},
      {&name, "package_name", "config_pkg", 1, "config_pkg",
       "Failed to apply the package configuration as package_name starts with \"config\" string."},
      {&name, "package_name", "Config_pkg", 0, "Config_pkg", ""},
      {&name, "package_name", "DRxR_1", 1, "DRxR_1",
       "Failed to apply the package configuration as package_name starts with \"DRxR_\" string. \n"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.vname) + " " + r.value);
    log.clear();
    Value v(r.vname, r.value);
    int errors = 0;
    EXPECT_EQ(cf_validate_attr_value(r.attr->a, v.v, &errors, "f", nullptr), r.rc);
    EXPECT_STREQ(v.v->value, r.stored);
    EXPECT_EQ(errors, r.rc == 0 ? 0 : 1);
    if (r.logged[0] == '\0') {
      EXPECT_EQ(logged(), "");
    } else {
      EXPECT_NE(logged().find(r.logged), std::string::npos) << logged();
    }
  }
  // A rehearsal lets its own prefix through.
  char rid[] = "r1";
  rehearsal_id = rid;
  Value drxr("package_name", "DRxR_1");
  EXPECT_EQ(cf_validate_string_value(name.a, drxr.v, nullptr, "f", nullptr), 0);
  rehearsal_id = nullptr;

  // Structured records of a refused package name: both wordings, no line.
  zoption = 1;
  Value cfg("package_name", "configX");
  cf_validate_string_value(name.a, cfg.v, nullptr, "f", nullptr);
  EXPECT_EQ(zrecords(), (std::vector<std::string>{
                            "Failed to apply the package configuration as package_name starts +with \"config\" "
                            "string.+Remove \"config\" string at beginning of package_name then try again.+",
                            "Invalid value for attribute package_name.+"}));
}

TEST_F(Validate, AttributeNames) {
  struct {
    const char* name;
    int legal;
    const char* why;  // nullptr when legal
  } rows[] = {
      {"a", 0, "illegal characters used"},  {"1abc", 0, "illegal characters used"},
      {"ab-c", 0, "illegal characters used"}, {"type", 0, "keyword used"},
      {"Description", 0, "keyword used"},    {"#x", 0, "keyword used"},
      {"_x", 1, nullptr},                     {"ab_1", 1, nullptr},
      {"mymod/port", 1, nullptr},             {"mymod/type", 0, "keyword used"},
      {"%s%n", 0, "illegal characters used"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    log.clear();
    int before = rest_api_flag;
    EXPECT_EQ(cf_validate_attribute_name(r.name, "m.1", 3, nullptr), r.legal);
    if (r.why != nullptr) {
      EXPECT_EQ(log.count(std::string("m.1:3: Invalid attribute_name is specified ")), 1);
      EXPECT_EQ(log.count(r.why), 1);
      EXPECT_EQ(rest_api_flag, before + 1);
    } else {
      EXPECT_EQ(logged(), "");
    }
  }
  EXPECT_EQ(log.count("(%s%n) illegal characters used"), 1);  // a name is an argument, never a format
}

}  // namespace
