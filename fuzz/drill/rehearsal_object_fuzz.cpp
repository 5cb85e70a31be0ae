// Arbitrary bytes as committed values of "/rehearsal", as hxdrilld is
// told of them, and as the commands read the object. The input is split at
// each NUL into a sequence of changes (an empty part deletes the object);
// the daemon's world is a small cluster record (this host "nodeA"; p1, p2
// with rehearsal packages DRxR_1, DRxR_2 first on nodeA, p3's DRxR_3 on
// nodeB) and children that are recorded and end at once with status 0, so
// every queued rehearsal runs its state machine. Nothing may crash, read
// past a value or leak, and:
//  - the daemon's record only ever holds entries of valid rehearsal ids,
//    each id once, and every entry's package list is a list of maps;
//  - the commands' reading of each value: a record found for an id is
//    gone after the removal of that id, and the other records stay.
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "drill/drill.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace {

std::string run_dir;
pid_t next_pid = 1000;
std::set<pid_t> running;

pid_t spawn(const rhl_command &, const std::string &, cl *)
{
    running.insert(next_pid);
    return next_pid++;
}

pid_t setres(const char *)
{
    running.insert(next_pid);
    return next_pid++;
}

int reap(pid_t pid, int *status)
{
    if (running.erase(pid) == 0)
        return -1;
    *status = 0;
    return 1;
}

int load(cl **out, int)
{
    cl *c = fx::new_cluster(7, "drill");
    fx::add_node(c, 1, "nodeA");
    fx::add_node(c, 2, "nodeB");
    struct P {
        uint32_t id;
        const char *name;
        uint32_t first;
    } pkgs[] = {{1, "p1", 1}, {2, "p2", 1}, {3, "p3", 2}, {101, "DRxR_1", 1}, {102, "DRxR_2", 1}, {103, "DRxR_3", 2}};
    for (const P &d : pkgs) {
        pkg *p = fx::add_pkg(c, d.id, d.name);
        fx::add_pkg_node(p, d.first, 1);
        fx::add_pkg_node(p, d.first == 1 ? 2 : 1, 2);
    }
    *out = c;
    return 0;
}

time_t now() { return 5000; }
std::string host() { return "nodeA"; }

const hxdrilld_ops kOps = {spawn, setres, reap, load, now, host};

void setup()
{
    run_dir = hmfuzz::scratch_dir("rehearsal_object_fuzz");
    std::ofstream(run_dir + "/hxcluster.conf") << "HMRUN=" << run_dir << "\nHMSBIN=" << run_dir << "/sbin\n";
    platform_vars_set_file_for_test((run_dir + "/hxcluster.conf").c_str());
    hxdrilld_set_ops(&kOps);
}

void check_record()
{
    std::set<std::string> ids;
    for (yo *rh : drill::items(drill::list(hxdrilld_record(), "rehearsal_list"))) {
        const char *id = yo_is_map(rh) ? drill::str(rh, "rehearsal_id") : nullptr;
        if (!drill_id_valid(id) || !ids.insert(id).second)
            abort();
        for (yo *p : drill::items(drill::list(rh, "drr_pkg_list")))
            if (!yo_is_map(p))
                abort();
    }
}

// The commands' side: each record's id removed from a copy of the value.
void check_commands(const std::string &value)
{
    yo *v = drill::map_from_value(value.data(), value.size());
    if (v == nullptr)
        return;
    // Each id once, in the order of its first record.
    std::vector<std::string> ids;
    for (yo *r : drill::maps(drill::list(v, "rehearsal_ids")))
        if (const char *id = drill::str(r, "rehearsal_id"))
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    for (size_t i = 0; i < ids.size(); i++) {
        remove_rehearsal_object_yo(drill::list(v, "rehearsal_ids"), ids[i].c_str());
        if (rehearsal_package_list(v, ids[i].c_str()) != nullptr)
            abort();
        for (size_t j = i + 1; j < ids.size(); j++)
            if (rehearsal_package_list(v, ids[j].c_str()) == nullptr)
                abort();
    }
    yo_delete(&v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    static bool once = [] {
        setup();
        return true;
    }();
    (void)once;
    hxdrilld_set_record(nullptr);
    running.clear();
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= all.size()) {
        size_t nul = all.find('\0', at);
        std::string part = all.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        if (part.empty()) {
            hxdrilld_rehearsal_deleted();
        } else {
            hxdrilld_rehearsal_changed(part.c_str(), part.size());
            // The children end: the state machine takes each step.
            for (int i = 0; i < 16 && !running.empty(); i++) {
                hxdrilld_sigchld_flag();
                check_sig_child();
            }
            check_commands(part);
        }
        check_record();
        if (nul == std::string::npos)
            break;
        at = nul + 1;
    }
    hxdrilld_set_record(nullptr);
    return 0;
}
