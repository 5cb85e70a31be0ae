// Fuzzes the reader of ident service replies: any text gives a match, no
// match or an error text, never a read past it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/cl_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The daemon reads at most 1023 bytes into a zero-filled buffer.
    std::string reply(reinterpret_cast<const char *>(data), size > 1023 ? 1023 : size);
    std::string error;
    cl_auth_ident_reply_matches(reply.c_str(), "root", &error);
    cl_auth_ident_reply_matches(reply.c_str(), "", &error);
    return 0;
}
