// A test's scratch run directory: a fresh directory below /tmp that a test
// points the node's paths at (usually HMRUN, sometimes HMCONF or HMLBIN),
// with the platform file that names it.
//
// The directory is made by the constructor (mkdtemp of
// /tmp/<prefix>XXXXXX, or /dev/shm/<prefix>XXXXXX for `memory`) and
// removed with everything in it by the destructor; a directory that cannot be made or removed is a test
// failure. platform() writes <dir>/hxcluster.conf and makes this process
// read its platform variables from it; the destructor makes it read the
// default file again.
//
// A fixture whose set-up runs again in a death test's child (the
// "threadsafe" style, whose child never tears down), or whose code under
// test may end the process, asks for `swept`: the directory is then also
// registered with sweep_at_exit (exit_sweep.h), which removes it once the
// process has gone, however it went.
//
// `memory` puts it on a memory file system (/dev/shm), as a machine's
// /run is: a test of code that must not wait on a disk while it works in
// its run directory (the safety timer's reset looks up the files beside
// its record) asks for it. /tmp is on this machine's disk, which other
// builds and tests keep busy: a lookup there has waited 0.7 s for a
// directory block being written.
#pragma once

#include <string>

namespace hmtest {

class ScratchRun {
public:
    enum Sweep { not_swept, swept };
    enum Place { on_disk, memory };

    explicit ScratchRun(const std::string &prefix, Sweep sweep = not_swept, Place place = on_disk);
    ~ScratchRun();
    ScratchRun(const ScratchRun &) = delete;
    ScratchRun &operator=(const ScratchRun &) = delete;

    // False when mkdtemp failed (already a test failure); dir() is then "".
    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    // dir() + "/" + name.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes text, whole, into <dir>/hxcluster.conf (again on a later call)
    // and points this process's platform variables at it; the loaded ones
    // are forgotten. False, and a test failure, when the file cannot be
    // written.
    bool platform(const std::string &text);
    // Only writes the file, for another program that is told its path;
    // this process's platform variables stay as they are.
    bool write_platform_file(const std::string &text) const;
    // <dir>/hxcluster.conf.
    std::string conf() const { return path("hxcluster.conf"); }

private:
    std::string dir_;
    bool swept_ = false;
    bool platform_set_ = false;
};

} // namespace hmtest
