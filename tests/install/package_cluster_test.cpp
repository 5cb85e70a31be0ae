// Three machines on which the Debian package was installed with apt (bare
// Debian 12 roots, each a copy of the install tests' shared root, never
// this machine's) become a cluster the way the README's "A first cluster,
// step by step" tells their administrator: the configuration daemon
// started by the command line of the package's own unit, then the
// README's own file blocks written where it says and its command lines
// typed on the nodes it names, in its order. Each node runs from its root
// only: its /usr and /etc are the root's (nothing of this machine's /usr:
// a program the package needs but does not depend on is missing there),
// its configuration directory and /etc/services are the ones the package
// and its scripts made, and its platform file is the installed one with
// the safety timer's machine choice taken out. The README's service
// program is a test program that answers a client on the package network,
// copied into each root as the administrator's own: the only thing not
// from Debian, the package or the README.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "e2e/support/harness.h"
#include "install/support/deb_package.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "support/wait.h"

using namespace hmtest;

namespace {

constexpr int kMembers = 3;
constexpr int kClient = kMembers;   // one more node, on the package network only
constexpr int kHeartbeatNet = 0, kPackageNet = 1;
const std::string kPackage = "pkg1";

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The value of the first NAME=value line of a platform file.
std::string platform_value(const std::string &file, const std::string &name)
{
    std::istringstream in(slurp(file));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + "=", 0) == 0)
            return line.substr(name.size() + 1);
    return "";
}

// The words of a unit's ExecStart line.
std::vector<std::string> exec_start(const std::string &unit)
{
    std::istringstream in(slurp(unit));
    std::string line;
    std::vector<std::string> words;
    while (std::getline(in, line))
        if (line.rfind("ExecStart=", 0) == 0) {
            std::istringstream w(line.substr(10));
            for (std::string word; w >> word;)
                words.push_back(word);
            break;
        }
    return words;
}

// What this machine has where the package would install: none of it may
// appear or change while the nodes run.
std::string machine_state()
{
    std::string s = slurp("/etc/services") + "\n";
    for (auto path : {"/etc/hxcluster.conf", "/etc/hxcluster", "/usr/sbin/hxcfgd", "/usr/lib/hexmoor",
                      "/var/log/hexmoor", "/run/hexmoor", "/etc/systemd/system/multi-user.target.wants/hxcfgd.service"})
        s += std::string(path) + (exists(path) ? " present\n" : " absent\n");
    return s;
}

// The README's first cluster, read as an administrator reads it. Its
// section is a numbered list; a block indented four columns past its
// paragraph is either a file (the paragraph before it ends with ':' and
// names the file's absolute path first of its backquoted paths, and says
// "On every node" or "On nodeN") or a session typed on nodes: "nodeN# <command line>"
// followed by what the command prints. A command's comment starting with
// "refused" says it exits non-zero; every other command exits 0. A command
// shown without output may print anything.
struct ReadmeStep {
    int line = 0;                      // in README.md, for messages
    bool is_file = false;
    std::string path;                  // a file's
    std::vector<int> nodes;            // README node numbers, 1-based
    std::string text;                  // a file's contents or a command line
    bool refused = false;
    std::vector<std::string> shown;    // what the README says it prints
};

const std::string kSection = "## A first cluster, step by step";

size_t indent_of(const std::string &line)
{
    size_t i = line.find_first_not_of(' ');
    return i == std::string::npos ? line.size() : i;
}

bool blank(const std::string &line) { return line.find_first_not_of(" \t") == std::string::npos; }

// "nodeN# " at the start of a line: N, else 0.
int prompt_node(const std::string &line, size_t *rest)
{
    if (line.rfind("node", 0) != 0 || line.size() < 7 || !isdigit(static_cast<unsigned char>(line[4])) ||
        line.compare(5, 2, "# ") != 0)
        return 0;
    *rest = 7;
    return line[4] - '0';
}

