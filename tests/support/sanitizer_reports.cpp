#include "support/sanitizer_reports.h"

#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace hmtest {

void fail_on_sanitizer_reports(const std::string &who)
{
    const char *dir = getenv("HM_SAN_REPORT_DIR");
    if (dir == nullptr || dir[0] == 0)
        return;
    static std::mutex lock;
    static std::set<std::string> shown;
    std::lock_guard<std::mutex> g(lock);
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    std::vector<std::string> fresh;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("report.", 0) == 0 && shown.insert(name).second)
            fresh.push_back(name);
    }
    closedir(d);
    std::sort(fresh.begin(), fresh.end());
    for (const std::string &name : fresh) {
        std::ifstream in(std::string(dir) + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        ADD_FAILURE() << who << ": a process it started wrote a sanitizer report (" << name
                      << "):\n"
                      << text.str();
    }
}

} // namespace hmtest
