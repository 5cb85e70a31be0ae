// hxdrillprep: see drill/drill.h.
#include "drill/drill.h"

int main(int argc, char **argv) { return drill_tool_main("hxdrillprep", hxdrillprep_run, argc, argv); }
