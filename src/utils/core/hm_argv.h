// The argument or environment vector that execv, execve and posix_spawn
// take, over words the caller keeps alive while the vector is used: one
// pointer per word, then a null pointer.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

inline std::vector<char *> hm_argv(std::vector<std::string> &words)
{
    std::vector<char *> argv(words.size() + 1, nullptr);
    for (size_t i = 0; i < words.size(); i++)
        argv[i] = words[i].data();
    return argv;
}
