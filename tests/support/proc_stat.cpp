// Fields of /proc/<pid>/stat (see proc_stat.h).
#include "support/proc_stat.h"

#include <dirent.h>
#include <stdlib.h>

#include "support/text.h"
#include "utils/linux/hm_sys.h"

namespace hmtest {

std::string stat_field(const std::string &line, int n)
{
    size_t at = 0, len = 0;
    if (!hm_proc_stat_field(line.data(), line.size(), n, &at, &len))
        return "";
    return line.substr(at, len);
}

std::string stat_name(const std::string &line)
{
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "";
    return line.substr(open + 1, close - open - 1);
}

std::string process_stat_line(pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/stat"); }

std::string process_start_time(pid_t pid) { return stat_field(process_stat_line(pid), 22); }

std::string process_state(pid_t pid) { return stat_field(process_stat_line(pid), 3); }

bool state_ended(const std::string &state) { return state.empty() || state == "Z" || state == "X"; }

bool process_ended(pid_t pid) { return state_ended(process_state(pid)); }

ProcessRef process_ref(pid_t pid) { return {pid, pid > 0 ? process_start_time(pid) : std::string()}; }

bool process_running(const ProcessRef &p)
{
    if (p.pid <= 0 || p.start.empty())
        return false;
    const std::string line = process_stat_line(p.pid);
    return stat_field(line, 22) == p.start && !state_ended(stat_field(line, 3));
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    const std::string parent = std::to_string(pid);
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long id = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id <= 0)
            continue;
        if (stat_field(process_stat_line(pid_t(id)), 4) == parent)
            out.push_back(pid_t(id));
    }
    closedir(d);
    return out;
}

} // namespace hmtest
