// hxcored, the cluster daemon of a node.
#include "daemon/hxcored.h"

// The daemon's own exit: every exit of the process, library code included,
// logs its status and ends at once, without exit handlers or stdio flushes.
extern "C" void exit(int status) noexcept
{
    cld_exit(status);
}

int main(int argc, char **argv)
{
    return cld_main(argc, argv);
}
