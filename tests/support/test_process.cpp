#include "support/test_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/sanitizer_reports.h"
#include "support/wait.h"

namespace hmtest {

TestProcess::TestProcess(const std::string &name, const std::vector<std::string> &args)
    : name_(name)
{
    const char *bin_dir = getenv("HM_TEST_BIN_DIR");
    std::string bin = name[0] == '/' ? name : std::string(bin_dir ? bin_dir : ".") + "/tests/" + name;
    char tmpl[] = "/tmp/hm_test_process_XXXXXX";
    int fd = mkstemp(tmpl);
    out_path_ = tmpl;
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        execv(bin.c_str(), cargv.data());
        _exit(127);
    }
    close(fd);
}

TestProcess::~TestProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // A sanitized program may need a few seconds on a loaded machine
        // to write its leak report.
        if (!child_ended_within(pid_, std::chrono::seconds(5)))
            kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
    fail_on_sanitizer_reports("test program " + name_);
}

int TestProcess::wait_status(std::chrono::milliseconds limit)
{
    if (pid_ <= 0 || !child_ended_within(pid_, limit))
        return -1;
    int status = 0;
    pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    return r > 0 ? status : -1;
}

std::string TestProcess::output() const
{
    std::ifstream in(out_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace hmtest
