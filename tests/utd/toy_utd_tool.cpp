// A faulty utility daemon for the supervisor tests (the ordinary cases run
// hxfiled). Usage: toy_utd NAME MODE. It talks packets (utd_stand_in.h) on
// descriptor 3 and takes its start token from CL_UTD_INIT_MSG_TOKEN. Modes:
//   good    init with its token, then wait (answering nothing);
//   quit    init with its token, then end at once (before the answer);
//   wrong   init with another token, then wait;
//   silent  never init, just wait;
//   none    init without a token, then wait;
//   junk    init with the token followed by "x", then wait;
//   wrapped init with the token plus 2^32, then wait.
// Waits are bounded: it ends after two minutes or when the socket closes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"
#include "utd/support/utd_stand_in.h"

using utdtest::recv_packet;
using utdtest::send_packet;

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const char *name = argv[1];
    const std::string mode = argv[2];
    const int fd = 3;
    const int wait_ms = 120000;
    const char *token = getenv(CL_UTD_INIT_MSG_TOKEN);
    const uint32_t t = token ? static_cast<uint32_t>(strtoul(token, nullptr, 10)) : 0;
    if (mode != "silent") {
        cl_utd_msg *init = cl_utd_request_msg_create(CL_UTD_DAEMON_INIT_REQ);
        if (mode == "good" || mode == "quit")
            cl_utd_msg_set_ubit32_value(init, CL_UTD_INIT_MSG_TOKEN, t);
        else if (mode == "wrong")
            cl_utd_msg_set_ubit32_value(init, CL_UTD_INIT_MSG_TOKEN, t + 1);
        else if (mode == "junk")
            cl_utd_msg_set_str_value(init, CL_UTD_INIT_MSG_TOKEN, (std::to_string(t) + "x").c_str());
        else if (mode == "wrapped")
            cl_utd_msg_set_str_value(init, CL_UTD_INIT_MSG_TOKEN, std::to_string(t + (1ull << 32)).c_str());
        send_packet(fd, UTD_PKT_REQ, 1, init, name);
        cl_utd_msg_free(&init);
        if (mode == "quit")
            return 0;
    }
    for (;;) {
        uint32_t kind, seq;
        std::vector<uint8_t> form;
        if (!recv_packet(fd, wait_ms, &kind, &seq, &form))
            return 3;
    }
}
