// cfgd_test_server: the configuration-daemon stand-in that harness nodes
// run (see utils/com/support/cfgd_server.h).
//
// Options: --port N, --node NAME, --cluster NAME, --cluster-id N,
// --config-version N, --node-id N, --status N, --release TEXT,
// --member NAME:ID:STATUS (repeat, in configuration order), --delay-ms N,
// --delay-op OP (repeat; the delay for these ops only),
// --silent, --silent-udp, --ignore-op OP, --partial-op OP, --split-op OP
// (the TCP reply in two writes 200 ms apart), --op-error OP:ERRNO,
// --ack-op OP (GENERIC_ACK 0), --reply-op OP (a bare reply of op + 1),
// --dump-op OP (the request printed in hex),
// --query-error ERRNO, --version-ack V, --token-status N,
// --token-generic ERRNO, --token-version-ack,
// --silent-when PATH, --gone-when PATH, --spoof IPV4:PORT, --file-root DIR,
// --file-fault cut|data-len|path-nul, --recv-pace-ms N, --lock-file PATH,
// --release-reply OS:FLOAT
// (op 38 answered; ":0" for an empty text and release 0), --service
// NAME:VALUE (repeat; op 50 answered as a Windows node).
#include <stdio.h>

#include <string>

#include "utils/com/support/cfgd_server.h"

int main(int argc, char **argv)
{
    hmtest::CfgdOptions o;
    std::string error;
    if (!hmtest::parse_cfgd_options(argc, argv, &o, &error)) {
        fprintf(stderr, "cfgd_test_server: %s\n", error.c_str());
        return 2;
    }
    return hmtest::run_cfgd_server(o);
}
