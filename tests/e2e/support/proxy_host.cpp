#include "e2e/support/proxy_host.h"

namespace hmtest {

bool proxy_ready_line(const std::string &line, int state)
{
    const std::string head = "ready state " + std::to_string(state);
    if (line.size() < head.size() + 1 || line.compare(0, head.size(), head) != 0 || line.back() != ';')
        return false;
    // Nothing more, or the services, each after a blank.
    return line.size() == head.size() + 1 || line[head.size()] == ' ';
}

Ready wait_proxy_ready(const TestCluster &c, int node, const std::string &name, pid_t pid, int state,
                       std::chrono::milliseconds limit)
{
    return wait_ready_match(
        pid, [&] { return c.output_of(node, name); }, "ready state " + std::to_string(state) + "...;",
        [state](const std::string &l) { return proxy_ready_line(l, state); }, limit);
}

} // namespace hmtest
