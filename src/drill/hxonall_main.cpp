// hxonall: see drill/drill.h.
#include "drill/drill.h"

int main(int argc, char **argv) { return drill_tool_main("hxonall", hxonall_run, argc, argv); }
