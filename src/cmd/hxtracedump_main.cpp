// hxtracedump [-d daemon_name] -o dumpfile
// Dumps the flight recorder of this node's hxcored; see
// cmd/hxtracedump.h.
#include "cmd/hxtracedump.h"

int main(int argc, char **argv)
{
    return frdump_main(argc, argv);
}
