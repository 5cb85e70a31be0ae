// hxdrillpurge: the clean-up after a rehearsal's packages (see
// drill/drill.h). hxdrillclear runs it for rehearsal packages that are not
// running, and after a halt of running ones failed, before hxpurge deletes
// them. The rehearsal packages hxdrillprep makes hold no storage of their
// own, so the clean-up has nothing to unconfigure; what it must make sure
// of is that none of them still runs anywhere (hxpurge would then delete a
// package that still holds what it started), and it says so.
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "drill/drill.h"

int hxdrillpurge_run(int argc, char **argv, cl_clogh *log)
{
    const bool to_log = argc == 3 && strcmp(argv[2], "--log") == 0;
    if ((argc != 2 && !to_log) || argv[1][0] == '-') {
        fputs(HXDRILLPURGE_USAGE, stderr);
        return 1;
    }
    const char *id = argv[1];
    if (!drill_id_valid(id)) {
        fprintf(stderr, "hxdrillpurge: Invalid rehearsal id %s\n", id);
        return 1;
    }
    drill_cluster dc;
    if (drill_open_cluster("hxdrillpurge", &dc, log) != 0)
        return 1;
    std::vector<std::string> lines;
    yo *rec = drill_load_record(dc.clh, id, log);
    if (rec == nullptr)
        lines.push_back("ERROR: No rehearsal " + std::string(id) + " is recorded");
    for (const std::string &primary : drill_string_list(rec, "passed_packages")) {
        pkg *p = cf_lookup_package_by_name(dc.c, primary.c_str());
        std::string name = p != nullptr ? DRILL_PKG_PREFIX + std::to_string(ntohl(p->pkg.pkg_id)) : "";
        pkg *r = p != nullptr ? cf_lookup_package_by_name(dc.c, name.c_str()) : nullptr;
        if (r == nullptr || !(r->flags & CF_PKG_UP))
            continue;
        cf_node *n = r->current_owner != CF_PKG_NO_OWNER ? cf_lookup_node(dc.c, r->current_owner) : nullptr;
        std::string where = n != nullptr ? std::string(n->node.node_name, strnlen(n->node.node_name,
                                                                                  sizeof n->node.node_name))
                                         : "a node";
        lines.push_back("ERROR: Rehearsal package " + name + " still runs on " + where + "; halt it first");
    }
    if (rec != nullptr)
        yo_delete(&rec);
    std::ofstream file;
    if (to_log && drill_mkdirs(drill_rh_dir(id)) == 0)
        file.open(drill_rh_file(id, DRILL_PURGE_LOGS), std::ios::app);
    for (const std::string &l : lines) {
        fprintf(stderr, "hxdrillpurge: %s\n", l.c_str());
        if (file.is_open())
            file << id << "|storage|" << l << "\n";
    }
    return lines.empty() ? 0 : 1;
}
