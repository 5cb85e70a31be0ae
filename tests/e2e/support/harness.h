// Multi-node test harness: N test nodes on this one machine.
//
// Each node is a network namespace joined by veth pairs to one or more
// bridges. The bridges live in a private "switch" namespace of the test, so
// nothing is added to the machine's own namespace and two tests running at
// once never see each other's traffic. A process started "on" a node runs
// inside the node's network namespace with its own host name (a UTS
// namespace) and its own /etc: a private mount namespace with an overlay
// over the machine's /etc whose upper layer holds the node's hxcluster.conf
// and an /etc/hosts that names every node of the test cluster.
// The nodes run the installed system: the build's own install
// (install_root(), `cmake --install` into <build>/stage, brought up to date
// by the target hm_stage with the tests), shared by every node through a
// read-only mount of it in the node's mount namespace.
// Every node also has its own $HMCONF (with the installed module files
// copied into $HMCONF/modules and the installed master control script and
// module scripts into $HMCONF/scripts), $HMRUN and log directories, and a
// $HMLBIN holding the daemons hxcored starts: the service daemon hxprocd
// and the agents hxgresd, hxdrilld and hxreservd, and the logging daemon
// hxjournald (links to the installed programs; install_hxprocd and
// install_agents put the same links into another folder), and hxpkgenv,
// which the master control script runs.
// $HMSBIN and $HMLIB are the install's. A node's /etc/hxcluster.conf is the
// installed one under the lines the harness and the test set (the first
// line of a name counts), without the safety timer's machine choice and
// the lines that name this machine's log directory.
//
// A node may instead be a machine of its own: a root directory holding a
// Debian system with the package installed (the install tests' roots,
// tests/install/support/deb_package.h). The node's /usr is the root's,
// read-only (no program or library of this machine's /usr runs there), its
// /etc is the root's under the node's own layer (its /etc/hxcluster and
// /etc/services the root's themselves), its /var/log has the root's as its
// upper layer, and its platform file is the root's under the test's lines;
// the rest (/tmp, /var, /run) is the machine's. Only
// $HMRUN is the root's run/hexmoor by a line of the harness (the nodes
// share this machine's /run and its cgroup hierarchy, whose reset group a
// node's $HMRUN names).
//
// Every process started on a node lives in the node's
// network namespace, so the services hxprocd starts in sessions of their
// own end with the node too.
//
// Names carry the test process's pid, so parallel tests never clash, and a
// test cluster left behind by a crashed run (its pid gone) is removed by
// the next one. The destructor ends every process started on the nodes
// (SIGTERM, SIGKILL after a short grace) and removes the namespaces and
// directories, whatever the test's outcome; when the current test failed
// it first prints the tail of every node's logs. A sanitizer report written
// by any process started on the nodes fails the test (sanitizer_reports.h);
// the processes inherit the test's environment, the sanitizer options
// included.
//
// The real configuration daemon runs on a node with start_cfgd: every
// node's /etc/services names "hacl-cfg" (5302, TCP and UDP) and
// "hacl-local" (5304, TCP), which Debian's file lacks; set_cfg_services
// takes them out again. Privileges come from the node's
// $HMCONF/hxpeerallow (write_peerallow). Every node runs Debian's ident
// service (oidentd, on port 113 in the node's network namespace, so it
// names the users of the node's own connections), started with the node
// and ended at tear-down; a test of the ident exchange itself replaces it
// with the scripted responder (start_ident, program ident_responder).
//
// The cluster daemon starts inside the node's reset group (spawn_daemon):
// the cgroup v2 group in which the software safety timer ends everything
// the daemon started when the node resets, orphans included. Each node
// mounts the hierarchy at /sys/fs/cgroup; tear-down removes the groups.
//
// Every command and wait here is bounded in time. Needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/ready_line.h"
#include "support/wait.h"

