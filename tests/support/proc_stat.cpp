// Fields of /proc/<pid>/stat (see proc_stat.h).
#include "support/proc_stat.h"

#include <sstream>

#include "support/text.h"

namespace hmtest {

std::string stat_field(const std::string &line, int n)
{
    size_t close = line.rfind(')');
    if (n < 3 || close == std::string::npos || close + 1 >= line.size() || line[close + 1] != ' ')
        return "";
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    for (int i = 3; fields >> f; i++) {
        if (i == n)
            return f;
    }
    return "";
}

std::string process_start_time(pid_t pid)
{
    return stat_field(slurp("/proc/" + std::to_string(pid) + "/stat"), 22);
}

} // namespace hmtest
