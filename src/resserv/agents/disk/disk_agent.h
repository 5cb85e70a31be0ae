// hxdiskmon, the disk monitoring agent: package scripts and monitoring
// services run it with one disk device path and read the answer from its
// exit status (0: a 512-byte sector at a random aligned offset was read
// with direct I/O). It uses no other part of the system: its toolbox is
// rm_support.h.
//
// Exit statuses (the process's status is the value modulo 256):
//   0  the sector was read; also -h and -v
//   1  the device does not exist          2  no read permission
//   3  the device cannot be opened        5  buffer, seek or read failed
//   4  the size cannot be found (not under /dev/, not in /proc/partitions,
//      and the environment errors: no distribution file, no
//      /proc/partitions, uname or an allocation failing; no sector was
//      read)
//   255 usage errors, a configuration file that cannot be read or is
//      malformed, a log level outside 0-7, and other access errors
//
// A configuration file (-c) turns the agent into a test double: it may
// block signals and sleep (SIGNAL_IGNORE_DURATION), sleep (DELAY) and
// return a chosen status without touching the disk (RETURN_CODE).
//
// The size comes from /proc/partitions (1024-byte blocks) under the
// device's name; another name (a link such as a by-id path, a node of
// its own) is resolved by udev's "info -q name" when udevadm is installed,
// else by the kernel's name of the device number (/sys/dev/block), else
// by realpath; a volume
// under /dev/vx/ asks the volume tool hxvolextent. Helpers run by
// fork/exec with an argument vector, never through a shell. One thread,
// one check per process; a check blocks as long as the disk takes, and
// the caller bounds it.
#pragma once

#include <iosfwd>
#include <string>

#include "resserv/agents/disk/rm_support.h"

namespace ResourceMonitor {

#define DISK_AGENT_VERSION "1.0"
#define DISK_AGENT_USAGE                                                     \
    "Usage: hxdiskmon [-h, --help] [-v, --version]\n"                       \
    "                   <disk_path>"

// The value "has no value" of the sizes below.
constexpr long DISK_SIZE_NOT_FOUND = -1;

class DiskAgentConfig : public Config {
  public:
    // Reads the words (Config::Init), then RETURN_CODE, DELAY and
    // SIGNAL_IGNORE_DURATION by decimal conversion when present.
    void init(std::istream &in);
    bool hasReturnCode() const { return hasReturnCode_; }
    long getReturnCode() const { return returnCode_; }
    long getDelay() const { return delay_; }
    long getSignalIgnoreDuration() const { return sigIgnoreDuration_; }

  private:
    bool hasReturnCode_ = false;
    long returnCode_ = 0;
    long delay_ = 0;
    long sigIgnoreDuration_ = 0;
};

class DiskAgent;

class DiskAgentWorker {
  public:
    DiskAgentWorker(const char *item, const DiskAgent &agent) : item_(item), agent_(agent) {}
    DiskAgentWorker(const DiskAgentWorker &) = delete;
    DiskAgentWorker &operator=(const DiskAgentWorker &) = delete;
    virtual ~DiskAgentWorker() = default;
    // The exit status of the check.
    virtual long read() = 0;

  protected:
    EditString item_;
    const DiskAgent &agent_;
};

class FileReader : public DiskAgentWorker {
  public:
    using DiskAgentWorker::DiskAgentWorker;
    long read() override;
    // The device's size in 1024-byte blocks. Raises RMException with
    // status 4 for a path outside /dev/, a device /proc/partitions does not
    // list, and the environment errors.
    virtual long getResourceSize(const char *device);

    // Readers of outside text, for the size query and its fuzz target.
    // The block count of the row of /proc/partitions named name, or
    // DISK_SIZE_NOT_FOUND.
    static long partitionBlocks(std::istream &partitions, const char *name);
    // The kernel name in udev's "info -q name -r" output: the first line
    // (cut to 99 characters) that begins with "/dev/", without that
    // prefix; empty when there is none.
    static std::string udevKernelName(std::istream &output);
    // The volume tool's answer (its first line, cut to 255 characters):
    // "-n" gives -n, a line with "KB" the number before it, anything else
    // 0.
    static long volumeToolSize(std::istream &output);
    // The offset to read for a device of `bytes` bytes from a random
    // number: 0 up to 512 bytes, else a multiple of 512 below bytes - 512.
    static long alignedOffset(unsigned long long random, long long bytes);
};

class DebugReader : public DiskAgentWorker {
  public:
    using DiskAgentWorker::DiskAgentWorker;
    long read() override;
};

class DiskAgent {
  public:
    DiskAgent() = default;
    DiskAgent(const DiskAgent &) = delete;
    DiskAgent &operator=(const DiskAgent &) = delete;
    virtual ~DiskAgent() = default;

    virtual void parseArgs(int argc, char **argv);
    virtual void setupLogFile();
    virtual void readConfig();
    // A new worker the caller deletes.
    virtual DiskAgentWorker *getWorker();
    // The whole check; its exit status. Errors of the RMException family
    // (and the configuration and log errors) reach the caller.
    virtual long run(int argc, char **argv, char **envp);
    virtual const DiskAgentConfig &getConfig() const { return config_; }

    const EditString &diskPath() const { return diskPath_; }
    long logLevel() const { return logLevel_; }

  private:
    EditString logFile_;
    EditString configFile_;
    EditString diskPath_;
    DiskAgentConfig config_;
    long logLevel_ = 0;
};

// The program: runs the agent, reports a raised error at level 0 and
// returns the exit status (modulo 256).
int disk_agent_main(int argc, char **argv, char **envp);

} // namespace ResourceMonitor
