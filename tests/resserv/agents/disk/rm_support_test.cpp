// The disk agent's toolbox: the configuration words and the map they give,
// the inline buffer of EditString, its bounds, find, formatted texts past
// the format buffer, and the log's level check.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "resserv/agents/disk/disk_agent.h"
#include "resserv/agents/disk/rm_support.h"

using namespace ResourceMonitor;

namespace {

// The log into a string for one test.
struct LogInto {
    std::ostringstream out;
    explicit LogInto(long level = 0) { Log::SetLog(&out, level, false); }
    ~LogInto() { Log::Reset(); }
};

std::string dump(const Config &c)
{
    std::string s;
    for (const auto &e : c.entries())
        s += std::string(e.first.c_str()) + "=" + e.second.c_str() + ";";
    return s;
}

TEST(DiskAgentConfigWords, KeysValuesAndLayout)
{
    LogInto log;
    struct Row {
        const char *text;
        const char *map;
    } rows[] = {
        {"DELAY=5", "DELAY=5;"},
        {"A=b=c", "A=b=c;"},
        {"x-y=1", "=1;"},           // the minus sign ends the key and drops it
        {"ab-c_d=1", "=1;"},
        {"a_B9=1", "a_B9=1;"},
        {"=v", "=v;"},
        {"K_1=a K_1=b", "K_1=b;"},  // a later word replaces the value
        {"RETURN_CODE=3 DELAY=0 SIGNAL_IGNORE_DURATION=2",
         "DELAY=0;RETURN_CODE=3;SIGNAL_IGNORE_DURATION=2;"},
        {"RETURN_CODE=3\nDELAY=0\nSIGNAL_IGNORE_DURATION=2\n",
         "DELAY=0;RETURN_CODE=3;SIGNAL_IGNORE_DURATION=2;"},
        {"  \n\t", ""},
    };
    for (const Row &r : rows) {
        DiskAgentConfig c;
        std::istringstream in(r.text);
        ASSERT_NO_THROW(c.init(in)) << r.text;
        EXPECT_EQ(dump(c), r.map) << r.text;
    }
    DiskAgentConfig c;
    std::istringstream in("RETURN_CODE=300 DELAY=2 SIGNAL_IGNORE_DURATION=1");
    c.init(in);
    EXPECT_TRUE(c.hasReturnCode());
    EXPECT_EQ(c.getReturnCode(), 300);
    EXPECT_EQ(c.getDelay(), 2);
    EXPECT_EQ(c.getSignalIgnoreDuration(), 1);
    EXPECT_NE(log.out.str().find("Config entries are:"), std::string::npos);
    EXPECT_NE(log.out.str().find("DELAY=2"), std::string::npos);
}

TEST(DiskAgentConfigWords, AWordWithoutValueStopsTheReading)
{
    LogInto log;
    struct Row {
        const char *text;
        const char *error;
        const char *before;
    } rows[] = {
        {"A=1 DELAY B=2", "Error reading config file, ndx = 5", "A=1;"},
        {"A=1\nDELAY=\nB=2", "Error reading config file, ndx = 6", "A=1;"},
        {"x-y", "Error reading config file, ndx = 3", ""},
    };
    for (const Row &r : rows) {
        DiskAgentConfig c;
        std::istringstream in(r.text);
        try {
            c.init(in);
            ADD_FAILURE() << r.text << " was accepted";
        } catch (const RMException &) {
            ADD_FAILURE() << r.text << ": the error is not one of the agent's";
        } catch (const EditString &e) {
            EXPECT_STREQ(e.c_str(), r.error) << r.text;
        }
        EXPECT_EQ(dump(c), r.before) << r.text;
        EXPECT_FALSE(c.HasKey("B")) << r.text;
    }
}

TEST(EditStrings, InlineBufferGrowthAndTermination)
{
    EditString s(std::string(31, 'a').c_str());
    EXPECT_TRUE(s.isInline());
    EXPECT_EQ(s.capacity(), EditString::INLINE_SIZE);
    s.append("b");
    EXPECT_FALSE(s.isInline());
    EXPECT_EQ(s.length(), 32u);
    EXPECT_EQ(strlen(s.c_str()), 32u);
    EXPECT_EQ(s.c_str()[31], 'b');

    // Copies are independent, set from itself is no change.
    EditString copy(s);
    copy.erase(0, 30);
    EXPECT_STREQ(copy.c_str(), "ab");
    EXPECT_EQ(s.length(), 32u);
    s.set(s);
    EXPECT_EQ(s.length(), 32u);
    copy.erase(1);
    EXPECT_STREQ(copy.c_str(), "a");

    // Words from a stream grow past the inline buffer too.
    std::istringstream in("  short " + std::string(100, 'w') + "\n");
    EditString w;
    in >> w;
    EXPECT_STREQ(w.c_str(), "short");
    in >> w;
    EXPECT_EQ(w.length(), 100u);
    EXPECT_EQ(strlen(w.c_str()), 100u);
    in >> w;
    EXPECT_EQ(w.length(), 0u);
}

TEST(EditStrings, FindAndComparisons)
{
    String s("abcabc");
    struct Row {
        const char *pattern;
        size_t start;
        long at;
    } rows[] = {
        {"", 0, 0}, {"", 4, 4}, {"", 6, 6}, {"", 7, -1}, {"bc", 0, 1},
        {"bc", 2, 4}, {"bc", 5, -1}, {"x", 0, -1}, {"abc", 7, -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(s.find(r.pattern, r.start), r.at) << r.pattern << " from " << r.start;
    EXPECT_TRUE(String("ab") < String("abc"));
    EXPECT_FALSE(String("abc") < String("ab"));
    EXPECT_TRUE(String("ab") == "ab");
    EXPECT_TRUE(String("ab") != "abc");
    EXPECT_TRUE(String() == "");
}

TEST(EditStrings, LongFormattedTextsAreCut)
{
    std::string arg(5000, 'z');
    EditString s(0, "Unsupported option: %s", arg.c_str());
    EXPECT_EQ(s.length(), EditString::FORMAT_MAX);
    EXPECT_EQ(strlen(s.c_str()), EditString::FORMAT_MAX);
    EditString wide(2000, "%s", arg.c_str());
    EXPECT_EQ(wide.length(), 2000u);
    RMException e(-1, "Usage Error: %s", arg.c_str());
    EXPECT_EQ(e.length(), EditString::FORMAT_MAX);

    LogInto log;
    Log::Print(0, "%s", arg.c_str());
    EXPECT_LT(log.out.str().size(), Log::FORMAT_BUFFER + 40);
}

TEST(EditStringsDeathTest, EraseOutsideTheTextStops)
{
    EditString s("abc");
    EXPECT_DEATH(s.erase(4, 0), "pos <= length_");
    EXPECT_DEATH(s.erase(1, 3), "pos <= length_");
}

TEST(AgentLog, LevelsAndTheRangeCheck)
{
    std::ostringstream out;
    try {
        Log::SetLog(&out, 8, false);
        ADD_FAILURE() << "level 8 accepted";
    } catch (const LogException &e) {
        EXPECT_STREQ(e.c_str(), "Log Level 8 not in the range [0, 7]");
    }
    EXPECT_THROW(Log::SetLog(&out, -1, false), LogException);
    EXPECT_EQ(out.str(), "");

    Log::SetLog(&out, 2, false);
    EXPECT_NE(out.str().find("Log setup with level 2\n"), std::string::npos);
    Log::Print(3, "not shown");
    Log::Print(2, "shown %d", 2);
    Log::TraceEntry("X::y");
    EXPECT_EQ(out.str().find("not shown"), std::string::npos);
    EXPECT_NE(out.str().find("shown 2\n"), std::string::npos);
    EXPECT_EQ(out.str().find("> X::y"), std::string::npos);
    Log::SetLog(&out, 7, false);
    {
        Trace t("X::y");
    }
    EXPECT_NE(out.str().find("> X::y\n"), std::string::npos);
    EXPECT_NE(out.str().find("< X::y\n"), std::string::npos);
    Log::Reset();
}

TEST(DiskSizeText, PartitionsUdevAndVolumeToolOutput)
{
    const char partitions[] =
        "major minor  #blocks  name\n\n"
        "   7        0      65536 loop0\n"
        " 254        0  262144000 vda\n"
        " 254        1     102400 vda1 extra words\n";
    struct Row {
        const char *name;
        long blocks;
    } rows[] = {{"loop0", 65536}, {"vda", 262144000}, {"vda1", 102400}, {"vda2", DISK_SIZE_NOT_FOUND}};
    for (const Row &r : rows) {
        std::istringstream in(partitions);
        EXPECT_EQ(FileReader::partitionBlocks(in, r.name), r.blocks) << r.name;
    }
    std::istringstream empty("");
    EXPECT_EQ(FileReader::partitionBlocks(empty, "loop0"), DISK_SIZE_NOT_FOUND);

    std::istringstream udev("warning: something\n/dev/sdb\n/dev/sdc\n");
    EXPECT_EQ(FileReader::udevKernelName(udev), "sdb");
    std::istringstream none("no device here\n/dev/\n");
    EXPECT_EQ(FileReader::udevKernelName(none), "");

    struct Vol {
        const char *out;
        long size;
    } vols[] = {{"-5\n", -5}, {"2048KB\n", 2048}, {"garbage\n", 0}, {"", 0}};
    for (const Vol &v : vols) {
        std::istringstream in(v.out);
        EXPECT_EQ(FileReader::volumeToolSize(in), v.size) << v.out;
    }
}

TEST(DiskOffsets, WholeDeviceAlignedAndBelowTheLastSector)
{
    const long long bytes = 64LL * 1024 * 1024;
    EXPECT_EQ(FileReader::alignedOffset(123456789, 512), 0);
    EXPECT_EQ(FileReader::alignedOffset(123456789, 0), 0);
    for (unsigned long long r : {0ULL, 511ULL, 513ULL, 1ULL << 40, ~0ULL, 67108863ULL}) {
        long off = FileReader::alignedOffset(r, bytes);
        EXPECT_EQ(off % 512, 0) << r;
        EXPECT_LT(off, bytes - 512) << r;
    }
    // Beyond 2 GiB the offset still reaches the end of the device.
    EXPECT_EQ(FileReader::alignedOffset((1ULL << 38) + 700, 1LL << 40), (1LL << 38) + 512);
}

} // namespace
