// The detach file of the IP layer: written at a detached halt, taken back
// at the next start, swept by hxlinkd_sweep (see hxlinkd_ip.h).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ip_internal.h"
#include "netsen/hxlinkd_sdb.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

using namespace hxlinkd_ip_detail;

namespace {

// Holds the detach file's lock file for its lifetime (fd -1: not held).
struct detach_lock {
    int fd = -1;
    explicit detach_lock(cl_clogh *log)
    {
        char path[PLATFORM_VAR_BUF_SIZE];
        if (expand_platform_vars(HXLINKD_DETACH_FILE ".lck", path, sizeof path) != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_NET, "Unable to find the detach file's directory.\n");
            return;
        }
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_NET, "Unable to open %s: %s\n", path, strerror(errno));
            return;
        }
        // Bounded: 300 tries 100 ms apart.
        for (int i = 0; i < 300; i++) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            usleep(100000);
        }
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_NET, "Unable to lock %s: %s\n", path, strerror(errno));
        close(fd);
        fd = -1;
    }
    ~detach_lock()
    {
        if (fd >= 0)
            close(fd);
    }
    detach_lock(const detach_lock &) = delete;
    detach_lock &operator=(const detach_lock &) = delete;
};

std::string detach_path()
{
    char path[PLATFORM_VAR_BUF_SIZE];
    return expand_platform_vars(HXLINKD_DETACH_FILE, path, sizeof path) == 0 ? path : "";
}

const char *text_of(yo *map, const char *key)
{
    yo *n = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

yo *list_of(yo *map, const char *key)
{
    yo *n = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
    return n != nullptr && yo_is_list(n) ? n : nullptr;
}

std::vector<yo *> elements(yo *list)
{
    std::vector<yo *> out;
    if (list != nullptr)
        for (cl_list2_element *el = yo_get_list(list)->first; el != nullptr; el = el->next)
            out.push_back(static_cast<yo *>(el->data));
    return out;
}

// A lif index in decimal, 0..9999; -1 otherwise.
int lif_of(const char *t)
{
    if (t == nullptr || *t == '\0' || strlen(t) > 4)
        return -1;
    for (const char *p = t; *p; p++)
        if (*p < '0' || *p > '9')
            return -1;
    return atoi(t);
}

// Reads the detach file: 0 with *file (null: no file), -1 when it exists
// but cannot be read as a map; a file that does not parse is set aside as
// "<file>.bad".
int read_detach_file(yo **file, cl_clogh *log)
{
    *file = nullptr;
    int rc = yo_read_file(HXLINKD_DETACH_FILE, file);
    if (rc == 0 && (*file == nullptr || yo_is_map(*file)))
        return 0;
    int err = errno;
    yo_delete(file);
    std::string path = detach_path();
    if (rc != 0 && err != EINVAL) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_NET, "Unable to read %s: %s\n", path.c_str(), strerror(err));
        return -1;
    }
    std::string bad = path + ".bad";
    if (rename(path.c_str(), bad.c_str()) == 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_NET, "The detach file %s does not parse; it was renamed %s.\n",
                path.c_str(), bad.c_str());
    else
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_NET, "The detach file %s does not parse and cannot be renamed: %s\n",
                path.c_str(), strerror(errno));
    return -1;
}

yo *text_node(const std::string &t) { return yo_string_create(t.c_str()); }

// Whether the system still holds the address of a detach entry.
void reattach_one(yo *e, const char *package)
{
    const char *addr = text_of(e, "ip_addr");
    const char *subnet = text_of(e, "subnet");
    const char *intf_name = text_of(e, "interface");
    int lif = lif_of(text_of(e, "lif_index"));
    NET(2, "validate_and_reattach_ip_obj: ip_addr = %s, subnet = %s,interface = %s, lif_index = %d\n",
        addr != nullptr ? addr : "", subnet != nullptr ? subnet : "", intf_name != nullptr ? intf_name : "", lif);
    std::string a = hxlinkd_ip_canonical(addr);
    std::string s = hxlinkd_ip_canonical(subnet);
    int ipv6 = a.find(':') != std::string::npos;
    hxlinkd_subnet *sub = s.empty() ? nullptr : hxlinkd_ip_lookup_subnet(s.c_str());
    bool usable = !a.empty() && intf_name != nullptr && lif >= 0 && (ipv6 ? lif == 0 : lif > 0) && sub != nullptr &&
                  sub->ipv6 == ipv6 && strcmp(sub->interface->name, intf_name) == 0 &&
                  hxlinkd_ip_lookup_ip_by_addr_str(a.c_str(), s.c_str()) == nullptr;
    if (usable)
        usable = (ipv6 ? sys.verify_ip6(a.c_str(), intf_name, lif) : sys.verify_ip(a.c_str(), intf_name, lif)) == 1;
    if (!usable) {
        NET(0,
            "IP address %s configured in the package %s does not exist on intf %s.\nThe IP will not be re-attached. "
            "The package may not run properly, halt and restart the package.",
            addr != nullptr ? addr : "", package, intf_name != nullptr ? intf_name : "");
        return;
    }
    NET(2, "IP address %s to be re-attached exists on intf %s.\n", a.c_str(), intf_name);
    add_ip(a, sub, 0, lif, package);
    cl_map *entry = cl_map_create();
    cl_map_set_value(entry, "address", a.c_str());
    cl_map_set_value(entry, "package", package);
    hxlinkd_sdb_create_and_set_ip_entry(entry);
    cl_map_delete(&entry);
}

} // namespace

