// hxdrillpurge: see drill/drill.h.
#include "drill/drill.h"

int main(int argc, char **argv) { return drill_tool_main("hxdrillpurge", hxdrillpurge_run, argc, argv); }
