#include "cmdutils/hxp_notify.h"

#include <dirent.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdutils/write_fifo.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

namespace {

void put_word(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

} // namespace

namespace {

// Writes the record into every fifo of the proxies directory whose name
// does not begin with "." and, when `must_contain` is given, contains it.
void write_matching_fifos(const void *record, size_t size, const char *must_contain)
{
    char dir[PLATFORM_VAR_BUF_SIZE];
    DIR *d = nullptr;
    if (expand_platform_vars("$HMRUN/proxies", dir, sizeof dir) == 0)
        d = opendir(dir);
    if (d == nullptr) {
        cl_clog(NULL, CL_LOG_EVENT, 1, CL_MOD_HXP, "no proxies\n");
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (must_contain != nullptr && strstr(e->d_name, must_contain) == nullptr)
            continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        // A cut path would name another entry: skip it instead.
        if (path.size() >= PLATFORM_VAR_BUF_SIZE) {
            cl_clog(NULL, CL_LOG_EVENT, 1, CL_MOD_HXP, "proxy path %s... is too long, skipped\n",
                    path.substr(0, 64).c_str());
            continue;
        }
        write_fifo(path.c_str(), record, size);
    }
    closedir(d);
}

// A record with the text as its NUL-padded tag: the tag is the text's
// length plus 4, rounded down to a multiple of 4, and the whole record
// stays within one atomic fifo write (a longer text is cut).
std::vector<unsigned char> tagged_record(uint32_t type, const char *text)
{
    size_t len = text != nullptr ? strlen(text) : 0;
    const size_t max_text = HXP_NOTIFY_MAX_LEN - HXP_NOTIFY_HEADER_LEN - 4;
    if (len > max_text) {
        cl_clog(NULL, CL_LOG_EVENT, 1, CL_MOD_HXP,
                "proxy notification text of %zu bytes cut to %zu\n", len, max_text);
        len = max_text;
    }
    size_t tag_len = text != nullptr ? ((len + 4) & ~(size_t)3) : 0;
    std::vector<unsigned char> rec(HXP_NOTIFY_HEADER_LEN + tag_len, 0);
    put_word(&rec[0], type);
    put_word(&rec[4], text != nullptr ? HXP_NOTIFY_HEADER_LEN : 0);
    put_word(&rec[8], (uint32_t)tag_len);
    if (text != nullptr)
        memcpy(&rec[HXP_NOTIFY_HEADER_LEN], text, len);
    return rec;
}

} // namespace

void find_and_write_fifos(const void *record, size_t size)
{
    write_matching_fifos(record, size, nullptr);
}

void find_and_write_analyticsd_fifo(const void *record, size_t size)
{
    write_matching_fifos(record, size, "hxmetricsd");
}

void hxp_notify_config_change(const char *text)
{
    std::vector<unsigned char> rec = tagged_record(HXP_NOTIFY_CONFIG_CHANGE, text);
    find_and_write_fifos(rec.data(), rec.size());
}

void hxp_notify_log_req_analyticsd(const char *text)
{
    std::vector<unsigned char> rec = tagged_record(HXP_NOTIFY_LOG_REQ, text);
    find_and_write_analyticsd_fifo(rec.data(), rec.size());
}

void hxp_notify_stop_analyticsd(void)
{
    unsigned char rec[HXP_NOTIFY_HEADER_LEN] = {};
    put_word(&rec[0], HXP_NOTIFY_STOP_ANALYTICSD);
    find_and_write_analyticsd_fifo(rec, sizeof rec);
}

void hxp_notify_node_starting(void)
{
    unsigned char rec[HXP_NOTIFY_HEADER_LEN] = {};
    put_word(&rec[0], HXP_NOTIFY_NODE_STARTING);
    put_word(&rec[12], (uint32_t)getpid());
    find_and_write_fifos(rec, sizeof rec);
}
