// Message-list output: records with severity, level filter and cut texts;
// handle states.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>

#include <ios>
#include <string>

#include "utils/core/cl_msglist_log.h"

namespace {

cl_slog_record *record(cl_list *l, int i)
{
    cl_list_node *n = l->first;
    while (n != nullptr && i-- > 0)
        n = n->next;
    return reinterpret_cast<cl_slog_record *>(n);
}

void no_core_dumps()
{
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

} // namespace

TEST(ClMsglistLog, RecordsCarrySeverityAndRespectTheMaximum)
{
    cl_list mine;
    cl_list_init(&mine);
    cl_slog_handle sh{&mine, CL_SLOG_CALLER_LIST, 0};
    cl_clogh h{};
    cl_slog_clog_handle_setup(&h, &sh);
    EXPECT_EQ(sh.list, &mine);

    struct {
        int category;
        int severity;
    } cases[] = {
        {CL_LOG_ACTION, 8},         {CL_LOG_FREQUENT_ACTION, 8}, {CL_LOG_TRACE, 8},
        {CL_LOG_USER_MSG, 8},       {CL_LOG_INTERNAL_ERROR, 4},  {CL_LOG_FATAL_ERROR, 4},
        {CL_LOG_EXTERNAL_ERROR, 2}, {CL_LOG_EVENT, 1},           {0x80000, 1},
    };
    time_t before = time(nullptr);
    for (const auto &c : cases) {
        cl_clog(&h, c.category, 0, CL_MOD_CNF, "cat %#x\n", c.category);
        cl_clog(&h, c.category, 1, CL_MOD_CNF, "too detailed\n");
    }
    ASSERT_EQ(mine.count, static_cast<int32_t>(sizeof cases / sizeof cases[0]));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        cl_slog_record *r = record(&mine, static_cast<int>(i));
        EXPECT_EQ(r->category, cases[i].category);
        EXPECT_EQ(r->severity, cases[i].severity) << std::hex << cases[i].category;
        EXPECT_EQ(r->level, 0);
        EXPECT_EQ(r->module, CL_MOD_CNF);
        EXPECT_GE(r->time, before);
    }
    EXPECT_STREQ(record(&mine, 3)->text, "cat 0x6\n");

    // A caller's list stays with the caller, emptied.
    cl_clogh_destroy(&h);
    EXPECT_EQ(mine.count, 0);
    EXPECT_EQ(sh.state, CL_SLOG_CALLER_LIST);
    EXPECT_EQ(sh.list, &mine);
}

TEST(ClMsglistLog, OwnListIsCreatedAndFreedAndLongTextsAreCut)
{
    cl_slog_handle sh{};
    sh.max_level = 6;
    cl_slog_handle_init(&sh);
    EXPECT_EQ(sh.state, CL_SLOG_OWN_LIST);
    ASSERT_NE(sh.list, nullptr);
    std::string big(5000, 'm');
    cl_slog(&sh, CL_LOG_EVENT, 6, CL_MOD_UTL, "%s", big.c_str());
    cl_slog(&sh, CL_LOG_EVENT, 7, CL_MOD_UTL, "dropped");
    ASSERT_EQ(sh.list->count, 1);
    EXPECT_EQ(std::string(record(sh.list, 0)->text), big.substr(0, 4095));
    cl_slog_handle_destroy(&sh);
    EXPECT_EQ(sh.state, CL_SLOG_NONE);
    EXPECT_EQ(sh.list, nullptr);
}

TEST(ClMsglistLog, AsGlobalOutputRecordsForHandlesBoundWithGlobalData)
{
    cl_slog_handle sh{};
    sh.max_level = 6;
    cl_slog_global_setup();
    clog_global_max_level = 6;
    cl_clogh h{};
    cl_clogh_init(&h, &sh, nullptr, nullptr); // the global init prepares sh
    EXPECT_EQ(sh.state, CL_SLOG_OWN_LIST);
    cl_clog(&h, CL_LOG_ACTION, 2, CL_MOD_UTL, "through global\n");
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "no handle, no record\n");
    ASSERT_EQ(sh.list->count, 1);
    EXPECT_STREQ(record(sh.list, 0)->text, "through global\n");
    cl_clogh_destroy(&h); // the global destroy frees the list
    EXPECT_EQ(sh.state, CL_SLOG_NONE);
    cl_clog_output none{};
    cl_clog_set_global_output(&none);
    clog_global_max_level = 0;
}

TEST(ClMsglistLogDeathTest, DoubleInitAndDestroyOfNothingAbort)
{
    EXPECT_DEATH(
        {
            no_core_dumps();
            cl_slog_handle sh{};
            cl_slog_handle_init(&sh);
            cl_slog_handle_init(&sh);
        },
        "");
    EXPECT_DEATH(
        {
            no_core_dumps();
            cl_slog_handle sh{};
            cl_slog_handle_destroy(&sh);
        },
        "");
}
