// Every program the package installs in /usr/sbin and /usr/lib/hexmoor has
// its manual page in the package, and so does hexmoor(7); man renders every
// page without a warning; every page another page refers to is shipped;
// and the synopsis of each page is the usage text its program prints.
// On a machine installed by apt that adds man-db, `man <program>` shows
// each program's page.
//
// The usage texts come from the package's own programs, run from the
// unpacked package on a harness node whose configuration daemon runs: most
// commands ask it before they read their command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "install/support/deb_package.h"
#include "support/text.h"

using namespace hmtest;

namespace {

// How each program is made to print its usage text: the arguments of a
// wrong call.
const std::map<std::string, std::vector<std::string>> kUsageCall = {
    {"hxcfgd", {"-Z"}},        {"hxclusterdown", {"-Z"}},  {"hxclusterup", {"-Z"}},   {"hxcopy", {"-Z"}},
    {"hxdeploy", {"-Z"}},      {"hxdiscover", {"-Z"}},     {"hxdiskmon", {"-h"}},     {"hxdo", {"-Z"}},
    {"hxdrillprep", {"-Z"}},   {"hxdrillpurge", {"-Z"}},   {"hxexport", {"-Z"}},      {"hxgresd_sweep", {"-Z"}},
    {"hxgresget", {"-Z"}},     {"hxgresset", {"-Z"}},      {"hxlinkd_sweep", {"-Z"}}, {"hxlockvol", {"-Z"}},
    {"hxnetset", {"-Z"}},      {"hxnodedown", {"-Z"}},     {"hxnodeup", {"-Z"}},      {"hxonall", {"-Z"}},
    {"hxpkgset", {"-Z"}},      {"hxpkgstart", {"-Z"}},     {"hxpkgstop", {"-Z"}},     {"hxprocd_sweep", {"-Z"}},
    {"hxpurge", {"-Z"}},       {"hxshow", {"-Z"}},         {"hxsvcstart", {"-Z"}},    {"hxsvcstop", {"-Z"}},
    {"hxtracedump", {"-Z"}},   {"hxverify", {"-Z"}},       {"hxlockvold", {"-Z"}},    {"hxpkgenv", {}},
    {"hxdrillstorage.py", {}}, {"src_file.sh", {}},
};
// Programs whose usage text no call reaches without starting their work:
// hxcored takes the node's single-instance lock before it reads its
// options, the daemons it starts have none, and the rehearsal commands
// answer a wrong call with one line of refusal, and the site's hook takes
// no arguments. Their pages' synopses only have to name them.
const std::set<std::string> kNoUsageText = {"hxcored",      "hxprocd",     "hxgresd",     "hxdrilld",
                                            "hxreservd",    "hxfiled",     "hxlinkd",     "hxjournald",
                                            "hxrelayd",     "hxdrillstart", "hxdrillshow", "hxdrillclear",
                                            "hxconfig_change_callout"};

bool starts_blank(const std::string &l) { return !l.empty() && (l[0] == ' ' || l[0] == '\t'); }

std::string first_word(const std::string &l)
{
    std::istringstream in(l);
    std::string w;
    in >> w;
    return w;
}

// The usage text in a program's output: from the word "usage:" (in any
// case) to the end of its line, and the lines that go on with it: indented
// ones and those beginning "or:" or "usage:" (blank lines between them
// included). Empty when there is none.
std::string usage_text(const std::string &output)
{
    const std::vector<std::string> ls = lines_of(output);
    static const std::regex kUsage("[Uu]sage:");
    for (size_t i = 0; i < ls.size(); i++) {
        std::smatch m;
        if (!std::regex_search(ls[i], m, kUsage))
            continue;
        std::string text = ls[i].substr(size_t(m.position(0)));
        for (size_t j = i + 1; j < ls.size(); j++) {
            size_t k = j;
            while (k < ls.size() && first_word(ls[k]).empty())
                k++;
            if (k == ls.size())
                break;
            const std::string w = first_word(ls[k]);
            if (!starts_blank(ls[k]) && w != "or:" && w != "usage:")
                break;
            text += "\n" + ls[k];
            j = k;
        }
        return text;
    }
    return "";
}

// The words of a synopsis or usage text, single blanks between them,
// without the words "usage:" and "or:", a path to the program written as
// its name.
std::string normalized(const std::string &text, const std::string &program)
{
    std::istringstream in(text);
    std::string out;
    for (std::string w; in >> w;) {
        if (w == "usage:" || w == "Usage:" || w == "or:")
            continue;
        const size_t slash = w.rfind('/');
        if (slash != std::string::npos && w.substr(slash + 1) == program)
            w = program;
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

// A page rendered as man shows it, in plain text (standard output is not a
// terminal); lines as wide as the page's own.
std::string rendered(const std::string &page)
{
    return run_command({"env", "MANWIDTH=200", "man", "-l", page}, std::chrono::seconds(30)).output;
}

// The text of a section of a rendered page: the lines after its heading up
// to the next heading (a line that does not begin with a blank).
std::string section(const std::string &text, const std::string &heading)
{
    std::string out;
    bool in = false;
    for (const std::string &l : lines_of(text)) {
        if (!l.empty() && !starts_blank(l)) {
            if (in)
                break;
            in = l == heading;
            continue;
        }
        if (in)
            out += l + "\n";
    }
    return out;
}

class PackageManpages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why, deb = deb_path(&why);
        if (deb.empty()) {
            skip_ = why;
            return;
        }
        pkg_ = new UnpackedDeb(deb);
    }
    static void TearDownTestSuite()
    {
        delete pkg_;
        pkg_ = nullptr;
    }
    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }

