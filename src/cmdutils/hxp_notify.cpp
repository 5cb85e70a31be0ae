#include "cmdutils/hxp_notify.h"

#include <dirent.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdutils/write_fifo.h"
#include "utils/cl_log.h"
#include "utils/platform_vars.h"

namespace {

void put_word(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

} // namespace

void find_and_write_fifos(const void *record, size_t size)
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
        char path[PLATFORM_VAR_BUF_SIZE];
        std::string p = std::string(dir) + "/" + e->d_name;
        if (p.size() > PLATFORM_VAR_BUF_SIZE - 1)
            p.resize(PLATFORM_VAR_BUF_SIZE - 1);
        snprintf(path, sizeof path, "%s", p.c_str());
        write_fifo(path, record, size);
    }
    closedir(d);
}

void hxp_notify_config_change(const char *text)
{
    size_t tag_len = text != nullptr ? ((strlen(text) + 4) & ~(size_t)3) : 0;
    std::vector<unsigned char> rec(HXP_NOTIFY_HEADER_LEN + tag_len, 0);
    put_word(&rec[0], HXP_NOTIFY_CONFIG_CHANGE);
    put_word(&rec[4], text != nullptr ? HXP_NOTIFY_HEADER_LEN : 0);
    put_word(&rec[8], (uint32_t)tag_len);
    if (text != nullptr)
        memcpy(&rec[HXP_NOTIFY_HEADER_LEN], text, strlen(text));
    find_and_write_fifos(rec.data(), rec.size());
}

void hxp_notify_node_starting(void)
{
    unsigned char rec[HXP_NOTIFY_HEADER_LEN] = {};
    put_word(&rec[0], HXP_NOTIFY_NODE_STARTING);
    put_word(&rec[12], (uint32_t)getpid());
    find_and_write_fifos(rec, sizeof rec);
}
