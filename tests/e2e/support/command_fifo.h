// A test program's command fifo: the test writes command lines to it, the
// program's select loop reads them and hands each whole line on. The fifo
// is opened for reading and writing, so it never reports end-of-file
// between writers and stays open for the next one.
#pragma once

#include <functional>
#include <string>

namespace hmtest {

class CommandFifo {
public:
    // Makes the fifo at path (removing what was there), opens it and adds
    // it to the select loop as the descriptor user "tool"; each whole line
    // read goes to on_line, its new line taken off. False, after perror's
    // line on standard error, when the fifo cannot be made.
    bool open(const std::string &path, std::function<void(const std::string &)> on_line);
    // Takes it off the select loop, closes and removes it.
    void close();

private:
    static void readable(int fd, void *self);

    std::string path_;
    int fd_ = -1;
    std::string pending_;
    std::function<void(const std::string &)> on_line_;
};

} // namespace hmtest
