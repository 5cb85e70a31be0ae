// Command error and warning lists: records are copies with newlines
// turned into '+', appended in order to their own list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/core/cf_cmd_errors.h"

namespace {

std::vector<std::string> texts(cl_list2 *l)
{
    std::vector<std::string> out;
    for (cl_list2_element *e = l ? cl_list2_first(l) : nullptr; e != nullptr; e = cl_list2_next(e))
        out.push_back(static_cast<char *>(cl_list2_element_get_data(e)));
    return out;
}

} // namespace

TEST(CfCmdErrors, RecordsAreCopiedOneLineEachIntoTheirList)
{
    EXPECT_EQ(nullptr, misc_cmd_err_list);
    char text[] = "Node a is down\nand b too\n";
    cl_list2_element *e = cf_populate_cmd_misc_error(text);
    ASSERT_NE(nullptr, e);
    text[0] = 'X'; // the record is a copy
    cf_populate_cmd_misc_error("second");
    cf_populate_cmd_misc_warning("warn\n");
    EXPECT_EQ((std::vector<std::string>{"Node a is down+and b too+", "second"}),
              texts(misc_cmd_err_list));
    EXPECT_EQ((std::vector<std::string>{"warn+"}), texts(misc_cmd_warn_list));
    EXPECT_EQ(e, cl_list2_first(misc_cmd_err_list));

    cf_clear_cmd_misc_lists();
    EXPECT_EQ(nullptr, misc_cmd_err_list);
    EXPECT_EQ(nullptr, misc_cmd_warn_list);
    cf_populate_cmd_misc_warning("");
    EXPECT_EQ((std::vector<std::string>{""}), texts(misc_cmd_warn_list));
    cf_clear_cmd_misc_lists();
}

TEST(CfCmdErrors, FormattedRecordsOnlyWithStructuredOutputAndCut)
{
    zoption = 0;
    cf_cmd_misc_errorf("Cannot connect on node %s\n", "alpha");
    cf_cmd_misc_warningf("%s", "ignored");
    EXPECT_EQ(nullptr, misc_cmd_err_list);
    EXPECT_EQ(nullptr, misc_cmd_warn_list);

    zoption = 1;
    cf_cmd_misc_errorf("Cannot connect on node %s\n", "alpha");
    std::string long_text(5000, 'x');
    cf_cmd_misc_warningf("%s", long_text.c_str());
    zoption = 0;
    EXPECT_EQ((std::vector<std::string>{"Cannot connect on node alpha+"}), texts(misc_cmd_err_list));
    EXPECT_EQ((std::vector<std::string>{std::string(4095, 'x')}), texts(misc_cmd_warn_list));
    cf_clear_cmd_misc_lists();
}
