// The agent's process-wide log (see rm_support.h): standard output until
// SetLog names a stream; a line is written only when its level is at most
// the log level.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "resserv/agents/disk/rm_support.h"

namespace ResourceMonitor {

std::ostream *Log::os = nullptr;
bool Log::ownsLog = false;
long Log::logLevel = 0;
bool Log::doTimeStamp = true;

void Log::SetLog(std::ostream *stream, long level, bool owns)
{
    if (level < MIN_LOG_LEVEL || level > MAX_LOG_LEVEL) {
        if (owns)
            delete stream;
        throw LogException(EditString(0, "Log Level %ld not in the range [%ld, %ld]", level,
                                      MIN_LOG_LEVEL, MAX_LOG_LEVEL));
    }
    if (ownsLog && os != stream)
        delete os;
    os = stream;
    logLevel = level;
    ownsLog = owns;
    if (level > 1)
        Print(0, "Log setup with level %ld", level);
}

void Log::Reset()
{
    if (ownsLog)
        delete os;
    os = nullptr;
    ownsLog = false;
    logLevel = 0;
}

void Log::Print(long level, const String &message)
{
    const char *text = message.c_str();
    if (logLevel < level)
        return;
    std::ostream &out = os != nullptr ? *os : std::cout;
    if (doTimeStamp) {
        time_t now = time(nullptr);
        struct tm tm;
        char stamp[64] = "";
        if (localtime_r(&now, &tm) != nullptr)
            strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm);
        out << stamp << ' ';
    }
    // Many messages carry their own line end; one line each all the same.
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        len--;
    out.write(text, static_cast<std::streamsize>(len));
    out << std::endl;
}

void Log::Print(long level, const char *format, ...)
{
    if (logLevel < level)
        return;
    char buf[FORMAT_BUFFER + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap); // a longer text is cut
    va_end(ap);
    Print(level, String(buf));
}

void Log::TraceEntry(const char *name)
{
    if (logLevel > 6)
        Print(7, "> %s", name);
}

void Log::TraceExit(const char *name)
{
    if (logLevel > 6)
        Print(7, "< %s", name);
}

} // namespace ResourceMonitor
