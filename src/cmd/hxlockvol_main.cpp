// hxlockvol: checks and resets lock LUN devices; see disklock/hxlockvol.h.
#include "disklock/hxlockvol.h"

int main(int argc, char **argv)
{
    return hxlockvol_main(argc, argv);
}
