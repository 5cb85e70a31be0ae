// Message-list log output: each message becomes a record on a cl_list that
// the caller reads afterwards (see cl_msglist_log.h).
#include "utils/core/cl_msglist_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

int severity_of(int category)
{
    switch (category) {
    case CL_LOG_ACTION:
    case CL_LOG_FREQUENT_ACTION:
    case CL_LOG_TRACE:
    case CL_LOG_USER_MSG:
        return CL_SLOG_SEV_INFO;
    case CL_LOG_INTERNAL_ERROR:
    case CL_LOG_FATAL_ERROR:
        return CL_SLOG_SEV_INTERNAL;
    case CL_LOG_EXTERNAL_ERROR:
        return CL_SLOG_SEV_EXTERNAL;
    default:
        return CL_SLOG_SEV_OTHER;
    }
}

void slog_write(void *data, int category, int level, int module, const char *format, va_list ap)
{
    cl_slog_handle *sh = static_cast<cl_slog_handle *>(data);
    if (sh == nullptr || sh->list == nullptr || level > sh->max_level)
        return;
    // Out of memory drops the message rather than stopping the caller.
    cl_slog_record *rec = static_cast<cl_slog_record *>(calloc(1, sizeof(cl_slog_record)));
    if (rec == nullptr)
        return;
    HM_TRACK_ADD(rec, sizeof(cl_slog_record));
    rec->time = time(nullptr);
    rec->category = category;
    rec->severity = severity_of(category);
    rec->level = level;
    rec->module = module;
    vsnprintf(rec->text, sizeof rec->text, format, ap);
    cl_list_enqueue(sh->list, rec);
}

void slog_init(void *data)
{
    cl_slog_handle *sh = static_cast<cl_slog_handle *>(data);
    if (sh == nullptr || sh->state == CL_SLOG_CALLER_LIST)
        return;
    if (sh->state == CL_SLOG_OWN_LIST)
        abort();
    cl_list *list = static_cast<cl_list *>(malloc(sizeof(cl_list)));
    if (list == nullptr)
        return;
    HM_TRACK_ADD(list, sizeof(cl_list));
    cl_list_init(list);
    sh->list = list;
    sh->state = CL_SLOG_OWN_LIST;
}

void slog_destroy(void *data)
{
    cl_slog_handle *sh = static_cast<cl_slog_handle *>(data);
    if (sh == nullptr)
        return;
    if (sh->state == CL_SLOG_NONE)
        abort();
    if (sh->list != nullptr)
        cl_list_delete_deep(sh->list);
    if (sh->state == CL_SLOG_OWN_LIST) {
        hm_free(sh->list);
        sh->list = nullptr;
        sh->state = CL_SLOG_NONE;
    }
}

} // namespace

cl_clog_output cl_slog_outh = {slog_init, slog_destroy, slog_write};

void cl_slog_handle_init(cl_slog_handle *sh)
{
    slog_init(sh);
}

void cl_slog_handle_destroy(cl_slog_handle *sh)
{
    slog_destroy(sh);
}

void cl_slog_clog_handle_setup(cl_clogh *h, cl_slog_handle *sh)
{
    cl_clogh_init(h, nullptr, sh, &cl_slog_outh);
}

void cl_slog_global_setup(void)
{
    cl_clog_set_global_output(&cl_slog_outh);
}

void cl_slog(cl_slog_handle *sh, int category, int level, int module, const char *format, ...)
{
    int saved_errno = errno;
    va_list ap;
    va_start(ap, format);
    slog_write(sh, category, level, module, format, ap);
    va_end(ap);
    errno = saved_errno;
}