// The steps of the section, or a message naming the README line that
// cannot be read as one.
std::vector<ReadmeStep> readme_steps(const std::string &readme, std::string *error)
{
    std::vector<std::string> lines;
    {
        std::istringstream in(readme);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    size_t at = 0;
    while (at < lines.size() && lines[at] != kSection)
        at++;
    if (at == lines.size()) {
        *error = "README.md has no section \"" + kSection + "\"";
        return {};
    }
    std::vector<ReadmeStep> steps;
    size_t base = 0;                    // the indent of the paragraphs' text
    std::vector<std::string> paragraph; // the last paragraph, joined below
    for (size_t i = at + 1; i < lines.size() && lines[i].rfind("## ", 0) != 0; i++) {
        const std::string &l = lines[i];
        if (blank(l)) {
            continue;
        }
        const size_t ind = indent_of(l);
        if (ind >= base + 4 && i > 0 && blank(lines[i - 1])) {
            // A block: up to the next non-blank line indented less.
            std::vector<std::string> block;
            const size_t first = i;
            for (; i < lines.size() && (blank(lines[i]) || indent_of(lines[i]) >= base + 4); i++)
                block.push_back(blank(lines[i]) ? "" : lines[i].substr(base + 4));
            while (!block.empty() && block.back().empty())
                block.pop_back();
            i--;
            std::string intro;
            for (const std::string &p : paragraph)
                intro += p.substr(indent_of(p)) + " ";
            size_t rest = 0;
            if (prompt_node(block[0], &rest) != 0) {
                for (size_t b = 0; b < block.size(); b++) {
                    if (int node = prompt_node(block[b], &rest); node != 0) {
                        ReadmeStep s;
                        s.line = int(first + b + 1);
                        s.nodes = {node};
                        s.text = block[b].substr(rest);
                        const size_t hash = s.text.find("  #");
                        if (hash != std::string::npos) {
                            const std::string comment = s.text.substr(s.text.find_first_not_of(" #", hash));
                            s.refused = comment.rfind("refused", 0) == 0;
                        }
                        steps.push_back(s);
                    } else {
                        steps.back().shown.push_back(block[b]);
                    }
                }
            } else {
                ReadmeStep s;
                s.line = int(first + 1);
                s.is_file = true;
                for (const std::string &b : block)
                    s.text += b + "\n";
                const size_t colon = intro.find_last_not_of(' ');
                const size_t tick = intro.find("`/");
                const size_t end = tick == std::string::npos ? tick : intro.find('`', tick + 1);
                if (colon == std::string::npos || intro[colon] != ':' || end == std::string::npos) {
                    *error = "README.md line " + std::to_string(first + 1) +
                             ": a block whose paragraph neither ends with ':' naming its file nor is a session";
                    return {};
                }
                s.path = intro.substr(tick + 1, end - tick - 1);
                if (intro.find("On every node") != std::string::npos) {
                    s.nodes = {1, 2, 3};
                } else if (size_t on = intro.find("On node"); on != std::string::npos && on + 7 < intro.size() &&
                                                               isdigit(static_cast<unsigned char>(intro[on + 7]))) {
                    s.nodes = {intro[on + 7] - '0'};
                } else {
                    *error = "README.md line " + std::to_string(first + 1) + ": the file " + s.path +
                             " is written on no node (\"On every node\" or \"On nodeN\")";
                    return {};
                }
                steps.push_back(s);
            }
            paragraph.clear();
            continue;
        }
        if (i > 0 && blank(lines[i - 1]))
            paragraph.clear();
        // A numbered item's text is indented past its number.
        if (ind == 0 && isdigit(static_cast<unsigned char>(l[0]))) {
            const size_t dot = l.find(". ");
            base = dot != std::string::npos ? dot + 2 : 0;
        } else if (ind == 0) {
            base = 0;
        }
        paragraph.push_back(l);
    }
    return steps;
}

// A line with its runs of blanks made one and its ends trimmed: columns
// are laid out for the names they hold, which differ here.
std::string squeezed(const std::string &line)
{
    std::istringstream in(line);
    std::string out;
    for (std::string w; in >> w;)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Whether the output has the lines the README shows, in its order and
// nothing between them: "..." stands for any lines, and a line ending in
// " ..." for any line it begins. Blank lines and column widths do not count.
bool shows(const std::vector<std::string> &shown, const std::string &output)
{
    std::vector<std::string> want, got;
    for (const std::string &l : shown)
        if (!blank(l))
            want.push_back(squeezed(l));
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);)
        if (!blank(l))
            got.push_back(squeezed(l));
    // can[i][j]: want[i..] matches got[j..].
    std::vector<std::vector<char>> can(want.size() + 1, std::vector<char>(got.size() + 1, 0));
    can[want.size()][got.size()] = 1;
    for (size_t i = want.size(); i-- > 0;)
        for (size_t j = got.size() + 1; j-- > 0;) {
            if (want[i] == "...") {
                can[i][j] = can[i + 1][j] || (j < got.size() && can[i][j + 1]);
                continue;
            }
            if (j == got.size())
                continue;
            const bool prefix = want[i].size() > 4 && want[i].compare(want[i].size() - 4, 4, " ...") == 0;
            const bool same = prefix ? got[j].rfind(want[i].substr(0, want[i].size() - 4), 0) == 0
                                     : got[j] == want[i];
            can[i][j] = same && can[i + 1][j + 1];
        }
    return can[0][0] != 0;
}

