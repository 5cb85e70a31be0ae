// hxlockvol [-D log_level] [-O log_file] [-f] check|reset device ...
// Checks or resets lock LUN devices on this node, with no daemon: it drives
// the lock controller (disklock/disklock.h) as node id 0, so a record held
// by any node checks as granted and names that node. Prints each device's
// accessibility, then "granted to node N" or the result text. Exit status:
// 1 error or usage, 2 denied, else 0.
#pragma once

int hxlockvol_main(int argc, char **argv);
