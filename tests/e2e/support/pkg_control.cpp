#include "e2e/support/pkg_control.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hmtest {

namespace {

// The package's record and its nodes.
void put_record(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id, const FailoverRecord &rec,
                const std::string &script)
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
}

} // namespace

void add_failover_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                          const FailoverRecord &rec, const std::string &script)
{
    put_record(b, c, name, id, rec, script);
    b.pkg_service(name, name + "_svc", id * 10 + 1, 10);
}

void add_failover_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                          uint32_t flags, const std::string &script)
{
    add_failover_package(b, c, name, id, FailoverRecord{flags | BCONFIG_PKG_MODULAR}, script);
}

bool write_control_script(const std::string &path, const std::string &times)
{
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n";
    if (!times.empty())
        f << "t0=$(date +%s%N)\n";
    f << "case \"$1\" in\n"
      << "start) " << installed_program("hxsvcstart") << " \"${HM_PACKAGE}_svc\" 'sleep 1000' ;;\n"
      << "stop) " << installed_program("hxsvcstop") << " \"${HM_PACKAGE}_svc\" ;;\n"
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

bool set_script_sbin(TestCluster &c, int node)
{
    if (!set_empty_sbin(c, node))
        return false;
    for (const char *p : {"hxnetset", "hxsvcstart", "hxsvcstop", "hxgresget"})
        if (symlink(installed_program(p).c_str(), (c.node_dir(node) + "/sbin/" + p).c_str()) != 0)
            return false;
    return true;
}

bool use_package_daemons(TestCluster &c, HxcoredNodes &h)
{
    for (int n = 0; n < c.size(); n++)
        if (symlink(program_path("hxcored").c_str(), (c.lbin(n) + "/hxcored").c_str()) != 0)
            return false;
    h.use_hxcfgd();
    h.set_auto_start_timeout_s(120);
    return true;
}

bool prepare_package_node(TestCluster &c, HxcoredNodes &h, int node)
{
    c.set_platform_var(node, "HXCORED_PKG_LOG_LEVEL", "1");
    if (!set_empty_sbin(c, node))
        return false;
    h.prepare(node);
    return true;
}

::testing::AssertionResult package_cluster_up(TestCluster &c, const HxcoredNodes &h)
{
    using namespace std::chrono_literals;
    CommandResult r = c.run(0, {program_path("hxclusterup")}, 180s);
    if (r.status != 0)
        return ::testing::AssertionFailure() << "hxclusterup answered " << r.status << ":\n" << r.output;
    for (int n = 0; n < 3; n++) {
        if (!h.wait_log(n, "3 nodes have formed a new cluster", 90s))
            return ::testing::AssertionFailure() << n << "\n" << h.log(n);
        if (!h.wait_log(n, "Completion of package manager reconfiguration.", 60s))
            return ::testing::AssertionFailure() << n << "\n" << h.log(n);
    }
    return ::testing::AssertionSuccess();
}

PackageMaps package_maps(TestCluster &c, int node, const std::string &package_file)
{
    static int seq = 0;
    const std::string base = c.node_dir(node) + "/package_maps." + std::to_string(++seq);
    {
        std::ofstream f(base + ".conf", std::ios::trunc);
        f << package_file;
    }
    int rc = c.run_in_node(node, [&] {
        LogCapture log;
        config_value *root = nullptr;
        if (cf_parse_package_file((base + ".conf").c_str(), &root, nullptr, nullptr, 1, nullptr) != 0 ||
            root == nullptr) {
            std::ofstream f(base + ".errors", std::ios::trunc);
            for (const auto &l : log.lines())
                f << l.text;
            return 1;
        }
        pkg p{};
        cf_save_pkg_config(root, &p);
        cf_save_pkg_prefixes(root, &p);
        bool ok = true;
        for (auto [y, suffix] : {std::pair<yo *, const char *>{p.attributes, ".attributes"}, {p.prefixes, ".prefixes"}}) {
            size_t len = 0;
            char *text = y != nullptr ? yo_serialize(y, &len) : nullptr;
            ok = ok && text != nullptr;
            if (text != nullptr)
                std::ofstream(base + suffix, std::ios::trunc) << text;
            hm_free(text);
        }
        yo_delete(&p.attributes);
        yo_delete(&p.prefixes);
        cf_delete_config_value(root);
        return ok ? 0 : 1;
    });
    if (rc != 0)
        throw std::runtime_error("package file refused on node " + std::to_string(node) + ":\n" + package_file +
                                 slurp(base + ".errors"));
    return {slurp(base + ".attributes"), slurp(base + ".prefixes")};
}

void add_modular_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                         const FailoverRecord &rec, const PackageMaps &maps, const std::string &log)
{
    const std::string mcs = c.hmconf(0) + "/scripts/mscripts/master_control_script.sh";
    put_record(b, c, name, id, FailoverRecord{rec.flags | BCONFIG_PKG_MODULAR, rec.nodes, rec.package_file_form}, mcs);
    b.text("/pkgs/" + name + "/config", maps.attributes);
    b.text("/pkgs/" + name + "/prefixes", maps.prefixes);
    b.text("/pkgs/" + name + "/script_log_file", log);
    yo *attrs = yo_unserialize(maps.attributes.c_str(), 0);
    yo *services = attrs != nullptr ? yo_map_get(attrs, "service_name") : nullptr;
    uint32_t n = 0;
    if (services != nullptr && yo_is_list(services))
        for (cl_list2_element *e = yo_get_list(services)->first; e != nullptr; e = e->next) {
            yo *m = static_cast<yo *>(e->data);
            const char *svc = yo_get_string(m, "service_name");
            const char *halt = yo_get_string(m, "service_halt_timeout");
            const char *fail_fast = yo_get_string(m, "service_fail_fast_enabled");
            if (svc == nullptr)
                continue;
            b.pkg_service(name, svc, id * 10 + ++n, halt != nullptr ? uint32_t(atoi(halt)) : 300,
                          fail_fast != nullptr && strcmp(fail_fast, "yes") == 0 ? 0x8u : 0u);
        }
    if (attrs != nullptr)
        yo_delete(&attrs);
}

