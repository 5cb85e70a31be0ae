// Config and the agent's errors (see rm_support.h).
//
// A configuration is a sequence of words separated by white space; lines
// do not matter. Each word is scanned with three states: the key (letters,
// digits, '_'), a skip after any other character until '=' (the key is
// then empty), and the value (everything after the first '='). A word that
// ends before its value has a character is an error that stops the
// reading.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <istream>
#include <list>
#include <map>

#include "resserv/agents/disk/rm_support.h"

namespace ResourceMonitor {

RMException::RMException(int returnCode, const char *format, ...) : returnCode_(returnCode)
{
    va_list ap;
    va_start(ap, format);
    vformat(0, format, ap);
    va_end(ap);
}

UsageException::UsageException(const char *usage) : RMException(0)
{
    set(usage);
}

UsageException::UsageException(const char *reason, const char *usage) : RMException(-1)
{
    set(EditString(0, "Usage Error: %s\n%s", reason, usage));
}

VersionException::VersionException(const char *version) : RMException(0)
{
    set(EditString(0, "Version is %s\n", version));
}

Config::Config() = default;
Config::~Config() = default;

void Config::Init(std::istream &in)
{
    entries_.clear();
    EditString word;
    for (;;) {
        in >> word;
        if (word.length() == 0)
            break;
        Log::Print(4, "Line is %s", word.c_str());
        // The key runs to the first character that is not a letter, digit
        // or '_'; when that is not the '=', the skip drops what the key
        // held. The value starts after the first '=' from there on.
        size_t len = word.length();
        size_t k = 0;
        while (k < len && (isalnum(static_cast<unsigned char>(word[k])) || word[k] == '_'))
            k++;
        long eq = word.find("=", k);
        if (eq < 0 || static_cast<size_t>(eq) + 1 >= len)
            throw EditString(0, "Error reading config file, ndx = %d", static_cast<int>(len));
        EditString key(word.c_str(), static_cast<size_t>(eq) == k ? k : 0);
        EditString value(word.c_str() + eq + 1, len - static_cast<size_t>(eq) - 1);
        Log::Print(4, "adding key (%s) and value (%s) to the map", key.c_str(), value.c_str());
        entries_[key] = value;
        Log::Print(4, "entries size is %d\n", static_cast<int>(entries_.size()));
    }
    Log::Print(0, String("Config entries are:"));
    for (const auto &e : entries_)
        Log::Print(0, "%s=%s", e.first.c_str(), e.second.c_str());
}

bool Config::HasKey(const String &key) const
{
    return entries_.find(key) != entries_.end();
}

const EditString &Config::GetValue(const String &key) const
{
    auto it = entries_.find(key);
    RM_ASSERT(it != entries_.end() && "HasKey(key)");
    return it->second;
}

std::list<EditString> Config::GetValues(const String &key) const
{
    return {GetValue(key)};
}

} // namespace ResourceMonitor
