// Fuzzes the disk agent's readers of outside text: the configuration file
// (Config::Init through DiskAgentConfig::init), /proc/partitions and the
// output of udev and of the volume tool. The first byte chooses the
// reader. Any text gives a map or the configuration error, never a stop;
// every key kept is letters, digits and '_' and its value is not empty.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "resserv/agents/disk/disk_agent.h"

using namespace ResourceMonitor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::istringstream in(text);
    switch (data[0] % 4) {
    case 0: {
        std::ostringstream sink;
        Log::SetLog(&sink, 5, false);
        DiskAgentConfig c;
        try {
            c.init(in);
        } catch (const EditString &e) {
            if (String(e.c_str()).find("Error reading config file, ndx = ") != 0)
                __builtin_trap();
        }
        for (const auto &e : c.entries()) {
            for (size_t i = 0; i < e.first.length(); i++) {
                unsigned char ch = static_cast<unsigned char>(e.first.c_str()[i]);
                if (!isalnum(ch) && ch != '_')
                    __builtin_trap();
            }
            if (e.second.length() == 0)
                __builtin_trap();
        }
        Log::Reset();
        break;
    }
    case 1: {
        // The name to look up is the text's last word.
        size_t sp = text.find_last_of(" \t\n");
        std::string name = sp == std::string::npos ? text : text.substr(sp + 1);
        (void)FileReader::partitionBlocks(in, name.c_str());
        break;
    }
    case 2:
        if (FileReader::udevKernelName(in).size() > 94)
            __builtin_trap(); // lines are cut to 99 characters, "/dev/" removed
        break;
    case 3:
        (void)FileReader::volumeToolSize(in);
        break;
    }
    return 0;
}
