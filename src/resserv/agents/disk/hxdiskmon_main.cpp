// hxdiskmon: checks that one disk answers a read (see disk_agent.h).
#include "resserv/agents/disk/disk_agent.h"

int main(int argc, char **argv, char **envp)
{
    return ResourceMonitor::disk_agent_main(argc, argv, envp);
}