// What differs between the README's machines and harness nodes, and
// nothing else: the nodes' names and the two networks' addresses (the
// interfaces are eth0 and eth1 on both). The README's node N is harness
// node N-1.
std::string on_harness(const std::string &text, const std::vector<std::pair<std::string, std::string>> &table)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool done = false;
        for (auto &[from, to] : table)
            if (text.compare(i, from.size(), from) == 0 &&
                (i + from.size() == text.size() || !isalnum(static_cast<unsigned char>(text[i + from.size()])) ||
                 from.back() == '.')) {
                out += to;
                i += from.size();
                done = true;
                break;
            }
        if (!done)
            out += text[i++];
    }
    return out;
}

class PackageCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        deb_ = deb_path(&why);
        if (deb_.empty())
            GTEST_SKIP() << why;
    }
    std::string deb_;
};

TEST_F(PackageCluster, ThreeInstalledMachinesRunAPackage)
{
    const std::string machine_before = machine_state();
    ASSERT_FALSE(exists("/usr/sbin/hxcfgd")) << "this machine has Hexmoor installed: a node could run it";

    std::vector<std::unique_ptr<MachineRoot>> roots;
    std::vector<std::string> paths;
    for (int n = 0; n < kMembers; n++) {
        roots.push_back(std::make_unique<MachineRoot>("machine" + std::to_string(n), MachineRoot::From::installed));
        MachineRoot &r = *roots.back();
        ASSERT_EQ(r.status(), "installed");
        // What the nodes below rely on the maintainer scripts for: the
        // configuration daemon's services entries, which Debian's file
        // lacks, and the run-time and log directories.
        const std::string services = slurp(r.file("/etc/services"));
        for (auto entry : {"hacl-cfg\t5302/tcp", "hacl-cfg\t5302/udp", "hacl-local\t5304/tcp"})
            EXPECT_NE(services.find(entry), std::string::npos) << "machine " << n << " lacks " << entry;
        for (auto var : {"HMRUN", "HMLOG"}) {
            const std::string dir = platform_value(r.file("/etc/hxcluster.conf"), var);
            EXPECT_TRUE(!dir.empty() && exists(r.file(dir))) << var << "=" << dir << " was not made";
        }
        // The cluster daemon's start record of a node that has run none
        // since its boot: empty (without it the daemon refuses to start).
        const std::string record = r.file(platform_value(r.file("/etc/hxcluster.conf"), "HMRUN") + "/.hx_start_time");
        EXPECT_TRUE(exists(record) && slurp(record).empty()) << record;
        paths.push_back(r.path());
    }
    // The command line systemd would run.
    const std::vector<std::string> cfgd = exec_start(roots[0]->file("/usr/lib/systemd/system/hxcfgd.service"));
    ASSERT_FALSE(cfgd.empty()) << "hxcfgd.service has no ExecStart";
    ASSERT_TRUE(exists(roots[0]->file(cfgd[0]))) << cfgd[0] << " is not in the package";
    const std::string sbin = platform_value(roots[0]->file("/etc/hxcluster.conf"), "HMSBIN");
    ASSERT_FALSE(sbin.empty());

    // The README's service program, on every machine: a test program,
    // given what only the cluster below knows through a file of this
    // test's, in the root's /usr/local/bin with the libraries the root has.
    const char *bin = getenv("HM_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    ScratchRun scratch_dir("hxreadme-");
    ASSERT_TRUE(scratch_dir.ok());
    const std::string service_env = scratch_dir.path("service.env");
    for (auto &root : roots) {
        const std::string dir = root->file("/usr/local/bin");
        ASSERT_EQ(run_command({"cp", std::string(bin) + "/tests/pkg_service", dir + "/pkg_service"}).status, 0);
        std::ofstream f(dir + "/myservice", std::ios::trunc);
        f << "#!/bin/sh\n. " << service_env << "\nexec /usr/local/bin/pkg_service --history \"$history\" --package "
          << kPackage << " --address \"$address\" \"$@\"\n";
        f.close();
        ASSERT_EQ(chmod((dir + "/myservice").c_str(), 0755), 0);
        auto libs = root->run("ldd /usr/local/bin/pkg_service");
        ASSERT_TRUE(libs.status == 0 && libs.output.find("not found") == std::string::npos)
            << "the service program does not run in the root:\n" << libs.output;
    }

    // (Declared after the roots: the nodes end before their roots go.)
    TestCluster c(kMembers + 1, 2, "hxinst-", paths);
    c.cut(kClient, kHeartbeatNet, TestCluster::Cut::link_down);
    // Node searches for a cluster name no node holds yet answer within
    // milliseconds here: the commands need not wait the product's 30 s.
    c.set_named_search_seconds();
    for (int n = 0; n < kMembers; n++) {
        // The platform file the node reads is the installed one without the
        // machine choice, which a node sharing this machine's kernel must
        // never have.
        auto conf = c.run(n, {"cat", "/etc/hxcluster.conf"});
        ASSERT_EQ(conf.status, 0);
        EXPECT_EQ(conf.output.find("HXDEADMAN_ON_EXPIRY=machine"), std::string::npos) << conf.output;
        EXPECT_NE(conf.output.find("HMSBIN=" + sbin + "\n"), std::string::npos) << conf.output;
        EXPECT_EQ(c.run(n, {"test", "-x", cfgd[0]}).status, 0) << "node " << n << " does not see " << cfgd[0];
        // Nothing of this machine's /usr: the build's cmake, which no
        // minbase root has, is not there.
        ASSERT_TRUE(exists("/usr/bin/cmake")) << "the build's cmake";
        EXPECT_NE(c.run(n, {"test", "-e", "/usr/bin/cmake"}).status, 0) << "node " << n << " sees this machine's /usr";
        // The machine identity the cluster verification reads through
        // dmidecode (a dependency of the package, which finds no firmware
        // tables on this machine), and a /var/tmp of the node's own, where
        // the package checks leave their files.
        ASSERT_TRUE(exists(roots[size_t(n)]->file("/usr/sbin/dmidecode"))) << "the package's dependency dmidecode";
        bind_dmidecode(c, n);
        c.own_dir(n, "/var/tmp");
        c.start_cfgd_command(n, cfgd);
    }

    // The README's steps, with its names for what differs here.
    const char *readme_path = getenv("HM_README");
    ASSERT_NE(readme_path, nullptr);
    std::string error;
    const std::vector<ReadmeStep> steps = readme_steps(slurp(readme_path), &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(steps.empty()) << "no steps in " << readme_path;
    auto net = [&](int bridge) { return c.subnet4(bridge).substr(0, c.subnet4(bridge).rfind('.') + 1); };
    const std::vector<std::pair<std::string, std::string>> table{
        {"node1", c.hostname(0)}, {"node2", c.hostname(1)}, {"node3", c.hostname(2)},
        {"10.0.0.", net(kHeartbeatNet)}, {"192.168.1.", net(kPackageNet)},
    };
    printf("the README's steps on harness nodes, as written but for:\n");
    for (auto &[from, to] : table)
        printf("  %s -> %s\n", from.c_str(), to.c_str());
    printf("  /usr/local/bin/myservice: the tests' pkg_service in each root\n"
           "  the node search for a new cluster's name: %d s, not the product's 30 s\n"
           "  dmidecode: a stand-in naming each node's UUID (no firmware tables here)\n",
           TestCluster::kShortNamedSearchSeconds);
    // The README's service answers with its package and node, at the
    // package's address (the README's 192.168.1.50) on the port it is given.
    const std::string address = on_harness("192.168.1.50", table), history = c.root_dir() + "/history";
    {
        std::ofstream f(service_env, std::ios::trunc);
        f << "history=" << history << "\naddress=" << address << "\n";
        ASSERT_TRUE(f.good()) << service_env;
    }
    auto answering = [&](std::string *answer) {
        *answer = c.run(kClient, {std::string(bin) + "/tests/pkg_client", "ask", address, "8080", "1000"},
                        std::chrono::seconds(5))
                      .output;
        std::istringstream words(*answer);
        std::string pkg, host;
        words >> pkg >> host;
        return pkg == kPackage ? host : std::string();
    };

    const std::map<std::string, std::string> env{{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    for (const ReadmeStep &step : steps) {
        const std::string where = "README.md line " + std::to_string(step.line);
        if (step.is_file) {
            // A file's path in the node is its root's: the configuration
            // directory is bound from there.
            ASSERT_EQ(step.path.rfind("/etc/hxcluster/", 0), 0u) << where << ": " << step.path << " is not in a node's root";
            for (int n : step.nodes) {
                ASSERT_TRUE(n >= 1 && n <= kMembers) << where << ": node" << n;
                std::ofstream f(roots[size_t(n - 1)]->file(step.path), std::ios::trunc);
                f << on_harness(step.text, table);
                ASSERT_TRUE(f.good()) << where << ": " << step.path;
            }
            printf("%s: wrote %s on node(s) %s\n", where.c_str(), step.path.c_str(),
                   step.nodes.size() == 1 ? std::to_string(step.nodes[0]).c_str() : "1-3");
            continue;
        }
        const int node = step.nodes[0] - 1;
        ASSERT_TRUE(node >= 0 && node < kMembers) << where << ": node" << step.nodes[0];
        const std::string line = on_harness(step.text, table);
        std::vector<std::string> shown;
        for (const std::string &l : step.shown)
            shown.push_back(on_harness(l, table));
        // hxshow only looks: it is asked again, as an administrator would,
        // until the cluster has done what the README says it shows.
        const bool looks = line.rfind("hxshow", 0) == 0;
        CommandResult r;
        const auto began = std::chrono::steady_clock::now();
        double took = 0;
        wait_until(std::chrono::seconds(looks ? 60 : 1), [&] {
            const auto t0 = std::chrono::steady_clock::now();
            r = c.run(node, {"/bin/sh", "-c", line}, std::chrono::seconds(180), env);
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return !looks || (r.status == 0 && (shown.empty() || shows(shown, r.output)));
        }, std::chrono::seconds(1));
        printf("%s: node%d# %s: exit %d in %.2f s (%.1f s with its repeats)\n", where.c_str(), step.nodes[0],
               step.text.c_str(), r.status, took,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (step.refused)
            ASSERT_NE(r.status, 0) << where << ": " << line << " was not refused:\n" << r.output;
        else
            ASSERT_EQ(r.status, 0) << where << ": " << line << ":\n" << r.output;
        ASSERT_TRUE(shown.empty() || shows(shown, r.output)) << where << ": " << line << " printed\n"
                                            << r.output << "where the README shows\n"
                                            << [&] {
                                                   std::string t;
                                                   for (const std::string &l : shown)
                                                       t += l + "\n";
                                                   return t;
                                               }();
        // Where hxshow says the package runs, its service answers at the
        // package's address.
        if (looks)
            for (const std::string &l : shown) {
                std::istringstream w(l);
                std::vector<std::string> words;
                for (std::string x; w >> x;)
                    words.push_back(x);
                if (words.size() == 5 && words[0] == kPackage && words[1] == "up") {
                    std::string answer;
                    const bool answered = wait_until(std::chrono::seconds(30), [&] { return answering(&answer) == words[4]; },
                                                     std::chrono::milliseconds(500));
                    EXPECT_TRUE(answered) << where << ": hxshow has " << kPackage << " on " << words[4]
                                          << ", the address answers: " << answer;
                }
            }
    }
    // Halted with the cluster: the package's address answers nowhere, and
    // no two of its services ever ran at once.
    std::string answer;
    EXPECT_EQ(answering(&answer), "") << "after the README's last step: " << answer;
    EXPECT_EQ(slurp(history).find("overlap"), std::string::npos) << slurp(history);
    for (int n = 0; n < kMembers; n++) {
        const std::string log = roots[size_t(n)]->file(
            platform_value(roots[size_t(n)]->file("/etc/hxcluster.conf"), "HXCORED_LOG_FILE"));
        EXPECT_NE(slurp(log).find("nodes have formed a new cluster"), std::string::npos)
            << "node " << n << ": " << log;
    }
    EXPECT_EQ(machine_state(), machine_before);
}

} // namespace
