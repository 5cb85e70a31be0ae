// hxdiscover, the discovery command: what a cluster could be made of.
//
// It asks the configuration daemon of each node (through the discovery
// pipeline) for its networks, disks, volume groups and release, then does
// one of four things:
//  - no -n and no -c: lists the clusters and unconfigured nodes that
//    answer (listing mode);
//  - -n and/or -c: prints the discovery report (display_cluster, or the
//    line format);
//  - with -C: also chooses heartbeat networks, the cluster lock and the
//    cluster-aware volume groups on the record and writes the cluster file
//    (template mode; the writer renames a temporary file over the target,
//    so a failure leaves an existing file whole);
//  - with -N: checks the nodes' releases and runs the network tool
//    $HMSBIN/hxnetscan with the network file and the node names, without a
//    shell (network-file mode).
// It changes nothing on the nodes: every decision is made on the in-memory
// record, and the template is written last, after all of them, so a
// refusal leaves no file behind.
//
// One process, one thread. Refusals go to standard error, with the usage
// text where the command line was at fault; the report and the progress
// texts of -v go to standard output. Exit status 0 after a listing, a
// report or a written template; 1 on every refusal and failure; in
// network-file mode 0 when the network tool exited 0, else 1.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_storage.h"
#include "utils/core/cl_log.h"

#define HXDISCOVER_NODES_MAX 64
#define HXDISCOVER_QS_MAX 2
#define HXDISCOVER_LOCK_SLOTS 64

enum { HXD_LOCK_NONE = 0, HXD_LOCK_ONCE = 1, HXD_LOCK_EVERY_NODE = 2 };

// The command line as parsed. Counts start at 0; texts are empty when the
// option was not given.
struct discover_opts {
    int verbose = 0;       // -v
    int no_lock_disk = 0;  // -k
    int addr_detail = 0;   // -i
    bool has_template = false;
    std::string template_file;  // -C
    bool has_limit = false;
    std::string limit;  // -l: "net" or "lvm"
    bool has_cluster = false;
    std::string cluster_name;        // -c
    std::vector<std::string> nodes;  // -n, one slot per word
    std::vector<std::string> qs;     // -q: one or two words
    int lock_count = 0;              // -L given
    int lock_mode = HXD_LOCK_NONE;
    std::vector<std::string> lock_devices;  // at most HXDISCOVER_LOCK_SLOTS
    bool lock_vg_form = false;               // -L lock_vg:lock_pv
    std::string lock_vg, lock_pv;
    bool has_probe = false;
    std::string probe;  // -w: none, local, additive, full
    int format = 0;     // -f: 0 table, 1 line
    bool has_family = false;
    std::string family;  // -h: ipv4 or ipv6
    bool has_ipmode = false;
    int ipmode = 0;  // -a: IPMODE_IPV4, IPMODE_IPV6, IPMODE_BOTH
    bool has_network_file = false;
    std::string network_file;  // -N
    bool has_subnet = false;
    std::string subnet;  // -s
};

// Parses argv (as cmd_init returned it): 0, or 1 after the refusal (and
// the usage text where the command line was at fault) on standard error.
// The warnings of an accepted line go to standard error too. Resets getopt
// first; never exits.
int hxdiscover_parse(int argc, char **argv, discover_opts *o);
// The usage text on standard error; 1.
int hxdiscover_usage(void);

// The pipeline's step mask and flags for the options: 0, or -1 after
// "Invalid -w argument. Must be one of: full local none\n".
int hxdiscover_steps(const discover_opts &o, int *steps, int *flags);

// The whole command after cmd_init and the parser: the exit status.
int hxdiscover_run(const discover_opts &o, cl_clogh *log);

// The steps of a run around the discovery pipeline, for tests on fixture
// records (the caller owns the record):
// - before it, the quorum server (-q: its words resolved, no address
//   twice) and the lock LUNs (-L) of the command line: 0, or 1 after the
//   message;
// - after it, the network-file mode, the IP mode of a cross-subnet
//   configuration, the report, and with -C the choices and the file: the
//   exit status.
int hxdiscover_set_locks(cl *c, const discover_opts &o);
int hxdiscover_finish(cl *c, const discover_opts &o, int steps, cl_clogh *log);

