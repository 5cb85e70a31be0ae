// Interface entries and IPv6 address records (hm_intf.h): SIOCGIFCONF
// counting, /proc/net/if_inet6 reading, IPv6 lookups by address and by
// subnet, and the link-state ioctl choice.
#include "utils/linux/hm_intf.h"

#include "utils/core/cl_log_modules.h"
#include "utils/linux/hm_net_retry.h"
#include "utils/core/hm_alloc.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

const hm_addr6_t mcast_ip6_addr = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

namespace {

struct proc_file {
    FILE *f;
    explicit proc_file(const char *path) : f(fopen(path, "re")) {}
    ~proc_file()
    {
        if (f)
            fclose(f);
    }
};

void free_info(void *p) { delete_ip6_system_info(static_cast<ip6_system_info *>(p)); }

int match_subnet(void *data, void *arg)
{
    auto *info = static_cast<ip6_system_info *>(data);
    auto *subnet = static_cast<const uint8_t *>(arg);
    for (int i = 0; i < 16; i++)
        if ((info->addr[i] & info->netmask[i]) != subnet[i])
            return 0;
    return 1;
}

int match_addr(void *data, void *arg)
{
    return memcmp(static_cast<ip6_system_info *>(data)->addr, arg, 16) == 0;
}

} // namespace

int hm_get_interface_count(int s)
{
    for (int room = HM_IFCONF_STEP;; room += HM_IFCONF_STEP) {
        size_t bytes = (size_t)room * sizeof(struct ifreq);
        void *buf = hm_malloc(bytes);
        if (!buf) {
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Failed to gather information on IP addresses: %s\n", strerror(ENOMEM));
            errno = ENOMEM;
            return -1;
        }
        struct ifconf ifc;
        ifc.ifc_len = (int)bytes;
        ifc.ifc_buf = static_cast<char *>(buf);
        int r = hm_ioctl(s, SIOCGIFCONF, &ifc);
        int err = errno;
        hm_free(buf);
        if (r < 0) {
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Failed to gather information on IP addresses: %s\n", strerror(err));
            errno = err;
            return -1;
        }
        if ((size_t)ifc.ifc_len < bytes)
            return ifc.ifc_len / (int)sizeof(struct ifreq);
    }
}

int hm_get_interface6_count(int)
{
    proc_file pf(HM_IF_INET6_PATH);
    if (!pf.f)
        return -1;
    int lines = 0;
    for (int c; (c = fgetc(pf.f)) != EOF;)
        if (c == '\n')
            lines++;
    return lines;
}

int hm_get_interface6_info(int s, cl_list2 *list)
{
    proc_file pf(HM_IF_INET6_PATH);
    if (!pf.f)
        return 0;
    unsigned g[8], ifindex, prefix, scope, flags;
    char name[21];
    while (fscanf(pf.f, "%4x%4x%4x%4x%4x%4x%4x%4x %02x %02x %02x %02x %20s\n", &g[0], &g[1],
                  &g[2], &g[3], &g[4], &g[5], &g[6], &g[7], &ifindex, &prefix, &scope, &flags,
                  name) == 13) {
        if (prefix > 128) {
            cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UNK,
                    "Skipping IPv6 address of %s with prefix length %u\n", name, prefix);
            continue;
        }
        auto *info = static_cast<ip6_system_info *>(hm_alloc(sizeof(ip6_system_info)));
        snprintf(info->if_name, sizeof info->if_name, "%.15s", name);
        info->scope = (int)scope;
        for (int i = 0; i < 8; i++) {
            info->addr[2 * i] = (uint8_t)(g[i] >> 8);
            info->addr[2 * i + 1] = (uint8_t)g[i];
        }
        cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UNK, "Calling SIOCGIFFLAGS for interface %s\n",
                info->if_name);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        memcpy(ifr.ifr_name, info->if_name, sizeof ifr.ifr_name);
        if (hm_ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
            int err = errno;
            cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UNK, "Failed to get flags for interface %s: %s\n",
                    info->if_name, strerror(err));
            delete_ip6_system_info(info);
            errno = err;
            return -1;
        }
        info->if_flags = (uint16_t)ifr.ifr_flags;
        hm_prefix_to_netmask6((int)prefix, info->netmask);
        add_ip6_system_info(list, info);
    }
    return 0;
}

