// hxlockvol: checks and resets lock LUN devices; see cmd/hxlockvol.h.
#include "cmd/hxlockvol.h"

int main(int argc, char **argv)
{
    return hxlockvol_main(argc, argv);
}
