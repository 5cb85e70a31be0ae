// Fuzzes the answer to the apply's confirmation question: the judgement of
// one answer against a plain reading of it, and the question itself with
// the bytes as standard input, which must end (with a valid answer or the
// end of the input, a "no") whatever the lines hold.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/verify/cf_apply.h"

namespace {

int reference(const std::string &a, int dflt)
{
    if (a.empty() || a[0] == '\n')
        return dflt;
    std::string s = a;
    if (s.back() == '\n')
        s.pop_back();
    if (s.size() != 1)
        return 2;
    return s[0] == 'y' ? 1 : s[0] == 'n' ? 0 : 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The answer as the reader hands it over: a text without NUL bytes.
    std::string answer(reinterpret_cast<const char *>(data), size);
    answer = answer.substr(0, answer.find('\0'));
    for (int dflt : {0, 1})
        if (cf_check_response(answer.c_str(), dflt) != reference(answer, dflt))
            __builtin_trap();

    // The question over the whole input (a pipe holds 64 KiB; longer
    // inputs are cut).
    if (size > 60000)
        size = 60000;
    int p[2];
    if (pipe(p) != 0)
        return 0;
    if (size > 0 && write(p[1], data, size) != ssize_t(size)) {
        close(p[0]);
        close(p[1]);
        return 0;
    }
    close(p[1]);
    static int devnull = open("/dev/null", O_WRONLY);
    fflush(stdout);
    int saved_in = dup(0), saved_out = dup(1);
    dup2(p[0], 0);
    dup2(devnull, 1);
    close(p[0]);
    clearerr(stdin);
    int r = cf_ask_yes_no("Go ([y]/n)? ", nullptr);
    fflush(stdout);
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    clearerr(stdin);
    if (r != 0 && r != 1)
        __builtin_trap();
    return 0;
}
