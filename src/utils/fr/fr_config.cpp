// The recorder's configuration file, its selection of messages and the
// wrapper around the daemon's main function.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/fr/fr.h"
#include "utils/core/platform_vars.h"

std::vector<fr_component_conf> fr_conf;

#define FR_LOG(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

namespace {

constexpr int LINE_MAX_CHARS = 2047;
constexpr int WORD_MAX = 15;
constexpr int PATH_BUF = 4096;

struct mnemonic {
    const char *text;
    int category;
};
const mnemonic mnemonics[FR_CATEGORY_COUNT] = {
    {"ERR", 0x10000}, {"XER", 0x20000}, {"DTH", 0x30000}, {"INT", 0x40000},
    {"EXT", 0x50000}, {"PER", 0x60000}, {"TRC", 0x70000},
};
const char *const fr_log_categories[FR_CATEGORY_COUNT] = {
    "Internal error", "External error", "Fatal internal error", "Action", "Event", "Frequent Action", "^T*R*A*C*E^",
};
// Highest level kept by default per category index; -1 = none.
const int default_levels[FR_CATEGORY_COUNT] = {6, 4, 6, 3, 4, 1, -1};

[[noreturn]] void init_failure(const char *text)
{
    FR_LOG(CL_LOG_INTERNAL_ERROR, 0, "%s", text);
    cl_abort(CL_MOD_UTL, text, __FILE__, __LINE__);
}

// The first word at *p (cut to 15 characters); *p moves past it.
std::string next_word(const char *&p)
{
    while (*p != '\0' && isspace((unsigned char)*p))
        p++;
    const char *s = p;
    while (*p != '\0' && !isspace((unsigned char)*p))
        p++;
    return std::string(s, (size_t)std::min<ptrdiff_t>(p - s, WORD_MAX));
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

// One line of the file: 0, or -1 after its error was logged.
int parse_line(fr_component_conf &rec, int &current, const char *line, int lineno)
{
    const char *p = line;
    std::string keyword = upper(next_word(p));
    std::string value = next_word(p);
    if (keyword.empty() || keyword[0] == '#')
        return 0;
    const char *kw = keyword.c_str();
    if (keyword == "ENABLE") {
        if (rec.enable_given) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Too many %s entries, line %d. Remove extra %s entries.\n", kw, lineno,
                   kw);
            return -1;
        }
        std::string v = upper(value);
        if (v != "YES" && v != "NO") {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid %s flag, line %d.\n", kw, lineno);
            return -1;
        }
        rec.enable_given = 1;
        rec.enable = v == "YES";
        return 0;
    }
    if (keyword == "CATEGORY") {
        std::string v = upper(value);
        int cat = fr_mnem_to_category(v.c_str());
        if (cat == 0) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid %s name, line %d.\n", kw, lineno);
            return -1;
        }
        int index = (cat >> 16) - 1;
        if (rec.category_given[index]) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Too many %s %s entries, line %d. Remove extra %s %s entries.\n", kw,
                   v.c_str(), lineno, kw, v.c_str());
            return -1;
        }
        rec.category_given[index] = 1;
        current = index;
        return 0;
    }
    if (keyword == "LEVEL") {
        if (current < 0) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                   "Unable to find CATEGORY entry for %s entry on, line %d. Specify CATEGORY entry first.\n", kw,
                   lineno);
            return -1;
        }
        if (rec.level_given[current]) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                   "Too many %s entries for CATEGORY entry, line %d. Remove extra %s entries.\n", kw, lineno, kw);
            return -1;
        }
        long level = 0;
        if (!value.empty()) {
            for (char c : value) {
                if (!isdigit((unsigned char)c)) {
                    FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid %s value, line %d.\n", kw, lineno);
                    return -1;
                }
            }
            errno = 0;
            level = strtol(value.c_str(), nullptr, 10);
            if (errno == ERANGE || level > INT_MAX) {
                FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Out-of-range %s value, line %d.\n", kw, lineno);
                return -1;
            }
        }
        if (level >= FR_LEVEL_COUNT) {
            FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid %s value, line %d. Specify a value smaller than %d.\n", kw,
                   lineno, FR_LEVEL_COUNT);
            return -1;
        }
        rec.level_given[current] = 1;
        rec.level[current] = (int)level;
        return 0;
    }
    FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Invalid keyword %s, line %d.\n", kw, lineno);
    return -1;
}

int levels_mask(int highest) { return (1 << (highest + 1)) - 1; }

} // namespace

int fr_mnem_to_category(const char *text)
{
    for (const auto &m : mnemonics)
        if (text != nullptr && strcmp(text, m.text) == 0)
            return m.category;
    return 0;
}

void fr_convert_to_upper(char *text)
{
    for (int i = 0; i < LINE_MAX_CHARS && text[i] != '\0'; i++)
        text[i] = (char)toupper((unsigned char)text[i]);
}

void fr_conf_destroy(std::vector<fr_component_conf> *list)
{
    list->clear();
    list->shrink_to_fit();
}

