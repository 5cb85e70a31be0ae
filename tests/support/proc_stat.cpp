// Fields of /proc/<pid>/stat (see proc_stat.h).
#include "support/proc_stat.h"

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

std::string process_start_time(pid_t pid)
{
    return stat_field(slurp("/proc/" + std::to_string(pid) + "/stat"), 22);
}

} // namespace hmtest
