// FileReader: the check of one disk (a sector read with direct I/O) and
// the query of its size (see disk_agent.h).
//
// The random offset spans the whole device: the size is counted in
// 1024-byte blocks and turned into bytes before it bounds the offset.
// The helpers (udevadm, the volume tool) are started with posix_spawn and
// an argument vector from fixed directories; their output is read through
// a pipe, their standard error discarded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "resserv/agents/disk/disk_agent.h"

extern char **environ;

namespace ResourceMonitor {

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t VOLUME_LINE_MAX = 255;
constexpr size_t UDEV_LINE_MAX = 99;
constexpr const char *PARTITIONS = "/proc/partitions";
// Where udev's tool may live; never the caller's PATH.
const char *const TOOL_DIRS[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct Sector {
    void *p = nullptr;
    ~Sector() { free(p); }
};

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Runs argv[0] (an absolute path) with stdin and stderr on /dev/null and
// returns its standard output in *out. false when it could not be started.
bool run_helper(const std::vector<std::string> &args, std::string *out)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        errno = rc;
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

std::string find_tool(const char *name)
{
    for (const char *dir : TOOL_DIRS) {
        std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return std::string();
}

std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The block count of name in /proc/partitions, or DISK_SIZE_NOT_FOUND.
// A missing /proc/partitions is an error of the environment: no sector
// could be read, so the status is 4, never 0.
long blocks_of(const std::string &name)
{
    std::ifstream in(PARTITIONS);
    if (!in.is_open())
        throw RMException(4, "Unable to open %s for reading\n", PARTITIONS);
    return FileReader::partitionBlocks(in, name.c_str());
}

// The kernel name of a device node that is a link: udev's answer when its
// tool is installed, else the link resolved.
std::string kernel_name(const char *device)
{
    struct utsname u;
    if (uname(&u) != 0)
        throw RMException(4, "Unable to get Linux distro information using uname\n");
    bool el5 = strstr(u.release, ".el5") != nullptr;
    std::string tool = find_tool(el5 ? "udevinfo" : "udevadm");
    if (!tool.empty()) {
        std::vector<std::string> args{tool};
        if (!el5)
            args.push_back("info");
        for (const char *a : {"-q", "name", "-n", device, "-r"})
            args.push_back(a);
        std::string out;
        if (run_helper(args, &out)) {
            std::istringstream lines(out);
            std::string name = FileReader::udevKernelName(lines);
            if (!name.empty())
                return name;
        }
    }
    // Without udev: the kernel's name of the block device's number, as
    // udev would answer, else the link resolved.
    struct stat st;
    if (stat(device, &st) == 0 && S_ISBLK(st.st_mode)) {
        char sys[64], target[PATH_MAX];
        snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
        ssize_t n = readlink(sys, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            const char *base = strrchr(target, '/');
            return base != nullptr ? base + 1 : target;
        }
    }
    char resolved[PATH_MAX];
    if (realpath(device, resolved) != nullptr && starts_with(resolved, "/dev/"))
        return resolved + 5;
    return std::string();
}

long volume_size(const char *device)
{
    const char *tool;
    if (access("/etc/redhat-release", F_OK) == 0)
        tool = "/usr/local/hxcluster/bin/hxvolextent";
    else if (access("/etc/SuSE-release", F_OK) == 0)
        tool = "/opt/hxcluster/bin/hxvolextent";
    else
        throw RMException(4, "Unable to get Linux distro information\n");
    std::vector<std::string> args{tool, "-d", device};
    std::string out;
    if (!run_helper(args, &out)) {
        // Not an error: the sector at offset 0 is read instead.
        std::string cmd = joined(args);
        fprintf(stderr, "%s : Unable to execute command.\n", cmd.c_str());
        fprintf(stderr, "popen %s failed\n", cmd.c_str());
        return 1;
    }
    std::istringstream lines(out);
    return FileReader::volumeToolSize(lines);
}

unsigned long long random_number()
{
    // Two draws: devices beyond 2 GiB need more than 31 bits.
    return (static_cast<unsigned long long>(random()) << 31) ^ static_cast<unsigned long long>(random());
}

} // namespace

long FileReader::partitionBlocks(std::istream &in, const char *name)
{
    // Rows of "major minor #blocks name" after a header line of the same
    // words: read as words, each row's first word before its other three.
    std::string word, minor, blocks, row_name;
    if (!(in >> word))
        return DISK_SIZE_NOT_FOUND;
    while (in >> minor >> blocks >> row_name) {
        Log::Print(5, "Examining disk named %s", row_name.c_str());
        if (row_name == name) {
            errno = 0;
            char *end = nullptr;
            long n = strtol(blocks.c_str(), &end, 10);
            if (errno != 0 || end == blocks.c_str() || *end != '\0')
                return 0;
            return n;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        if (!(in >> word))
            break;
    }
    return DISK_SIZE_NOT_FOUND;
}

std::string FileReader::udevKernelName(std::istream &in)
{
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > UDEV_LINE_MAX)
            line.resize(UDEV_LINE_MAX);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (starts_with(line.c_str(), "/dev/") && line.size() > 5)
            return line.substr(5);
    }
    return std::string();
}

long FileReader::volumeToolSize(std::istream &in)
{
    std::string line;
    if (!std::getline(in, line))
        return 0;
    if (line.size() > VOLUME_LINE_MAX)
        line.resize(VOLUME_LINE_MAX);
    if (!line.empty() && line[0] == '-')
        return strtol(line.c_str(), nullptr, 10);
    if (line.find("KB") != std::string::npos) {
        if (line.size() >= 2)
            line.resize(line.size() - 2);
        return strtol(line.c_str(), nullptr, 10);
    }
    return 0;
}

long FileReader::alignedOffset(unsigned long long random, long long bytes)
{
    if (bytes <= static_cast<long long>(SECTOR))
        return 0;
    unsigned long long span = static_cast<unsigned long long>(bytes) - SECTOR;
    unsigned long long off = random % span;
    return static_cast<long>(off - off % SECTOR);
}

long FileReader::getResourceSize(const char *device)
{
    Trace t("DiskAgent::FileReader::getResourceSize");
    if (!starts_with(device, "/dev/"))
        throw RMException(4, "Invalid device name.  All disk devices must begin with \"/dev/\"\n");
    if (starts_with(device, "/dev/vx/"))
        return volume_size(device);
    std::string name = device + 5;
    Log::Print(5, "diskName is %s", name.c_str());
    long blocks = blocks_of(name);
    if (blocks == DISK_SIZE_NOT_FOUND) {
        std::string kernel = kernel_name(device);
        if (!kernel.empty())
            blocks = blocks_of(kernel);
    }
    if (blocks == DISK_SIZE_NOT_FOUND)
        throw RMException(4,
                          "Unable to find entry for %s in /proc/partitions.  Is it really an "
                          "active disk?",
                          device);
    Log::Print(5, "%s has %ld blocks", device, blocks);
    return blocks;
}

long FileReader::read()
{
    Trace t("FileReader::read");
    const char *path = item_.c_str();
    if (access(path, R_OK) != 0) {
        int e = errno;
        if (e == ENOENT) {
            Log::Print(0, "Device %s does not exist\n", path);
            return 1;
        }
        if (e == EACCES) {
            Log::Print(0, "Improper Access permissions for device %s\n", path);
            return 2;
        }
        Log::Print(0, "Unknown error (%d - %s) for device %s\n", e, strerror(e), path);
        return 65535;
    }
    Fd fd;
    fd.fd = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd.fd < 0) {
        int e = errno;
        Log::Print(0, "Unable to open device %s (%d - %s)\n", path, e, strerror(e));
        return 3;
    }
    long size = getResourceSize(path);
    if (size <= 0 && size != -2) {
        int e = errno;
        Log::Print(0, "Unable to query device size for %s (%d - %s)\n", path, e, strerror(e));
        return 4;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    srandom(static_cast<unsigned>(now.tv_sec ^ now.tv_nsec ^ getpid()));
    Sector buf;
    int rc = posix_memalign(&buf.p, SECTOR, SECTOR);
    if (rc != 0) {
        buf.p = nullptr;
        Log::Print(0, "Unable to memalign %d (%d - %s)\n", static_cast<int>(SECTOR), rc, strerror(rc));
        return 5;
    }
    long long bytes = size > 0 ? static_cast<long long>(size) * 1024 : 0;
    long offset = alignedOffset(random_number(), bytes);
    Log::Print(3, "Aligned offset to %ld.\n", offset);
    Log::Print(3, "Attempting to lseek to %ld on %s.\n", offset, path);
    if (lseek(fd.fd, offset, SEEK_SET) != offset) {
        int e = errno;
        Log::Print(0, "Unable to lseek to %ld on device %s (%d - %s)\n", offset, path, e, strerror(e));
        return 5;
    }
    Log::Print(3, "Attempting to read %d from %ld\n", static_cast<int>(SECTOR), offset);
    ssize_t n;
    do {
        n = ::read(fd.fd, buf.p, SECTOR);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(SECTOR)) {
        int e = n < 0 ? errno : EIO;
        Log::Print(0, "Unable to read %d bytes from device %s (%d - %s)\n", static_cast<int>(SECTOR),
                   path, e, strerror(e));
        return 5;
    }
    return 0;
}

} // namespace ResourceMonitor
