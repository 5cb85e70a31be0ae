#include "gmsg/support/gmsg_nodes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "gmsg/support/gmsg_fixture.h"
#include "support/proc_stat.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hmtest {

namespace {

std::string bin_dir()
{
    const char *b = getenv("HM_TEST_BIN_DIR");
    return b ? b : ".";
}

} // namespace

GmsgNodes::GmsgNodes(TestCluster &c, int bridges, int configured)
    : c_(c), bridges_(bridges), configured_(configured < 0 ? c.size() : configured), pids_(size_t(c.size()), -1)
{
}

GmsgNodes::~GmsgNodes()
{
    for (size_t i = 0; i < pids_.size(); i++)
        if (pids_[i] > 0)
            c_.stop(pids_[i], std::chrono::milliseconds(500));
}

std::string GmsgNodes::ghost_addr(const TestCluster &c, int bridge)
{
    std::string a = c.addr4(0, bridge);
    return a.substr(0, a.rfind('.')) + ".250";
}

std::string GmsgNodes::write_config(int i, const std::string &file, int extra_ghost_member) const
{
    std::vector<GmsgMember> members;
    for (int n = 0; n < configured_; n++) {
        GmsgMember m{c_.hostname(n), id(n), {}};
        for (int b = 0; b < bridges_; b++)
            m.addrs.push_back({c_.addr4(n, b) + "/24", "5300", b + 1});
        members.push_back(m);
    }
    if (extra_ghost_member)
        members.push_back({"ghost", uint32_t(extra_ghost_member), {{ghost_addr(c_) + "/24", "5300", 1}}});
    yo *cfg = gmsg_config_yo(members);
    std::string path = c_.hmrun(i) + "/" + file;
    yo_write_to_file(path.c_str(), cfg);
    yo_delete(&cfg);
    return path;
}

bool GmsgNodes::start(int i, const std::string &config_file)
{
    std::string cfg = config_file.empty() ? write_config(i, "gmsg.yo") : config_file;
    std::string fifo = c_.hmrun(i) + "/gmsg.cmd";
    unlink(fifo.c_str());
    Ready up = c_.spawn_ready(
        i, {bin_dir() + "/tests/" + program_, std::to_string(id(i)), cfg, fifo, c_.logdir(i) + "/gmsg.log"}, "gmsg",
        "READY-TO-TEST", std::chrono::seconds(20));
    pids_[size_t(i)] = up.pid;
    if (!up.ok)
        fprintf(stderr, "gmsg node %d: %s\n", i, up.why.c_str());
    return up.ok;
}

bool GmsgNodes::start_with_modules(int i)
{
    std::string nodes;
    for (int n = 0; n < configured_; n++)
        nodes += (n ? "," : "") + std::to_string(id(n)) + ":" + c_.hostname(n);
    int before = count_output(i, "MODULES");
    return start(i) && cmd(i, "modules " + nodes) && wait_output(i, "MODULES", std::chrono::seconds(20), before + 1);
}

void GmsgNodes::kill(int i, int sig)
{
    if (pids_[size_t(i)] > 0)
        ::kill(pids_[size_t(i)], sig);
}

bool GmsgNodes::quit(int i)
{
    pid_t pid = pids_[size_t(i)];
    if (pid <= 0 || !cmd(i, "quit") || !wait_output(i, "EXIT"))
        return false;
    // Ended: gone, or a zombie waiting for the harness to reap it.
    return wait_until(std::chrono::seconds(10), [pid] { return process_ended(pid); });
}

bool GmsgNodes::cmd(int i, const std::string &line) const
{
    std::string fifo = c_.hmrun(i) + "/gmsg.cmd";
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::string l = line + "\n";
    bool ok = write(fd, l.data(), l.size()) == ssize_t(l.size());
    close(fd);
    return ok;
}

std::string GmsgNodes::output(int i) const
{
    return slurp(c_.logdir(i) + "/gmsg.out");
}

std::string GmsgNodes::log(int i) const
{
    return slurp(c_.logdir(i) + "/gmsg.log");
}

int GmsgNodes::count_output(int i, const std::string &needle) const
{
    return int(count_of(output(i), needle));
}

int GmsgNodes::count_log(int i, const std::string &needle) const
{
    return int(count_of(log(i), needle));
}

bool GmsgNodes::wait_output(int i, const std::string &needle, std::chrono::milliseconds limit, int n) const
{
    return wait_until(limit, [&] { return count_output(i, needle) >= n; }, std::chrono::milliseconds(20));
}

bool GmsgNodes::wait_log(int i, const std::string &needle, std::chrono::milliseconds limit, int n) const
{
    return wait_until(limit, [&] { return count_log(i, needle) >= n; }, std::chrono::milliseconds(20));
}

bool GmsgNodes::form(uint32_t incarnation, const std::vector<int> &nodes, std::chrono::milliseconds limit)
{
    std::string line = "members " + std::to_string(incarnation);
    for (int n : nodes)
        line += " " + std::to_string(id(n));
    std::string ready = "STATE READY " + std::to_string(incarnation);
    for (int n : nodes)
        ready += " " + std::to_string(id(n));
    for (int n : nodes)
        if (!cmd(n, line))
            return false;
    for (int n : nodes)
        if (!wait_output(n, ready, limit))
            return false;
    return true;
}

} // namespace hmtest