namespace {

// The time of a log line's first three words ("2024-03-01 12:00:00.123456
// +0100"), in nanoseconds since the epoch; -1 when they are not one.
long long line_time(const std::string &date, const std::string &clock, const std::string &zone)
{
    struct tm tm{};
    const std::string whole = date + " " + clock.substr(0, clock.find('.'));
    const char *end = strptime(whole.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    const size_t dot = clock.find('.');
    if (end == nullptr || *end != '\0' || dot == std::string::npos || zone.size() != 5 ||
        (zone[0] != '+' && zone[0] != '-') || zone.find_first_not_of("0123456789", 1) != std::string::npos ||
        clock.find_first_not_of("0123456789", dot + 1) != std::string::npos)
        return -1;
    const long long offset = (std::stoll(zone.substr(1, 2)) * 3600 + std::stoll(zone.substr(3, 2)) * 60) *
                             (zone[0] == '-' ? -1 : 1);
    const std::string frac = (clock.substr(dot + 1) + "000000000").substr(0, 9);
    return (static_cast<long long>(timegm(&tm)) - offset) * 1000000000LL + std::stoll(frac);
}

} // namespace

std::vector<ScriptRun> read_script_runs(const std::string &log)
{
    std::vector<ScriptRun> out;
    std::map<std::string, ScriptRun> open; // by node and process
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        std::string date, clock, zone, host, who, word, pkg, action, what;
        if (!(w >> date >> clock >> zone >> host >> who >> word >> pkg >> action >> what) || word != "Package" ||
            who.rfind("master_control_script.sh[", 0) != 0 || pkg.empty() || pkg.back() != ':')
            continue;
        pkg.pop_back();
        const long long t = line_time(date, clock, zone);
        const std::string key = host + " " + who;
        std::string rest;
        std::getline(w, rest);
        if (what == "begins") {
            ScriptRun r;
            r.action = action;
            r.pkg = pkg;
            r.host = host;
            r.start = t;
            const std::string tag = " (halt reason ";
            if (rest.rfind(tag, 0) == 0 && rest.back() == ')')
                r.reason = rest.substr(tag.size(), rest.size() - tag.size() - 1);
            open[key] = r;
        } else if (what == "ends" && open.count(key) != 0) {
            ScriptRun r = open[key];
            open.erase(key);
            r.end = t;
            std::istringstream st(rest);
            std::string with, status;
            if (st >> with >> status >> r.rc && r.action == action && r.pkg == pkg)
                out.push_back(r);
        }
    }
    return out;
}

} // namespace hmtest
