// hxcopy [-rv] [[source_node:]source_file ...] [dest_node:]dest_file
// Copies files (and with -r directory trees) between nodes through their
// configuration daemons; see cmd/hxcopy.h.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/hxcopy.h"
#include "config/model/cf_cache.h"

namespace {

[[noreturn]] void print_usage_and_exit()
{
    fprintf(stderr, "Usage: hxcopy [-rv] [ [source_node:]source_file ... ] [dest_node:]dest_file\n");
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "hxcopy: Must be root to run this command.\n");
        return 1;
    }
    if (argc < 3)
        print_usage_and_exit();
    hxcopy_opts o;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "rv")) != -1) {
        if (c == 'r')
            o.recursive = 1;
        else if (c == 'v')
            o.verbose = 1;
        else
            print_usage_and_exit();
    }
    int count = argc - optind;
    // At least one source and the destination; the table holds 1024.
    if (count < 2 || count > HXCOPY_OPERANDS_MAX)
        print_usage_and_exit();
    if (cf_init("hxcopy") != 0) {
        fprintf(stderr, "hxcopy: Unable to initialize config library: %s\n", strerror(errno));
        return 1;
    }
    hxcopy_setup_log();

    std::vector<hxcopy_operand> ops(static_cast<size_t>(count));
    if (process_destination(argv[argc - 1], &ops[0].node, &ops[0].path) != 0)
        return 1;
    for (int i = 0; i < count - 1; i++)
        if (process_source(argv[optind + i], &ops[size_t(i) + 1].node, &ops[size_t(i) + 1].path) != 0)
            return 1;

    std::vector<std::string> nodes;
    for (const hxcopy_operand &op : ops)
        nodes.push_back(op.node);
    search_for_nodes(nodes, o.log);

    hxcopy_operand &dst = ops[0];
    if (validate_destination(dst.node.c_str(), dst.path.c_str(), count, &dst.is_dir, o) != 0)
        return 1;
    for (size_t i = 1; i < ops.size(); i++)
        if (validate_source(ops[i].node.c_str(), ops[i].path.c_str(), dst.node.c_str(), dst.path.c_str(),
                            dst.is_dir, &ops[i].is_dir, o) != 0)
            return 1;

    int result = 0;
    for (size_t i = 1; i < ops.size(); i++) {
        const hxcopy_operand &src = ops[i];
        std::string target = dst.path;
        if (src.is_dir || dst.is_dir) {
            char buf[HXCOPY_PATH_MAX + 1];
            if (get_file_path(buf, dst.path.c_str(), hxcopy_base_name(src.path).c_str()) != 0) {
                fprintf(stderr, "hxcopy: Destination file name is invalid.\n");
                result = -1;
                continue;
            }
            target = buf;
        }
        int rc = src.is_dir ? copy_remote_dir(src.node.c_str(), src.path.c_str(), dst.node.c_str(), target.c_str(), o)
                            : copy_remote_file(src.node.c_str(), src.path.c_str(), dst.node.c_str(), target.c_str(), o);
        if (rc != 0)
            result = -1;
    }
    return result == 0 ? 0 : 255;
}