int hxlinkd_write_reloc_ips_to_file(void)
{
    yo *packages = yo_list_create();
    yo *intfs = yo_list_create();
    for (auto &intf : hxlinkd_ip_primary_intfs) {
        NET(3, "all_intf_reloc_ips_to_yo: Checking pri intf %s\n", intf->name);
        if (yo_list_find_by_value(intfs, "primary_interface", intf->name) == nullptr) {
            yo *m = yo_map_create();
            yo_map_set(m, "primary_interface", text_node(intf->name));
            int failure = !intf->ip_up ? 2 : !intf->link_up ? 1 : intf->disabled ? 3 : 0;
            yo_map_set(m, "primary_interface_failure", text_node(std::to_string(failure)));
            yo_list_append(intfs, m);
        }
        for (auto &s : intf->subnets_on_intf)
            for (auto &ip : s->ips) {
                if (ip->is_stationary)
                    continue;
                std::string pkg = name_of(ip->package, sizeof ip->package);
                NET(3, "Creating yo obj for pkg %s 's IP %s of subnet %s on intf %s, lif %d\n", pkg.c_str(),
                    ip->address.c_str(), s->subnet.c_str(), intf->name, ip->lif_index);
                yo *p = yo_list_find_by_value(packages, "package_name", pkg.c_str());
                if (p == nullptr) {
                    p = yo_map_create();
                    yo_map_set(p, "package_name", text_node(pkg));
                    yo_map_set(p, "ips", yo_list_create());
                    yo_list_append(packages, p);
                }
                yo *e = yo_map_create();
                yo_map_set(e, "ip_addr", text_node(ip->address));
                yo_map_set(e, "subnet", text_node(s->subnet));
                yo_map_set(e, "netmask", text_node(s->netmask));
                yo_map_set(e, "interface", text_node(intf->name));
                yo_map_set(e, "lif_index", text_node(std::to_string(ip->lif_index)));
                yo_list_append(yo_map_get(p, "ips"), e);
            }
    }
    yo *file = yo_map_create();
    if (yo_list_size(packages) > 0)
        yo_map_set(file, "packages", packages);
    else
        yo_delete(&packages);
    if (yo_list_size(intfs) > 0)
        yo_map_set(file, "primary_interfaces", intfs);
    else
        yo_delete(&intfs);
    int rc = 0;
    if (yo_map_get(file, "packages") != nullptr || yo_map_get(file, "primary_interfaces") != nullptr) {
        NET(3, "Writing reloc IP's to %s\n", HXLINKD_DETACH_FILE);
        detach_lock lock(nullptr);
        if (yo_write_to_file(HXLINKD_DETACH_FILE, file) != 0) {
            NET_EXTERNAL(0, "Unable to write the detach file %s: %s; the package addresses stay configured but will "
                            "not be taken back.\n",
                         HXLINKD_DETACH_FILE, strerror(errno));
            rc = -1;
        }
    }
    yo_delete(&file);
    return rc;
}

int validate_and_reattach_ips(void)
{
    detach_lock lock(nullptr);
    yo *file = nullptr;
    if (read_detach_file(&file, nullptr) != 0)
        return 1;
    if (file == nullptr) {
        NET(2, "validate_and_reattach_ips: no ip file to re-attach.\n");
        return 0;
    }
    for (yo *p : elements(list_of(file, "packages"))) {
        const char *package = text_of(p, "package_name");
        for (yo *e : elements(list_of(p, "ips")))
            reattach_one(e, package != nullptr ? package : "");
    }
    yo_delete(&file);
    std::string path = detach_path();
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        NET_EXTERNAL(0, "Unable to remove %s: %s\n", path.c_str(), strerror(errno));
    return 1;
}

