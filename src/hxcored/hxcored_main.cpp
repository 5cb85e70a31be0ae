// hxcored, the cluster daemon of a node.
#include <stdlib.h>

#include "cdb/cld_repl_core.h"
#include "daemon/hxcored.h"

// The daemon's own exit: every exit of the process, library code included,
// logs its status and ends at once, without exit handlers or stdio flushes.
extern "C" void exit(int status) noexcept
{
    cld_exit(status);
}

int main(int argc, char **argv)
{
    // The start-up loads the database through database replication.
    cld_hooks.cdb_load = cdb_init;
    cld_hooks.cdb_reload = cdb_reload;
    return cld_main(argc, argv);
}