    // The programs of the package: every executable regular file of
    // /usr/sbin and /usr/lib/hexmoor, and every link there (a program whose
    // file lies elsewhere, such as a site hook kept under /etc), by name,
    // with its path below the package's root.
    static std::map<std::string, std::string> programs()
    {
        std::map<std::string, std::string> out;
        for (const char *dir : {"/usr/sbin", "/usr/lib/hexmoor"}) {
            auto r = run_command({"find", pkg_->file(dir), "-maxdepth", "1", "(", "-type", "f", "-perm", "-u+x", "-o",
                                  "-type", "l", ")"},
                                 std::chrono::seconds(30));
            EXPECT_EQ(r.status, 0) << r.output;
            for (const std::string &path : lines_of(r.output))
                if (!path.empty())
                    out[path.substr(path.rfind('/') + 1)] = path;
        }
        return out;
    }
    static std::string page(const std::string &name, int sect)
    {
        return pkg_->file("/usr/share/man/man" + std::to_string(sect) + "/" + name + "." + std::to_string(sect) +
                          ".gz");
    }
    static std::vector<std::string> pages()
    {
        auto r = run_command({"find", pkg_->file("/usr/share/man"), "-type", "f"}, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> out;
        for (const std::string &p : lines_of(r.output))
            if (!p.empty())
                out.push_back(p);
        return out;
    }

    static inline UnpackedDeb *pkg_ = nullptr;
    static inline std::string skip_;
};

TEST_F(PackageManpages, EveryProgramHasAPageThatRendersWithoutWarnings)
{
    const auto progs = programs();
    ASSERT_GE(progs.count("hxshow"), 1u);
    ASSERT_GE(progs.count("hxcored"), 1u);
    struct stat st {};
    EXPECT_EQ(stat(page("hexmoor", 7).c_str(), &st), 0) << "no hexmoor(7)";
    for (const auto &[name, path] : progs) {
        EXPECT_EQ(stat(page(name, 8).c_str(), &st), 0) << "no page for " << path;
        // Each program is known to this test: a new program needs its
        // usage call (or its place among those without a usage text).
        EXPECT_TRUE(kUsageCall.count(name) + kNoUsageText.count(name) == 1) << name;
    }
    const std::vector<std::string> all = pages();
    EXPECT_EQ(all.size(), progs.size() + 1) << "a page without its program";
    for (const std::string &p : all) {
        const std::string file = p.substr(p.rfind('/') + 1);
        const std::string name = file.substr(0, file.size() - 5); // less ".<section>.gz"
        // Compressed as Debian wants (gzip -9n): no file name and no time
        // stamp in the gzip header, so the same tree makes the same page.
        const std::string z = slurp(p);
        ASSERT_GE(z.size(), 10u) << p;
        EXPECT_EQ(z.substr(0, 2), std::string("\x1f\x8b")) << p << " is not gzip";
        EXPECT_EQ(z[3] & 0x08, 0) << p << " holds a file name";
        EXPECT_EQ(z.substr(4, 4), std::string(4, '\0')) << p << " holds a time stamp";
        auto w = run_command({"sh", "-c", "MANWIDTH=80 man --warnings -l \"$0\" 2>&1 >/dev/null", p},
                             std::chrono::seconds(30));
        EXPECT_EQ(w.status, 0) << p << ": " << w.output;
        EXPECT_EQ(w.output, "") << p;
        const std::string text = rendered(p);
        // The NAME line is "<name> - <what it is>" (what apropos and
        // lintian read).
        EXPECT_EQ(section(text, "NAME").rfind("       " + name + " - ", 0), 0u) << p << ":\n" << text;
        for (const char *h : {"DESCRIPTION", "SEE ALSO"})
            EXPECT_NE(section(text, h), "") << p << " has no " << h;
        if (p.find("/man8/") != std::string::npos) {
            EXPECT_NE(section(text, "SYNOPSIS"), "") << p << " has no SYNOPSIS";
        }
        // Every Hexmoor page a page refers to is shipped.
        static const std::regex kRef("\\b((hx|hexmoor|src_file)[A-Za-z0-9_.]*)\\(([0-9])\\)");
        for (std::sregex_iterator it(text.begin(), text.end(), kRef), end; it != end; ++it)
            EXPECT_EQ(stat(page((*it)[1], std::stoi((*it)[3])).c_str(), &st), 0)
                << p << " refers to " << (*it)[0] << ", which the package does not ship";
    }
}

TEST_F(PackageManpages, EachSynopsisIsTheProgramsUsageText)
{
    const auto progs = programs();
    // The commands ask this node's configuration daemon first: a node runs
    // one, and the programs run there from the unpacked package.
    CmdNodes k{1};
    for (const auto &[name, path] : progs) {
        const std::string synopsis = normalized(section(rendered(page(name, 8)), "SYNOPSIS"), name);
        if (kNoUsageText.count(name) != 0) {
            EXPECT_TRUE(synopsis == name || synopsis.rfind(name + " ", 0) == 0) << name << ": " << synopsis;
            continue;
        }
        auto call = kUsageCall.find(name);
        if (call == kUsageCall.end())
            continue; // reported by the test above
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), call->second.begin(), call->second.end());
        const CommandResult r = k.c.run(0, argv, std::chrono::seconds(60));
        const std::string usage = usage_text(r.output);
        ASSERT_NE(usage, "") << name << " printed no usage text (status " << r.status << "):\n" << r.output;
        EXPECT_EQ(synopsis, normalized(usage, name)) << name << "'s usage text:\n" << usage;
    }
}