// hxlinkd_sweep.
namespace {

int sweep_remove(yo *e, cl_clogh *log)
{
    const char *addr = text_of(e, "ip_addr");
    const char *subnet = text_of(e, "subnet");
    const char *netmask = text_of(e, "netmask");
    const char *intf = text_of(e, "interface");
    int lif = lif_of(text_of(e, "lif_index"));
    if (addr == nullptr || subnet == nullptr || netmask == nullptr || intf == nullptr || lif < 0 ||
        strlen(intf) >= 16) {
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_NET, "ERROR: An address entry of the detach file is incomplete.\n");
        return EINVAL;
    }
    char name[64];
    if (lif != 0)
        snprintf(name, sizeof name, "%s:%d", intf, lif);
    else
        snprintf(name, sizeof name, "%s", intf);
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_NET, "Removing IP address %s\n", addr);
    int rc = EINVAL;
    if (strchr(addr, ':') != nullptr) {
        uint8_t s6[16], a6[16], m6[16];
        std::string a = addr, s = subnet, m = netmask;
        for (std::string *t : {&a, &s, &m})
            if (t->find('/') != std::string::npos)
                t->resize(t->find('/'));
        if (hm_inet_pton(AF_INET6, s.c_str(), s6) == 1 && hm_inet_pton(AF_INET6, a.c_str(), a6) == 1 &&
            hm_inet_pton(AF_INET6, m.c_str(), m6) == 1 && lif == 0)
            rc = sys.delete_ip6(s6, a6, m6, name);
    } else {
        in_addr_t s4, a4;
        // A package's IPv4 address lives on an alias, never on lif 0.
        if (hm_inet_pton(AF_INET, subnet, &s4) == 1 && hm_inet_pton(AF_INET, addr, &a4) == 1 && a4 != 0 && lif > 0)
            rc = sys.delete_ip(s4, a4, name);
    }
    if (rc != 0 && rc != EADDRNOTAVAIL)
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_NET, "ERROR: Failed to remove ip: %s from subnet %s (ret = %d)\n", addr,
                subnet, rc);
    else
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_NET, "Removed IP address %s from subnet %s\n", addr, subnet);
    return rc == EADDRNOTAVAIL ? 0 : rc;
}

} // namespace

int hxlinkd_sweep_package(const char *package, cl_clogh *log)
{
    detach_lock lock(log);
    if (lock.fd < 0)
        return 1;
    yo *file = nullptr;
    if (read_detach_file(&file, log) != 0)
        return 1;
    yo *packages = list_of(file, "packages");
    yo *entry = nullptr;
    for (yo *p : elements(packages)) {
        const char *name = text_of(p, "package_name");
        if (name != nullptr && strcmp(name, package) == 0) {
            entry = p;
            break;
        }
    }
    if (entry == nullptr) {
        yo_delete(&file);
        return 0;
    }
    int fd4 = hxlinkd_ip_fd4, fd6 = hxlinkd_ip_fd6;
    hxlinkd_ip_fd4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (hxlinkd_ip_fd4 < 0) {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_NET, "ERROR: Unable to open IPv4 socket\n");
        hxlinkd_ip_fd4 = fd4;
        yo_delete(&file);
        return 1;
    }
    bool six = ipv6_enabled() != 0;
    hxlinkd_ip_fd6 = six ? socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (six && hxlinkd_ip_fd6 < 0) {
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_NET, "ERROR: Unable to open IPv6 socket\n");
        close(hxlinkd_ip_fd4);
        hxlinkd_ip_fd4 = fd4;
        hxlinkd_ip_fd6 = fd6;
        yo_delete(&file);
        return 1;
    }
    // Removed addresses leave the entry; one that could not be removed
    // stays with its package, so that a later sweep can try again.
    yo *ips = list_of(entry, "ips");
    int failed = 0;
    for (yo *e : elements(ips))
        if (sweep_remove(e, log) == 0)
            yo_delete(&e);
        else
            failed++;
    close(hxlinkd_ip_fd4);
    if (hxlinkd_ip_fd6 >= 0)
        close(hxlinkd_ip_fd6);
    hxlinkd_ip_fd4 = fd4;
    hxlinkd_ip_fd6 = fd6;
    if (failed == 0) {
        yo_delete(&entry);
        if (yo_list_size(packages) == 0)
            yo_delete(&packages);
    }
    int rc = 0;
    std::string path = detach_path();
    if (list_of(file, "packages") == nullptr && list_of(file, "primary_interfaces") == nullptr) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            rc = -1;
    } else if (yo_write_to_file(HXLINKD_DETACH_FILE, file) != 0) {
        rc = -1;
    }
    if (rc != 0)
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_NET, "ERROR: Unable to rewrite %s: %s\n", path.c_str(), strerror(errno));
    yo_delete(&file);
    return failed > 0 || rc != 0 ? 1 : 0;
}
