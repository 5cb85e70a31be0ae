// hxnetset: adds, tests and removes a package's relocatable address on this
// node, or enables and disables a network interface, through the local
// network monitor (netsen/hxlinkd_netset.h).
//
//   hxnetset [-v] {-a | -r | -t} -i address subnet
//   hxnetset [-v] {-d | -e} LAN_name
//
// The package of an address request is the environment's PACKAGE.
#pragma once

#include <stdio.h>

#include <string>

struct hxnetset_args {
    char action = 0;       // 'a', 't', 'r', 'e' or 'd'
    std::string address;   // -i
    std::string subnet;    // the argument
    std::string interface; // -e, -d
};

// 0, or 1 for a usage error (its message printed to err, the usage line
// included).
int modnet_parse_args(const char *cmd, int argc, char **argv, hxnetset_args *out, FILE *err);
void hxnetset_usage(const char *cmd, FILE *err);
void print_net_instruction(const char *cmd, int err_no, FILE *err);
// The lines of a failed interface request; 1.
int handle_net_error(const char *cmd, int err_no, const char *subnet, const char *address, const char *interface,
                     FILE *err);
// The whole command after its frame: the exit status. sleep_fn waits
// between retries of a busy add (sleep(1) when null).
int hxnetset_run(const char *cmd, const hxnetset_args &a, const char *package, FILE *err,
                 void (*sleep_fn)(void) = nullptr);
