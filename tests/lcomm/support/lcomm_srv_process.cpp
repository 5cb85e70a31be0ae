#include "lcomm/support/lcomm_srv_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "lcomm/cl_local.h"
#include "support/text.h"
#include "support/wait.h"

namespace hmtest {

LcommSrvProcess::LcommSrvProcess(const std::vector<std::string> &args, const std::string &conf,
                                 const std::string &dir)
{
    using namespace std::chrono_literals;
    if (conf.empty()) {
        own_dir_ = std::make_unique<ScratchRun>("lcomm_srv_proc_");
        if (!own_dir_->ok())
            return;
        dir_ = own_dir_->dir();
        conf_ = own_dir_->conf();
        if (!own_dir_->write_platform_file("HMRUN=" + dir_ + "\n"))
            return;
    } else {
        conf_ = conf;
        dir_ = dir;
    }
    const char *bindir = getenv("HM_TEST_BIN_DIR");
    std::string prog = std::string(bindir != nullptr ? bindir : ".") + "/tests/lcomm_srv";
    std::string out = dir_ + "/lcomm_srv.out", logfile = dir_ + "/lcomm_srv.log";
    std::vector<std::string> argv = {prog, "--conf", conf_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0)
            _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> av;
        for (std::string &a : argv)
            av.push_back(a.data());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    ready_ = wait_ready_line(pid_, [&] { return slurp(out); }, "ready", 10s);
}

LcommSrvProcess::~LcommSrvProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!gone)
                usleep(10000);
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
}

std::string lcomm_ask(int fd, uint16_t service)
{
    lcomm_msg *reply = nullptr;
    timeval t = {5, 0};
    errno = 0;
    if (cl_local_cl_send(fd, service, "x", 1, LCOMM_OP_REQUEST, &reply, &t, nullptr) != 0)
        return "error " + std::to_string(errno);
    std::string r(static_cast<char *>(reply->data), reply->data_length);
    cl_local_cl_free(&reply);
    return r;
}

int lcomm_accept_within(int lfd, int secs)
{
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(lfd, &rd);
    timeval t = {secs, 0};
    int fd = -1;
    if (select(lfd + 1, &rd, nullptr, nullptr, &t) != 1 || cl_local_cl_accept(lfd, &fd, nullptr) != 0)
        return -1;
    return fd;
}

std::string LcommSrvProcess::log() const { return slurp(dir_ + "/lcomm_srv.log"); }

} // namespace hmtest
