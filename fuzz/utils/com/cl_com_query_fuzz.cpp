// Treats arbitrary bytes as a received answer to a node query: the reader
// must refuse or accept it without reading outside it, and every text it
// hands out must be terminated inside its record field.
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "utils/com/cl_com_query.h"

namespace {
volatile size_t sink;

void touch_record(const cqi &r)
{
    sink = sink + strlen(r.cluster_name) + strlen(r.node_name) + strlen(r.os_release) +
            strlen(r.machine) + strlen(r.os_distro) + strlen(r.distro_release) +
            strlen(r.distro_desc) + strlen(r.reporter_name) +
            strlen(r.release_version) + strlen(r.patch);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading past the received bytes is caught.
    std::vector<unsigned char> buf(data, data + size);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000001);
    cl_com_query_answer a;
    const char *reason;
    if (cl_com_query_decode(buf.data(), (uint32_t)buf.size(), reinterpret_cast<sockaddr *>(&from),
                            &a, &reason) != 0)
        return 0;
    if (a.kind == CL_COM_ANSWER_QUERY_ACK) {
        touch_record(a.self);
        for (int i = 0; i < a.member_count; i++)
            touch_record(a.members[i]);
        if (a.member_text)
            sink = sink + strlen(a.member_text);
    }
    cl_com_query_answer_free(&a);
    return 0;
}