int hm_get_interface6_info_from_subnet6(int s, const uint8_t *subnet, ip6_system_info *info)
{
    cl_list2 *list = cl_list2_create();
    int result = ENOENT;
    if (hm_get_interface6_info(s, list) != 0) {
        cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UNK,
                "hm_get_interface6_info_from_subnet6: Error calling hm_get_interface6_info.\n");
    } else if (ip6_system_info *found = lookup_subnet6_in_ip6_system_info(list, subnet)) {
        *info = *found;
        result = 0;
    }
    cleanup_ip6_system_info(&list);
    return result;
}

int hm_get_interface6_info_from_ip6(int s, const uint8_t *addr, ip6_system_info *info)
{
    // Read afresh on every call: a list kept from an earlier read would
    // miss addresses added since and still show addresses removed since,
    // and the verification of relocatable addresses relies on this answer.
    cl_list2 *list = cl_list2_create();
    int result = -1;
    if (hm_get_interface6_info(s, list) != 0) {
        cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UNK,
                "hm_get_interface6_info_from_ip6: Error calling hm_get_interface6_info.\n");
    } else if (ip6_system_info *found = lookup_ip6_addr_in_ip6_system_info(list, addr)) {
        if (info)
            *info = *found;
        result = 0;
    }
    cleanup_ip6_system_info(&list);
    return result;
}

void add_ip6_system_info(cl_list2 *list, ip6_system_info *info)
{
    cl_list2_element *element = cl_list2_element_create(list, info);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != element);
}

ip6_system_info *lookup_subnet6_in_ip6_system_info(cl_list2 *list, const uint8_t *subnet)
{
    return static_cast<ip6_system_info *>(
        cl_list2_find_return_data(list, match_subnet, const_cast<uint8_t *>(subnet), nullptr));
}

ip6_system_info *lookup_ip6_addr_in_ip6_system_info(cl_list2 *list, const uint8_t *addr)
{
    return static_cast<ip6_system_info *>(
        cl_list2_find_return_data(list, match_addr, const_cast<uint8_t *>(addr), nullptr));
}

void delete_ip6_system_info(ip6_system_info *info) { hm_free(info); }

void cleanup_ip6_system_info(cl_list2 **list)
{
    if (!list || !*list)
        return;
    cl_list2_delete_deep(list, free_info);
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL == *list);
}

int hm_get_mii_ioctl(int s, const char *if_name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", if_name);
    struct ethtool_value ev = {ETHTOOL_GLINK, 0};
    ifr.ifr_data = reinterpret_cast<char *>(&ev);
    if (hm_ioctl(s, SIOCETHTOOL, &ifr) == 0) {
        cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "Interface %s supports the SIOCETHTOOL ioctl\n",
                if_name);
        return SIOCETHTOOL;
    }
    memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
    auto *mii = reinterpret_cast<struct mii_ioctl_data *>(&ifr.ifr_ifru);
    mii->reg_num = MII_BMSR;
    if (hm_ioctl(s, SIOCGMIIPHY, &ifr) == 0) {
        cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "Interface %s supports the SIOCGMIIPHY ioctl\n",
                if_name);
        return SIOCGMIIPHY;
    }
    int err = errno;
    if (err == EINVAL || err == EOPNOTSUPP) {
        cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL,
                "Interface %s does not support SIOCGMIIPHY ioctl, SIOCDEVPRIVATE should be used "
                "instead\n",
                if_name);
        return SIOCDEVPRIVATE;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 1, CL_MOD_UTL,
            "Interface %s received error %d (%s) when querying about SIOCGMIIPHY ioctl\n", if_name,
            err, strerror(err));
    errno = err;
    return -1;
}
