// An in-process stand-in for the nodes' configuration daemons as far as the
// storage engine needs them: the disk query (op 52) and the volume-group
// query (op 24), answered from fixed per-node records over socket pairs
// handed to the engine through its transport seam. One thread serves every
// connection; a reply is held back by a delay per disk asked (a full scan:
// per disk reported) without holding up other connections. Knobs make a
// node old-format (532-byte descriptors, version-21 ids), answer more or
// fewer descriptors than asked, send a malformed reply or half of one, or
// stay silent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/discovery/cf_storage_query.h"

namespace hmtest {

struct StorVg {
    cf_vgd vgd{};
    std::vector<cf_pvd> pvs;
    std::vector<cf_lvd> lvs;
};

struct StorNode {
    std::vector<cf_diskd> disks; // what a scan reports; queries are answered from these by device file
    std::vector<StorVg> vgs;
    int delay_ms_per_disk = 0;
    uint32_t version = 33;
    uint32_t diskd_size = CF_DISKD_SIZE;
    int extra = 0;          // descriptors beyond those asked
    int fewer = 0;          // descriptors fewer than asked
    bool silent = false;    // nothing answered
    bool silent_scan = false; // a disk scan (no descriptors) unanswered
    bool malformed = false; // disk replies whose chain leaves the message
    bool half_reply = false; // replies cut off halfway, the rest never sent
    bool refuse_extra = false; // connections beyond the first refused
    int ignore_disk_queries = 0; // this many disk queries left unanswered first
    // Counters, read by tests.
    std::atomic<int> conns{0}, max_conns{0}, disk_requests{0}, vg_requests{0}, scans{0};
    std::atomic<int> max_batch{0};
    std::mutex m;
    std::vector<int> batches; // descriptors asked per disk query, in arrival order
    std::vector<std::string> batch_firsts; // device file of each query's first descriptor
    // disks by device file (the last of equal names), rebuilt when the counts differ
    std::unordered_map<std::string, size_t> by_name;
};

class StorStandin {
  public:
    StorStandin();
    ~StorStandin();
    StorStandin(const StorStandin &) = delete;
    StorStandin &operator=(const StorStandin &) = delete;

    // The node named name (created empty on first use).
    StorNode &node(const std::string &name);
    // A disk on the node: device file, serial number, id.
    static cf_diskd disk(const char *dev, const char *ssn = "", const char *id = "", uint32_t flags = 0);
    // Installs the stand-in as the engine's transport (removed on destruction).
    void install();

  private:
    struct Conn;
    static int open_primary(void *ctx, cl_com_handle *, const cf_node *n, cl_com_handle **nh, int *fd, cl_clogh *);
    static int open_extra(void *ctx, cl_com_handle *, const cf_node *n, int *fd, cl_clogh *);
    static void close_extra(void *ctx, cl_com_handle *, int fd, cl_clogh *);
    static void close_primary(void *ctx, cl_com_handle *, int fd, int, cl_clogh *);
    int open(const cf_node *n, bool primary, int *fd);
    void serve();
    std::vector<uint8_t> answer(StorNode &sn, const std::vector<uint8_t> &req, int *delay_ms);

    std::mutex mu_;
    std::map<std::string, std::unique_ptr<StorNode>> nodes_;
    std::vector<std::unique_ptr<Conn>> conns_; // guarded by mu_
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    cf_stor_transport transport_{};
    bool installed_ = false;
};

} // namespace hmtest
