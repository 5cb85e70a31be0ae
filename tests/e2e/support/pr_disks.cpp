#include "e2e/support/pr_disks.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "config/support/adf_tree.h"
#include "e2e/support/cmd_nodes.h"
#include "support/text.h"

namespace hmtest {

namespace {

// Links path to target, in place of whatever was there.
void link_to(const std::string &target, const std::string &path)
{
    unlink(path.c_str());
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot link " + path);
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path);
}

} // namespace

PrDisks::PrDisks(const std::string &dir) : dir_(dir + "/disks") { make_dir(dir_); }

std::string PrDisks::script(const TestCluster &c, int n, const std::string &name)
{
    return c.hmconf(n) + "/scripts/hm/" + name;
}

void PrDisks::install(TestCluster &c, int n, const std::string &sbin) const
{
    make_dir(c.hmconf(n) + "/scripts");
    make_dir(c.hmconf(n) + "/scripts/hm");
    for (const char *s : {"pr_cntl.sh", "pr_util.sh"})
        link_to(source_path(std::string("data/scripts/hm/") + s), script(c, n, s));
    link_to(bin("tests/reservation/sg_persist"), sbin + "/sg_persist");
    link_to(dir_, sbin + "/sg_persist.d");
}

std::string PrDisks::disk_dir(const std::string &path) const
{
    std::string d = dir_ + "/disk";
    for (char ch : path)
        d += ch == '/' ? '_' : ch;
    return d;
}

void PrDisks::add(const std::string &path, bool unsupported) const
{
    make_dir(disk_dir(path));
    if (unsupported)
        std::ofstream(disk_dir(path) + "/unsupported").close();
}

void PrDisks::registered(const std::string &path, const std::string &host, const std::string &key) const
{
    std::ofstream(disk_dir(path) + "/keys", std::ios::app) << host << " " << key << "\n";
}

void PrDisks::reserved(const std::string &path, const std::string &key, int type) const
{
    std::ofstream(disk_dir(path) + "/reservation", std::ios::trunc) << key << " " << type << "\n";
}

std::string PrDisks::keys(const std::string &path) const { return slurp(disk_dir(path) + "/keys"); }
std::string PrDisks::reservation(const std::string &path) const { return slurp(disk_dir(path) + "/reservation"); }
std::string PrDisks::calls() const { return slurp(dir_ + "/calls"); }

void PrDisks::set_sleep(int seconds) const
{
    if (seconds > 0)
        std::ofstream(dir_ + "/sleep") << seconds << "\n";
    else
        unlink((dir_ + "/sleep").c_str());
}

} // namespace hmtest