namespace hmtest {

struct CommandResult {
    int status = -1;       // exit status, or -1 when killed / timed out
    std::string output;    // standard output and error, merged
};

// Runs argv (no shell) with a time limit; the child is killed when it runs
// over. Output is captured.
CommandResult run_command(const std::vector<std::string> &argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
// argv (no shell) as it runs under another user: through setpriv, with
// user's uid and group's gid (each a name or a number) and no
// supplementary groups.
std::vector<std::string> as_user(const std::string &user, const std::vector<std::string> &argv,
                                 const std::string &group = "nogroup");

// Whether pid is a child of this process that has not been reaped: only
// then do its number and the process group it leads still belong to this
// test (a reaped pid may since have gone to any process of the machine).
// Signal a program's group only while this holds.
bool unreaped_child(pid_t pid);

// Prints the tail of every file in a log directory to stderr, each headed
// by label and the file's name.
void dump_log_dir(const std::string &dir, const std::string &label, size_t tail_bytes = 4000);

// The installed tree the nodes run from ($HM_TEST_INSTALL_DIR). Throws
// when it is not set or holds no platform file.
std::string install_root();
// A deliverable program of the install: $HMSBIN/name or $HMLBIN/name of
// the installed platform file, below install_root(). Throws when the
// install holds no such program.
std::string installed_program(const std::string &name);
// The program a test runs: a deliverable's bare name ("hxcored") is the
// install's (installed_program); a test program's path below the build
// ("tests/pkg_service") is $HM_TEST_BIN_DIR's.
std::string program_path(const std::string &rel);

class TestCluster {
public:
    // nodes: 1..65 nodes (the largest cluster and a client); bridges: 1..4
    // networks, every node on each.
    // prefix: the start of every name (namespaces, /tmp directory); a
    // program other than a test (the demonstration) passes its own, so a
    // test's sweep of crashed runs never meets it.
    // machine_roots: node i < machine_roots.size() runs from the package
    // installed into machine_roots[i] (see above); the others from the
    // build's install.
    explicit TestCluster(int nodes, int bridges = 1, const std::string &prefix = "hxe2e-",
                         const std::vector<std::string> &machine_roots = {});
    ~TestCluster();
    TestCluster(const TestCluster &) = delete;
    TestCluster &operator=(const TestCluster &) = delete;

    int size() const { return nodes_; }
    const std::string &netns(int node) const { return node_ns_.at(node); }
    std::string hostname(int node) const;           // "node<i>" with a run tag
    std::string ifname(int bridge) const;           // "eth<b>" on every node
    std::string addr4(int node, int bridge = 0) const;   // no prefix length
    std::string addr6(int node, int bridge = 0) const;
    int prefix4() const { return 24; }
    int prefix6() const { return 64; }
    std::string subnet4(int bridge = 0) const;      // e.g. "10.201.17.0"

    // The cluster's own directory (below /tmp), which holds the nodes'
    // directories: a place every node reaches and none owns.
    const std::string &root_dir() const { return root_dir_; }
    // Per-node directories: root, $HMCONF, $HMRUN and logs (on a node of a
    // machine root, the root's: seen from this machine, where the node's
    // processes write them).
    std::string node_dir(int node) const;
    std::string hmconf(int node) const { return conf_dirs_.at(size_t(node)); }
    std::string hmrun(int node) const { return run_dirs_.at(size_t(node)); }
    std::string logdir(int node) const { return log_dirs_.at(size_t(node)); }
    std::string lbin(int node) const { return lbin_dirs_.at(size_t(node)); }
    // The machine root node runs from ("" for the build's install).
    std::string machine_root(int node) const;
    // Links dir/hxprocd to the service daemon; false when that fails.
    // stand_in: to the recording stand-in tests/servsen/
    // hxprocd_standin_tool.cpp instead, for the faults and records the
    // real daemon has no switch for.
    static bool install_hxprocd(const std::string &dir, bool stand_in = false);
    // Links dir/hxgresd, dir/hxdrilld and dir/hxreservd to the agent
    // daemons, and dir/hxjournald to the logging daemon, as an installed
    // node has them; false when that fails. A test that plays an agent
    // replaces its link.
    static bool install_agents(const std::string &dir);

    // Platform variables written to the node's /etc/hxcluster.conf. HMCONF,
    // HMRUN and HMLOG are set by default; set more before starting processes.
    // HXDEADMAN_ON_EXPIRY other than "processes" is refused (throws): a
    // node's reset never goes beyond its own processes and addresses.
    void set_platform_var(int node, const std::string &name, const std::string &value);
    void set_platform_var_all(const std::string &name, const std::string &value);
    // A named node search on every node waits this long (1 to 30 s) for a
    // node or cluster that does not answer, where the product waits 30 s
    // (the test variable CL_COM_TEST_NAMED_SEARCH_SECONDS): for scenarios
    // that cut a node off, stop its daemon or name a cluster no node holds
    // yet, whose running nodes answer within milliseconds.
    static constexpr int kShortNamedSearchSeconds = 4;
    void set_named_search_seconds(int seconds = kShortNamedSearchSeconds);

    // Starts argv on the node in the background: its output goes to
    // <logdir>/<name>.out. Returns the pid (also killed at tear-down).
    pid_t spawn(int node, const std::vector<std::string> &argv, const std::string &name,
                const std::map<std::string, std::string> &env = {});
    // As spawn, then waits for the program's ready line (ready_line.h):
    // a whole line exactly line in what it writes from this start on
    // (an earlier start's under the same name does not count). Its pid is
    // in the result either way.
    Ready spawn_ready(int node, const std::vector<std::string> &argv, const std::string &name,
                      const std::string &line, std::chrono::milliseconds limit,
                      const std::map<std::string, std::string> &env = {});
    // As spawn, inside the node's reset group (plain spawn on a machine
    // without cgroup v2): for the node's cluster daemon.
    pid_t spawn_daemon(int node, const std::vector<std::string> &argv, const std::string &name,
                       const std::map<std::string, std::string> &env = {});
    // The node's reset group directory on this machine ("" without cgroup
    // v2 with cgroup.kill), and the state file of its safety timer.
    std::string reset_group(int node) const;
    std::string state_file(int node) const;
    // Runs argv on the node and waits for it, bounded by limit.
    CommandResult run(int node, const std::vector<std::string> &argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(20),
                      const std::map<std::string, std::string> &env = {});
    // As run, with argv run as user in group (as_user): an ordinary user
    // of the node, the way a login there would run it.
    CommandResult run_as(int node, const std::string &user, const std::vector<std::string> &argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20),
                         const std::map<std::string, std::string> &env = {},
                         const std::string &group = "nogroup");
    // Runs fn in a forked child that has entered the node (network, host
    // name, /etc); returns fn's result as the exit status, or -1 when the
    // child died or ran over limit.
    int run_in_node(int node, const std::function<int()> &fn,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Binds the file source over path in the node's mount namespace, so
    // that every process of the node (started before or after) runs or
    // reads source there: for platform programs a test plays. A missing
    // file is made first: under /etc in the node's own /etc (directories
    // included); elsewhere its directory, which must exist, is covered
    // once per node by an overlay whose upper layer is the node's, so the
    // machine's directory is never written. Throws when that fails.
    void bind_file(int node, const std::string &path, const std::string &source);
    // Gives the node its own copy of the machine's directory dir (outside
    // /etc, which is the node's already) through the same overlay: what
    // the node's processes write there stays the node's, as on a machine
    // of its own. Throws when that fails.
    void own_dir(int node, const std::string &dir);

    // Stops a process started with spawn (SIGTERM, then SIGKILL after grace).
    void stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

    // Cutting a node off. Unplug takes the node's port off the bridge (the
    // node still sees its link up); link_down also drops the carrier.
    enum class Cut { unplug, link_down };
    void cut(int node, int bridge = 0, Cut how = Cut::unplug);
    void heal(int node, int bridge = 0);
    // Cuts a set of nodes off from the rest: the set's ports move to a
    // bridge of their own, so the nodes of the set still reach each other.
    // heal_set puts them back on the shared bridge.
    void cut_set(const std::vector<int> &nodes, int bridge = 0);
    void heal_set(const std::vector<int> &nodes, int bridge = 0);
    // The name prefix of this cluster (namespaces, directory).
    const std::string &prefix() const { return prefix_; }

    // ---- the configuration daemon on a node
    static constexpr int kCfgPort = 5302;
    static constexpr int kLocalPort = 5304;
    // Whether the node's /etc/services holds the "hacl-cfg" and
    // "hacl-local" entries (they do from the start).
    void set_cfg_services(int node, bool present);
    // The node's $HMCONF/hxpeerallow: one "host user" line per entry.
    void write_peerallow(int node, const std::vector<std::pair<std::string, std::string>> &entries);
    // Starts the installed hxcfgd with args on the node (output in
    // <logdir>/<name>.out) and waits until it accepts on the TCP port (with
    // "-d" in args); the pid. Throws when it does not come up in 30 s
    // (room for a loaded, sanitized run).
    pid_t start_cfgd(int node, const std::vector<std::string> &args = {"-d"},
                     const std::string &name = "hxcfgd",
                     const std::map<std::string, std::string> &env = {});
    // The same with the whole command line argv (a service unit's).
    pid_t start_cfgd_command(int node, const std::vector<std::string> &argv,
                             const std::string &name = "hxcfgd",
                             const std::map<std::string, std::string> &env = {});
    // Adds a user (uid and gid uid) to the node's own /etc/passwd: a process
    // of that uid on the node carries the name, and the node's ident
    // service answers it for the process's connections.
    void add_user(int node, const std::string &name, uid_t uid);
    // The scripted ident service on port 113 of the node (options of the
    // ident_responder program) in place of the node's oidentd; waits until
    // it listens.
    pid_t start_ident(int node, const std::vector<std::string> &args);
    static constexpr int kIdentPort = 113;
    // The node's oidentd (-1 once stopped), and its stop.
    pid_t identd(int node) const { return identd_.at(size_t(node)); }
    void stop_identd(int node);
    // The output file of a process started as name.
    std::string output_of(int node, const std::string &name) const;

    // Prints the tail of every node's logs to stderr.
    void dump_logs(size_t tail_bytes = 4000) const;

    // Enters the node from the calling process (used by the forked children).
    // Returns 0 or -1 with errno.
    int enter(int node) const;
    // The process that holds the node's namespaces (network, host name,
    // mounts): another program enters the node through it (nsenter -t
    // <pid> -n -u -m).
    pid_t anchor(int node) const { return anchors_.at(size_t(node)); }

private:
    void setup();
    void teardown();
    void write_platform_file(int node) const;
    // /etc/hosts of the node: the machine's, plus every node's name with
    // its addresses on the first bridge.
    void write_hosts_file(int node) const;
    void write_services_file(const std::string &path, bool present) const;
    // Polls ready() inside the node's namespaces until it holds or limit passes.
    bool wait_in_node(int node, std::chrono::milliseconds limit, const std::function<bool()> &ready);
    // Waits until a TCP port of the node accepts on the loopback.
    bool wait_port(int node, int port, std::chrono::milliseconds limit);
    // Waits until a UDP port of the node is bound (a datagram sent before
    // that is lost, and the node search does not send its query twice).
    bool wait_udp_port(int node, int port, std::chrono::milliseconds limit);
    std::string port(int node, int bridge) const;
    pid_t spawn_into(int node, const std::vector<std::string> &argv, const std::string &name,
                     const std::map<std::string, std::string> &env, const std::string &group);
    void start_identd(int node);
    // Removes the reset groups of crashed runs whose names start with prefix.
    void sweep_groups(const std::string &prefix) const;

    int nodes_;
    int bridges_;
    int run_tag_;
    std::string prefix_;
    std::string base_prefix_;     // the prefix as given
    std::string switch_ns_;
    std::string root_dir_;
    std::vector<std::string> node_ns_;
    std::vector<std::map<std::string, std::string>> vars_;
    // Per node: the installed platform file's lines it keeps (name, line).
    std::vector<std::vector<std::pair<std::string, std::string>>> base_vars_;
    std::vector<std::string> machine_roots_;
    std::vector<std::string> conf_dirs_, run_dirs_, log_dirs_, lbin_dirs_;
    std::vector<pid_t> pids_;     // every process to kill at tear-down
    std::vector<pid_t> anchors_;  // per node: holder of its UTS and mount namespaces
    std::vector<pid_t> identd_;   // per node: its oidentd
    std::vector<std::string> groups_; // per node: its reset group ("" without cgroup v2)
};


} // namespace hmtest
