#include "e2e/support/pkg_control.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "config/bconfig_pkg.h"
#include "config/support/cf_cdb_builder.h"

namespace hmtest {

void add_failover_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                          const FailoverRecord &rec, const std::string &script)
{
    bconfig_pkg v{};
    v.pkg_id = htonl(id);
    if (rec.package_file_form)
        v.spare_8 = htonl(2);
    cdbfx::put_text(v.pkg_name, name);
    v.flags = htonl(rec.flags);
    cdbfx::put_text(v.run_script, script);
    v.run_script_timeout = htonl(60);
    cdbfx::put_text(v.halt_script, script);
    v.halt_script_timeout = htonl(60);
    v.priority = htonl(BCONFIG_PKG_NO_PRIORITY);
    v.successor_halt_timeout = htonl(rec.package_file_form ? uint32_t(BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT) : 60u);
    b.put("/pkgs/" + name, v, encode_bconfig_pkg);
    uint32_t order = 1;
    for (int n : rec.nodes)
        if (n < c.size())
            b.pkg_node(name, c.hostname(n), uint32_t(n + 1), order++);
    b.pkg_service(name, name + "_svc", id * 10 + 1, 10);
}

void add_failover_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                          uint32_t flags, const std::string &script)
{
    add_failover_package(b, c, name, id, FailoverRecord{flags | BCONFIG_PKG_MODULAR}, script);
}

bool write_control_script(const std::string &path, const std::string &times)
{
    const char *dir = getenv("HM_TEST_BIN_DIR");
    const std::string bin = dir != nullptr ? dir : ".";
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n";
    if (!times.empty())
        f << "t0=$(date +%s%N)\n";
    f << "case \"$1\" in\n"
      << "start) " << bin << "/hxsvcstart \"${HM_PACKAGE}_svc\" 'sleep 1000' ;;\n"
      << "stop) " << bin << "/hxsvcstop \"${HM_PACKAGE}_svc\" ;;\n"
      << "*) false ;;\n"
      << "esac\n"
      << "rc=$?\n";
    if (!times.empty())
        f << "echo \"$1 $(( $(date +%s%N) - t0 ))\" >> '" << times << "'\n";
    f << "exit $rc\n";
    f.close();
    return f.good() && chmod(path.c_str(), 0755) == 0;
}

bool set_empty_sbin(TestCluster &c, int node)
{
    const std::string sbin = c.node_dir(node) + "/sbin";
    if (mkdir(sbin.c_str(), 0755) != 0)
        return false;
    c.set_platform_var(node, "HMSBIN", sbin);
    return true;
}

} // namespace hmtest
