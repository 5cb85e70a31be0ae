// Argument vectors through the option parsers of hxverify, hxdeploy,
// hxpurge and hxexport. Input: the first byte picks the command, the rest
// is the words, separated by NUL bytes (at most 400 words, room for more
// than the most -P files). Standard error goes to /dev/null. An accepted
// line keeps within the limits the parsers enforce: no more -P files than
// allowed, a rehearsal id that names no other directory, a comment level
// of hxexport between 0 and 2.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/cmd_config_apply.h"
#include "cmd/cmd_config_check.h"
#include "cmd/cmd_config_common.h"
#include "cmd/cmd_init.h"
#include "cmd/hxexport.h"
#include "cmd/hxpurge.h"
#include "config/model/cf_store.h"

namespace {

const char *const kCommands[] = {"hxverify", "hxdeploy", "hxpurge", "hxexport"};
constexpr size_t kWordsMax = 400;
const int null_fd = open("/dev/null", O_WRONLY);
const int err_fd = dup(2);

void check_cfg(const cfg_opts &o)
{
    if (o.pkg_files.size() > CMD_PKG_FILES_MAX)
        __builtin_trap();
    if (o.has_rehearsal && cmd_valid_rehearsal_id(o.rehearsal.c_str()) != 1)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned which = data[0] % 4;
    std::vector<std::string> words = {std::string("/usr/sbin/") + kCommands[which]};
    std::string cur;
    for (size_t i = 1; i < size && words.size() < kWordsMax; i++) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += char(data[i]);
        }
    }
    if (!cur.empty() && words.size() < kWordsMax)
        words.push_back(cur);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = int(words.size());
    Cmd_Name = kCommands[which];

    // Each parser runs with standard error to /dev/null; the checks after it
    // with standard error back.
    auto quiet = [](const auto &parse) {
        fflush(stderr);
        dup2(null_fd, 2);
        const int rc = parse();
        fflush(stderr);
        dup2(err_fd, 2);
        return rc;
    };
    switch (which) {
    case 0: {
        cfg_opts o;
        if (quiet([&] { return hxverify_parse(argc, argv.data(), &o); }) == 0)
            check_cfg(o);
        break;
    }
    case 1: {
        cfg_opts o;
        if (quiet([&] { return hxdeploy_parse(argc, argv.data(), &o); }) == 0) {
            check_cfg(o);
            if (o.net_test && !o.has_net)
                __builtin_trap();
        }
        break;
    }
    case 2: {
        purge_opts o;
        quiet([&] { return hxpurge_parse(argc, argv.data(), &o); });
        break;
    }
    default: {
        export_opts o;
        if (quiet([&] { return hxexport_parse(argc, argv.data(), &o); }) == 0 && (o.level < 0 || o.level > 2))
            __builtin_trap();
        break;
    }
    }
    free(rehearsal_id);
    rehearsal_id = nullptr;
    return 0;
}