// What the command asks of the nodes once its record is built, through one
// table that tests replace (null restores it): the discovery pipeline
// (cf_find_config with the step mask and flags above), the security
// check of the nodes (cf_private_verify_hm_security_version_info) and
// whether the local node is in a configured cluster
// (cl_com_local_cluster_configured).
struct hxdiscover_env {
    int (*gather)(cl *c, int steps, int flags, cl_clogh *log);
    int (*security)(cl *c, int strict, cl_clogh *log);
    int (*local_configured)(void);
};
void hxdiscover_set_env(const hxdiscover_env *env);
// The network tool's path (null: "$HMSBIN/hxnetscan").
void hxdiscover_set_network_tool(const char *path);

// ---- the discovery report -------------------------------------------------

enum {
    HXD_REPORT_NETWORKS = 0x1,
    HXD_REPORT_VGS = 0x2,
    HXD_REPORT_FULL_PROBE = 0x4,
    HXD_REPORT_NO_PROBE = 0x8,
    HXD_REPORT_LOCAL = 0x10,
};
enum {
    HXD_LOCKTYPE_NONE_SHOWN = 1,
    HXD_LOCKTYPE_VG = 2,
    HXD_LOCKTYPE_QS = 4,
    HXD_LOCKTYPE_LUN = 8,
    HXD_LOCKTYPE_NO_LOCK = 16,
};
// The table report of the record on standard output. The cluster flags
// word and "quorum_method" change while a failover time is computed and
// are what they were when it returns.
void display_cluster(cl *c, int report_flags, int verbose, int lock_type, int addr_detail, int lock_vg_form,
                     cl_clogh *log);

// ---- the template's choices -----------------------------------------------

// Marks of the record's network elements that the choices read and set.
enum : uint32_t {
    HXD_BR_SELECTED = 0x1,  // written to the template
    HXD_BR_HIDDEN = 0x2,    // every member new
    HXD_ROUTE_CHOSEN = 0x1,
    HXD_ROUTE_HIDDEN = 0x2,
};

// The heartbeat choice's working values (for the warnings and tests).
struct hb_choice {
    int v4 = 0, v6 = 0;
    bool v4_standby = false, v6_standby = false;
    bool xsub_hb = false;
    bool xsub_nonhb = false;
    bool nonhb_standby = true;
};

// The decisions of a new cluster's template: bridged networks, heartbeat
// subnets and routes (with the warnings on standard error), the lock
// volume group, the cluster-aware volume groups. 0, or -1 after the
// message of a lock disk that cannot be set.
int hxdiscover_new_cluster_choices(cl *c, const discover_opts &o, hb_choice *hb, cl_clogh *log);
// The decisions when nodes are added to an existing cluster: the lock
// volume groups carried over to the added nodes, the heartbeat errors, the
// marks of bridged networks, subnets and volume groups. 0, or -1 after the
// message of a node without the lock volume group or disk.
int hxdiscover_existing_cluster_choices(cl *c, const discover_opts &o, cl_clogh *log);

// 1 when candidate (an interface of node) stands by for the heartbeat
// interface hb, else 0.
int is_net2_standby(const cf_node *node, const cf_net *hb, const cf_net *candidate);
// Undoes the heartbeat choices of one family: keep 1 (IPv4: the IPv6
// choices go) or 2 (IPv6: the IPv4 choices and their routes go), counts
// lowered.
void unset_hb_flags(cl *c, int keep, int *v4, int *v6);
void unset_subnet6_hb_flags_on_net(cl *c, const cf_net *net, int *v6);
// The volume group of the record's first node that becomes the lock, or
// null (5 nodes or more, or no candidate).
cf_vg *choose_lock_device(cl *c, cl_clogh *log);
// Makes disk (of vg when given) every node's first lock volume and names
// its volume group the cluster's first lock group. 0, or -1 after its
// message.
int set_pv_as_cluster_lock(cl *c, const cf_pv *disk, const cf_vg *vg, cl_clogh *log);
// The cluster-aware mark of a volume group for this cluster.
void mark_cluster_vg(cl *c, cf_cl_vg *vg);
