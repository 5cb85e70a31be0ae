// with_dev_log: runs a program with its syslog lines caught, for a daemon
// started on a harness node (TestCluster::spawn, start_cfgd_command):
//   with_dev_log DIR SOCKET PROGRAM [ARG...]
// enters a mount namespace of its own whose /dev (made in DIR/dev) has
// SOCKET, a datagram socket the test bound (SyslogSocket), as its log
// (tests/support/dev_log.h), then executes PROGRAM in place. Exit status
// 125 when the /dev cannot be made, 127 when PROGRAM cannot be run.
#include <stdio.h>
#include <unistd.h>

#include "support/dev_log.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: with_dev_log DIR SOCKET PROGRAM [ARG...]\n");
        return 2;
    }
    if (!hmtest::private_dev_log(argv[1], argv[2])) {
        perror("with_dev_log: private /dev");
        return 125;
    }
    execv(argv[3], argv + 3);
    perror("with_dev_log: exec");
    return 127;
}
