// The agent's frame: options, log, test configuration, the choice of
// worker, the test double (DebugReader) and the main function (see
// disk_agent.h).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <new>

#include "resserv/agents/disk/disk_agent.h"

namespace ResourceMonitor {

namespace {

long decimal(const EditString &text)
{
    return strtol(text.c_str(), nullptr, 10);
}

// Sleeps whole seconds, also through interruptions.
void sleep_seconds(long seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

void DiskAgentConfig::init(std::istream &in)
{
    Init(in);
    if (HasKey("RETURN_CODE")) {
        hasReturnCode_ = true;
        returnCode_ = decimal(GetValue("RETURN_CODE"));
    }
    if (HasKey("DELAY"))
        delay_ = decimal(GetValue("DELAY"));
    if (HasKey("SIGNAL_IGNORE_DURATION"))
        sigIgnoreDuration_ = decimal(GetValue("SIGNAL_IGNORE_DURATION"));
}

void DiskAgent::parseArgs(int argc, char **argv)
{
    Trace t("DiskAgent::parseArgs");
    bool haveLogFile = false, haveConfigFile = false, haveLogLevel = false;
    for (int i = 1; i < argc; i++) {
        String arg(argv[i]);
        if (arg == "--version" || arg == "-v")
            throw VersionException(DISK_AGENT_VERSION);
        if (arg == "--help" || arg == "-h")
            throw UsageException(DISK_AGENT_USAGE);
        bool isLogFile = arg == "--log-file" || arg == "-f";
        bool isConfigFile = arg == "--config-file" || arg == "-c";
        bool isLogLevel = arg == "--log-level" || arg == "-l";
        if (isLogFile || isConfigFile || isLogLevel) {
            if (i + 1 >= argc)
                throw UsageException(EditString(0, "Option %s needs a value", argv[i]).c_str(),
                                     DISK_AGENT_USAGE);
            const char *value = argv[++i];
            if (isLogFile) {
                if (haveLogFile)
                    throw UsageException("Log file has been specified more than once",
                                         DISK_AGENT_USAGE);
                haveLogFile = true;
                logFile_.set(value);
            } else if (isConfigFile) {
                if (haveConfigFile)
                    throw UsageException("Config file has been specified more than once",
                                         DISK_AGENT_USAGE);
                haveConfigFile = true;
                configFile_.set(value);
            } else {
                if (haveLogLevel)
                    throw UsageException("Log level file has been specified more than once",
                                         DISK_AGENT_USAGE);
                haveLogLevel = true;
                logLevel_ = strtol(value, nullptr, 10);
            }
            continue;
        }
        if (i != argc - 1)
            throw UsageException(EditString(0, "Unsupported option: %s", argv[i]).c_str(),
                                 DISK_AGENT_USAGE);
        diskPath_.set(arg);
    }
    if (diskPath_.length() == 0)
        throw UsageException("You must specify a disk path for checking", DISK_AGENT_USAGE);
}

void DiskAgent::setupLogFile()
{
    if (logFile_.length() == 0) {
        Log::SetLog(nullptr, logLevel_, false);
        return;
    }
    auto *out = new std::ofstream(logFile_.c_str(), std::ios::app);
    if (!out->is_open()) {
        int e = errno;
        delete out;
        throw RMException(-1, "Unable to open %s for appending (%d - %s)\n", logFile_.c_str(), e,
                          strerror(e));
    }
    Log::SetLog(out, logLevel_, true);
}

void DiskAgent::readConfig()
{
    Trace t("DiskAgent::readConfig");
    if (configFile_.length() == 0)
        return;
    std::ifstream in(configFile_.c_str());
    if (access(configFile_.c_str(), R_OK) != 0 || !in.is_open())
        throw RMException(-1, "Unable to open %s for reading\n", configFile_.c_str());
    config_.init(in);
    Log::Print(3, "returnCode=%ld", config_.getReturnCode());
    Log::Print(3, "delay=%ld", config_.getDelay());
    Log::Print(3, "sigIgnoreDuration=%ld", config_.getSignalIgnoreDuration());
}

DiskAgentWorker *DiskAgent::getWorker()
{
    Trace t("DiskAgent::getWorker");
    if (configFile_.length() == 0) {
        Log::Print(3, "Returning a FileReader for item %s.", diskPath_.c_str());
        return new FileReader(diskPath_.c_str(), *this);
    }
    Log::Print(3, "Returning a DebugReader based off of configFile '%s'.", configFile_.c_str());
    return new DebugReader(diskPath_.c_str(), *this);
}

long DiskAgent::run(int argc, char **argv, char ** /*envp*/)
{
    Trace t("DiskAgent::run");
    parseArgs(argc, argv);
    setupLogFile();
    readConfig();
    std::unique_ptr<DiskAgentWorker> worker(getWorker());
    long result = worker->read();
    worker.reset();
    Log::Print(3, "--- DiskAgent will exit with %ld --- \n", result);
    return result;
}

long DebugReader::read()
{
    Trace t("DebugReader::read");
    const DiskAgentConfig &config = agent_.getConfig();
    long ignore = config.getSignalIgnoreDuration();
    if (ignore > 0) {
        sigset_t all, old;
        sigfillset(&all);
        Log::Print(3, "Going to block signals and sleep for %ld seconds", ignore);
        if (sigprocmask(SIG_BLOCK, &all, &old) != 0) {
            int e = errno;
            Log::Print(0, "sigprocmask failed (%d - %s)", e, strerror(e));
            return 65535;
        }
        sleep_seconds(ignore);
        Log::Print(3, "Going to unblock signals and sleep for %ld seconds", ignore);
        if (sigprocmask(SIG_SETMASK, &old, nullptr) != 0) {
            int e = errno;
            Log::Print(0, "sigprocmask failed (%d - %s)", e, strerror(e));
            return 65535;
        }
    }
    long delay = config.getDelay();
    if (delay > 0) {
        Log::Print(0, "Going to sleep for %ld seconds", delay);
        sleep_seconds(delay);
    }
    if (config.hasReturnCode()) {
        Log::Print(3, "Debug Reader will return an exitcode of %ld", config.getReturnCode());
        return config.getReturnCode();
    }
    Log::Print(3, "Debug reader will create a FileReader for item %s.", item_.c_str());
    FileReader reader(item_.c_str(), agent_);
    return reader.read();
}

int disk_agent_main(int argc, char **argv, char **envp)
{
    long result;
    try {
        DiskAgent agent;
        result = agent.run(argc, argv, envp);
    } catch (const RMException &e) {
        Log::Print(0, e);
        result = e.getReturnCode();
    } catch (const EditString &e) {
        // A malformed configuration or a log level out of range: reported
        // like the agent's own errors, never an uncaught exception.
        Log::Print(0, e);
        result = -1;
    } catch (const std::bad_alloc &) {
        // An environment error like the others: no sector was read, and 0
        // would tell the caller the disk is fine.
        Log::Print(0, String("Unable to allocate memory\n"));
        result = 4;
    } catch (const std::exception &e) {
        Log::Print(0, "Unexpected error: %s", e.what());
        result = -1;
    }
    Log::Reset();
    return static_cast<int>(static_cast<unsigned long>(result) & 0xff);
}

} // namespace ResourceMonitor
