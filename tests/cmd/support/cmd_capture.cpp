#include "cmd/support/cmd_capture.h"

#include <stdio.h>
#include <unistd.h>

#include <utility>

#include "cmd/cmd_utils.h"
#include "utils/core/hm_argv.h"

namespace hmtest {

Captured capture(const std::function<int()> &fn)
{
    fflush(stdout);
    fflush(stderr);
    FILE *e = tmpfile(), *o = tmpfile();
    int saved_err = dup(2), saved_out = dup(1);
    dup2(fileno(e), 2);
    dup2(fileno(o), 1);
    Captured c;
    c.rc = fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_err, 2);
    dup2(saved_out, 1);
    close(saved_err);
    close(saved_out);
    for (auto [f, s] : {std::pair{e, &c.err}, std::pair{o, &c.out}}) {
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s->append(buf, n);
        fclose(f);
    }
    return c;
}

std::vector<char *> argv_of(std::vector<std::string> &words)
{
    return hm_argv(words);
}

} // namespace hmtest
