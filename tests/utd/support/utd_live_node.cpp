#include "utd/support/utd_live_node.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "support/text.h"

namespace utdtest {

LiveNode::LiveNode()
{
    cluster_.set_platform_var(0, "HXFILED_LOG_FILE", hxfiled_log());
    cluster_.set_platform_var(0, "HXFILED_LOG_LEVEL", "3");
    const char *bin = getenv("HM_TEST_BIN_DIR");
    if (bin == nullptr || symlink((std::string(bin) + "/hxfiled").c_str(), (lbin() + "/hxfiled").c_str()) != 0)
        throw std::runtime_error("live node: no hxfiled to link");
    UtdStandIn::start_local_server(cluster_.node_dir(0) + "/etc-upper/hxcluster.conf");
}

LiveNode::~LiveNode() { UtdStandIn::stop_local_server(); }

UtdStandIn::Launcher LiveNode::launcher()
{
    return [this](const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
        return cluster_.spawn(0, argv, "hxfiled", env);
    };
}

std::string LiveNode::scratch()
{
    std::string dir = cluster_.node_dir(0) + "/files." + std::to_string(++serial_);
    if (mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("live node: " + dir);
    return dir;
}

std::string LiveNode::hxfiled_log() const { return cluster_.logdir(0) + "/hxfiled.log"; }

} // namespace utdtest