// As an administrator reads them: a copy of the installed minbase root
// with man-db installed (from the packages fetched with the roots), where
// `man 8 <program>` and `man 7 hexmoor` find the page by name, render it
// without a warning and show its NAME line.
TEST(InstalledManpages, ManShowsEveryProgramsPage)
{
    std::string why;
    if (deb_path(&why).empty())
        GTEST_SKIP() << why;
    MachineRoot root("man", MachineRoot::From::installed);
    ASSERT_EQ(run_command({"sh", "-c", "cp \"$0\"/*.deb \"$1\"", roots_dir() + "/man-db",
                           root.file("/var/cache/apt/archives")})
                  .status,
              0);
    auto inst = root.run("apt-get install -y --no-download man-db", std::chrono::seconds(240));
    ASSERT_EQ(inst.status, 0) << inst.output;
    // Every program the installed package has, and the manual.
    auto listed = root.run("cd / && for f in usr/sbin/hx* usr/lib/hexmoor/*; do "
                           "[ -x \"$f\" ] && [ ! -d \"$f\" ] && echo \"8 ${f##*/}\"; done; echo '7 hexmoor'");
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> pages;
    for (const std::string &l : lines_of(listed.output))
        if (!l.empty() && l.find(".so") == std::string::npos)
            pages.push_back(l);
    ASSERT_GE(pages.size(), 40u) << listed.output;
    std::string script;
    for (const std::string &p : pages)
        script += "echo \"== " + p + "\"; MANWIDTH=80 man --warnings " + p + " 2>&1 | head -n 4; ";
    auto shown = root.run(script, std::chrono::seconds(240));
    ASSERT_EQ(shown.status, 0) << shown.output;
    std::map<std::string, std::string> out;
    std::string cur;
    for (const std::string &l : lines_of(shown.output)) {
        if (l.rfind("== ", 0) == 0)
            cur = l.substr(3);
        else
            out[cur] += l + "\n";
    }
    for (const std::string &p : pages) {
        const std::string name = p.substr(2);
        SCOPED_TRACE(p);
        // The head of a page: its title line, a blank, NAME and its line.
        EXPECT_NE(out[p].find("\nNAME\n       " + name + " - "), std::string::npos) << out[p];
        EXPECT_EQ(out[p].find("warning"), std::string::npos) << out[p];
        EXPECT_EQ(out[p].find("No manual entry"), std::string::npos) << out[p];
    }
}

} // namespace
