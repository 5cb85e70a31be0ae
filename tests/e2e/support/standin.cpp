#include "e2e/support/standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/text.h"

namespace hmtest {

namespace {

const char kScript[] =
    "#!/bin/sh\n"
    "me=\"$0\"\n"
    "{ echo call; for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; } >> \"$me.calls\"\n"
    "if [ ! -t 0 ]; then cat > \"$me.stdin\"; fi\n"
    "if [ -f \"$me.out\" ]; then cat \"$me.out\"; fi\n"
    "code=0\n"
    "if [ -f \"$me.exit\" ]; then code=$(cat \"$me.exit\"); fi\n"
    "exit \"$code\"\n";

void write(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
    if (!f.flush())
        throw std::runtime_error("cannot write " + path);
}

} // namespace

void install_standin(const std::string &path)
{
    write(path, kScript);
    if (chmod(path.c_str(), 0755) != 0 || chown(path.c_str(), 0, 0) != 0)
        throw std::runtime_error("cannot make " + path + " executable");
    standin_forget(path);
}

void standin_prints(const std::string &path, const std::string &text)
{
    write(path + ".out", text);
}

void standin_exits(const std::string &path, int status)
{
    write(path + ".exit", std::to_string(status) + "\n");
}

std::string standin_calls(const std::string &path)
{
    return slurp(path + ".calls");
}

std::string standin_stdin(const std::string &path)
{
    return slurp(path + ".stdin");
}

void standin_forget(const std::string &path)
{
    for (const char *s : {".calls", ".stdin", ".out", ".exit"})
        unlink((path + s).c_str());
}

} // namespace hmtest