int fr_load_config(const char *path)
{
    fr_conf_destroy(&fr_conf);
    char expanded[PATH_BUF];
    if (expand_platform_vars(path, expanded, sizeof expanded) != 0) {
        FR_LOG(CL_LOG_INTERNAL_ERROR, 0,
               "Failed to open Flight Recorder configuration file %s: Error while expanding platform environment "
               "valiable.\n",
               path);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(expanded, "r"), fclose);
    if (!f) {
        int err = errno;
        if (err == ENOENT) {
            FR_LOG(CL_LOG_EVENT, 4, "Unable to open Flight Recorder configuration file %s: %s\n", expanded,
                   cl_strerror(err));
            return 0;
        }
        FR_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to open Flight Recorder configuration file %s: %s\n", expanded,
               cl_strerror(err));
        return -1;
    }
    fr_component_conf rec;
    rec.component = "hxcored";
    int current = -1;
    char line[LINE_MAX_CHARS + 1];
    for (int lineno = 1; fgets(line, sizeof line, f.get()) != nullptr; lineno++) {
        if (parse_line(rec, current, line, lineno) != 0)
            return -1;
    }
    fr_conf.push_back(rec);
    return 1;
}

int fr_set_log(fr_selection *sel, int mask, int module)
{
    FR_LOG(CL_LOG_ACTION, 2, "fr_set_log: mask=0x%x, module=%d\n", (unsigned)mask, module);
    if (module < 0 || module >= FR_MODULE_COUNT)
        return 22;
    int levels = mask & 0x7f;
    if (levels == 0)
        levels = 1;
    int first = module == 0 ? 0 : module;
    int last = module == 0 ? FR_MODULE_COUNT - 1 : module;
    for (int m = first; m <= last; m++) {
        for (int c = 0; c < FR_CATEGORY_COUNT; c++) {
            if (((mask >> (16 + c)) & 1) == 0)
                continue;
            sel->mask[m][c] = (uint8_t)levels;
            char number[8];
            const char *name = cl_log_module_names[m];
            if (name[0] == '\0') {
                snprintf(number, sizeof number, "%d", m);
                name = number;
            }
            FR_LOG(CL_LOG_ACTION, 4, "Setting log mask for module %s, category %s to 0x%x\n", name,
                   fr_log_categories[c], (unsigned)levels);
        }
    }
    return 0;
}

void fr_set_config(fr_selection *sel, const char *component)
{
    sel->enabled = 1;
    memset(sel->mask, 0, sizeof sel->mask);
    for (int c = 0; c < FR_CATEGORY_COUNT; c++)
        if (default_levels[c] >= 0)
            fr_set_log(sel, (1 << (16 + c)) | levels_mask(default_levels[c]), 0);
    const fr_component_conf *rec = nullptr;
    for (const auto &r : fr_conf)
        if (r.component == component)
            rec = &r;
    if (rec == nullptr) {
        FR_LOG(CL_LOG_ACTION, 1, "No configuration specified for the component %s.\n", component);
        return;
    }
    if (rec->enable_given)
        sel->enabled = rec->enable;
    for (int c = 0; c < FR_CATEGORY_COUNT; c++)
        if (rec->level_given[c])
            fr_set_log(sel, (1 << (16 + c)) | levels_mask(rec->level[c]), 0);
}

int fr_main(const fr_init_data *init, fr_main_fn main_fn, int argc, char **argv, char **envp)
{
    if (init == nullptr)
        init_failure("Initdata is NULL.\n");
    if (init->component == nullptr || init->component[0] == '\0')
        init_failure("Comonent must not be NULL string.\n");
    if (init->node_name == nullptr || init->node_name[0] == '\0')
        init_failure("Node name must not be NULL string.\n");
    if (init->type != 1)
        init_failure("Specified type is not supported.\n");
    if (init->dump_type != 1 && init->dump_type != 2)
        init_failure("Specified dump type is not supported.\n");
    if (fr_cntl.initialized)
        init_failure("Flight Recorder is already initialized.\n");

    fr_cntl.type = init->type;
    snprintf(fr_dump_cntl.component, sizeof fr_dump_cntl.component, "%s", init->component);
    snprintf(fr_cntl.node_name, sizeof fr_cntl.node_name, "%s", init->node_name);

    int rc = fr_load_config("$HMCONF/hxfrconfig");
    if (rc == -1)
        FR_LOG(CL_LOG_EVENT, 0,
               "Invalid Flight Recorder configuration file. Flight Recorder configuration is set to default.\n");
    else if (rc == 1)
        FR_LOG(CL_LOG_ACTION, 0, "Flight Recorder configuration is set by configuration file.\n");
    // The selection is read by the hook under log_mutex.
    fr_selection sel;
    fr_set_config(&sel, fr_dump_cntl.component);
    hm_thread_mutex_lock(&log_mutex);
    fr_cntl.config = sel;
    hm_thread_mutex_unlock(&log_mutex);

    // The region lives as long as the main function runs.
    std::unique_ptr<fr_region> region(new fr_region);
    fr_init(region.get());
    int result = main_fn(argc, argv, envp);
    fr_terminate();
    // The region goes away: nothing may reach it any more, and a later
    // recorder may start in this process.
    hm_thread_mutex_lock(&log_mutex);
    fr_cntl.initialized = 0;
    fr_cntl.region = nullptr;
    hm_thread_mutex_unlock(&log_mutex);
    fr_conf_destroy(&fr_conf);
    return result;
}
