// A toy utility daemon for the supervisor tests. Usage: toy_utd NAME MODE.
// It talks packets (utd_stand_in.h) on descriptor 3 and takes its start
// token from CL_UTD_INIT_MSG_TOKEN. Modes:
//   normal  init with the token; answer requests with "<type>_REP" (status
//           0, "seen" = how many packets it had received), echo messages as
//           "ECHO" with the same "seen"; a "DIE" message ends it with
//           status 7; the shutdown request ends it with status 0;
//   wrong   init with another token, then wait;
//   silent  never init, just wait.
// Waits are bounded: it ends after two minutes or when the socket closes.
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
    std::string mode = argv[2];
    const int fd = 3;
    const int wait_ms = 120000;
    const char *token = getenv(CL_UTD_INIT_MSG_TOKEN);
    if (mode != "silent") {
        cl_utd_msg *init = cl_utd_request_msg_create(CL_UTD_DAEMON_INIT_REQ);
        uint32_t t = token ? static_cast<uint32_t>(strtoul(token, nullptr, 10)) : 0;
        cl_utd_msg_set_ubit32_value(init, CL_UTD_INIT_MSG_TOKEN, mode == "wrong" ? t + 1 : t);
        send_packet(fd, UTD_PKT_REQ, 1, init, name);
        cl_utd_msg_free(&init);
    }
    uint32_t seen = 0;
    for (;;) {
        uint32_t kind, seq;
        std::vector<uint8_t> form;
        if (!recv_packet(fd, wait_ms, &kind, &seq, &form))
            return 3;
        cl_utd_msg *m = utd_create_utd_msg_from_lcomm_msg(form.data(), static_cast<uint32_t>(form.size()));
        if (m == nullptr)
            return 4;
        std::string type = cl_utd_msg_get_msg_type(m);
        cl_utd_msg_free(&m);
        if (kind == UTD_PKT_REPLY || mode != "normal")
            continue; // the init reply; others only wait
        seen++;
        if (type == CL_UTD_DAEMON_SHUTDOWN_REQ)
            return 0;
        if (type == "DIE")
            return 7;
        cl_utd_msg *out = kind == UTD_PKT_REQ ? cl_utd_reply_msg_create((type + "_REP").c_str(), 0)
                                              : cl_utd_request_msg_create("ECHO");
        cl_utd_msg_set_ubit32_value(out, "seen", seen);
        cl_utd_msg_set_str_value(out, "of", type.c_str());
        send_packet(fd, kind == UTD_PKT_REQ ? UTD_PKT_REPLY : UTD_PKT_MSG, seq, out, name);
        cl_utd_msg_free(&out);
    }
}
