// hxnetset (see hxnetset.h).
#include "cmd/hxnetset.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "netsen/hxlinkd_client.h"

void hxnetset_usage(const char *cmd, FILE *err)
{
    fprintf(err,
            "usage: %s [-v] {-a | -r | -t} -i { IP_address subnet_name | IPv6_address IPv6_subnet }\n\n"
            "       %s [-v] {-d | -e} LAN_name\n",
            cmd, cmd);
}

int modnet_parse_args(const char *cmd, int argc, char **argv, hxnetset_args *out, FILE *err)
{
    bool v = false, action = false, i = false, ed = false;
    optind = 0; // a fresh scan (glibc), also when called again
    opterr = 0;
    auto usage = [&] {
        hxnetset_usage(cmd, err);
        return 1;
    };
    for (int c; (c = getopt(argc, argv, "varti:e:d:")) != -1;) {
        switch (c) {
        case 'v':
            if (v)
                return usage();
            v = true;
            break;
        case 'a':
        case 't':
        case 'r':
            if (action || i || ed)
                return usage();
            action = true;
            out->action = char(c);
            break;
        case 'i':
            if (i || ed)
                return usage();
            i = true;
            out->address = optarg;
            break;
        case 'e':
        case 'd':
            if (action || i || ed)
                return usage();
            ed = true;
            out->action = char(c);
            out->interface = optarg;
            break;
        default:
            return usage();
        }
    }
    if (ed)
        return 0;
    if (!action || !i || argc - optind != 1)
        return usage();
    out->subnet = argv[optind];
    const std::string &a = out->address, &s = out->subnet;
    if ((s.find(':') != std::string::npos && a.find('.') != std::string::npos) ||
        (s.find('.') != std::string::npos && a.find(':') != std::string::npos)) {
        fprintf(err, "%s: Improper combination of IP address and subnet\n", cmd);
        return usage();
    }
    if (a.empty() || s.empty()) {
        fprintf(err, "%s: The -i option must be specified with non-zero arguments.\n", cmd);
        return usage();
    }
    return 0;
}

void print_net_instruction(const char *cmd, int e, FILE *err)
{
    switch (e) {
    case ENOENT:
        fprintf(err, "%s: Use the \"ifconfig\" or \"ip\" command to list the configured subnets.\n", cmd);
        break;
    case EACCES:
        fprintf(err, "%s: Only root users can perform this command.\n", cmd);
        break;
    case EFAULT:
        fprintf(err, "%s: Please refer to syslog for more details.\n", cmd);
        break;
    case EEXIST:
    case EADDRNOTAVAIL:
        fprintf(err, "%s: Use the \"ifconfig\" or \"ip\" command to check the configured IP addresses\nfor the subnet.\n",
                cmd);
        break;
    case ECOMM:
        fprintf(err, "%s: Use the \"hxnodeup\" command to start the daemon on this node.\n", cmd);
        break;
    default:
        break;
    }
}

int handle_net_error(const char *cmd, int e, const char *subnet, const char *address, const char *interface, FILE *err)
{
    switch (e) {
    case ENOENT:
        fprintf(err, "%s: Subnet %s is not a configured subnet.\n", cmd, subnet);
        print_net_instruction(cmd, e, err);
        break;
    case EACCES:
        fprintf(err, "%s: Non-root users are not authorized to perform this command.\n", cmd);
        break;
    case EFAULT:
        fprintf(err, "%s: Unable to verify IP address %s.\n", cmd, address);
        fprintf(err, "%s: %s might have a different netmask than configured in the cluster.\n", cmd, address);
        print_net_instruction(cmd, e, err);
        break;
    case ENODEV:
        fprintf(err, "%s: Network interface %s is not configured in the cluster.\n", cmd, interface);
        break;
    case EINVAL:
        fprintf(err, "%s: Unable to verify IP address %s.\n", cmd, address);
        fprintf(err,
                "%s: %s might already be configured as a heartbeat IP or stationary IP address. Or it does not belong "
                "to subnet %s\n",
                cmd, address, subnet);
        break;
    case ENOLINK:
        fprintf(err, "%s: Connection to the daemon has been broken.\n", cmd);
        break;
    case ECOMM:
        fprintf(err, "%s: Unable to connect to daemon: %s\n", cmd, strerror(e));
        print_net_instruction(cmd, e, err);
        break;
    case EALREADY:
        fprintf(err, "%s: Network interface %s has already been in this state.\n", cmd, interface);
        break;
    default:
        fprintf(err, "%s: Unable to complete command : %s\n", cmd, strerror(e));
        break;
    }
    return 1;
}

int hxnetset_run(const char *cmd, const hxnetset_args &a, const char *package, FILE *err, void (*sleep_fn)(void))
{
    const char *addr = a.address.c_str(), *sub = a.subnet.c_str();
    if (a.action == 'e' || a.action == 'd') {
        int rc = a.action == 'e' ? hxlinkd_client_enable_interface(a.interface.c_str())
                                 : hxlinkd_client_disable_interface(a.interface.c_str());
        return rc == 0 ? 0 : handle_net_error(cmd, errno, sub, addr, a.interface.c_str(), err);
    }
    if (a.action == 'a') {
        for (int attempt = 1;; attempt++) {
            if (hxlinkd_client_add_ip(addr, sub, package) == 0)
                return 0;
            int e = errno;
            if (e == EBUSY && attempt < 5) {
                if (sleep_fn != nullptr)
                    sleep_fn();
                else
                    sleep(1);
                continue;
            }
            if (e == EEXIST)
                fprintf(err, "%s: IP address %s is already configured on the subnet.\n", cmd, addr);
            else if (e == EADDRNOTAVAIL)
                fprintf(err, "%s: IP address %s is not valid.\n", cmd, addr);
            print_net_instruction(cmd, e, err);
            return 1;
        }
    }
    int rc = a.action == 't' ? hxlinkd_client_test_ip(addr, sub, package) : hxlinkd_client_remove_ip(addr, sub, package);
    if (rc == 0)
        return 0;
    int e = errno;
    if (a.action == 't') {
        if (e == EEXIST)
            fprintf(err, "%s: IP address %s is already configured on the subnet.\n", cmd, addr);
        else if (e == EADDRNOTAVAIL)
            fprintf(err, "%s: IP address %s is not valid.\n", cmd, addr);
    } else {
        if (e == EADDRNOTAVAIL)
            fprintf(err, "%s: IP address %s is not configured on the subnet.\n", cmd, addr);
        else if (e == EEXIST)
            fprintf(err, "%s: IP address %s is not valid.\n", cmd, addr);
    }
    print_net_instruction(cmd, e, err);
    return 1;
}
