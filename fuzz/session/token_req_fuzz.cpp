// Fuzzes the readers of the token exchange's two requests (program name
// of op 63, token of op 65), which run before a client is authenticated:
// offsets and lengths from the message must never lead outside it or the
// fields they fill.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "session/cl_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading past the end is caught.
    std::vector<uint8_t> msg(data, data + size);
    char program[CL_SESSION_PROGRAM_MAX];
    char token[CL_AUTH_TOKEN_LEN + 1];
    if (cl_auth_read_token_req(msg.data(), (uint32_t)msg.size(), program, sizeof program) == 0 &&
        strlen(program) >= sizeof program)
        __builtin_trap();
    if (cl_auth_read_token_validate(msg.data(), (uint32_t)msg.size(), token) == 0 &&
        strlen(token) > CL_AUTH_TOKEN_LEN)
        __builtin_trap();
    return 0;
}
