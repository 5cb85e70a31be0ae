// hxsvcstart and hxsvcstop: one service started or halted through the
// local service daemon hxprocd (servsen/hxprocd.h), over its role-based
// root socket, one framed yo text each way.
//
//   hxsvcstart [-v] [-m] [-r number_of_restarts | -R] service_name service_command_string
//   hxsvcstop [-v] service_name
//
// Both begin with the command frame (cmd/cmd_init.h): their command line
// goes to syslog, -D/-O set their log, and the configuration library
// starts as a local online root client of the cluster daemon. hxsvcstart
// asks for a "run" (status type 2, a service of the
// configuration; with -m type 25, a service of the package named by
// HM_PACKAGE, else PACKAGE) and hxsvcstop for a "halt"; both wait for the
// reply without a time-out (a halt is answered when it is over). Service
// names are cut to 40 characters; a command string of more than 4095
// characters is refused with the usage text. Every failure ends with
// status 1 and one line on standard error, except a halt of a service
// that is not running (status 0).
#pragma once

#include <stdio.h>

#include <string>

#include "utils/core/cl_log.h"

struct yo;

#define HXSVC_NAME_MAX 40
#define HXSVC_COMMAND_MAX 4095
#define HXSVCSTART_USAGE \
    "usage: %s [-v] [-r number_of_restarts | -R] service_name service_command_string\n"
#define HXSVCSTOP_USAGE "usage: %s [-v] service_name\n"

struct hxsvc_args {
    bool verbose = false;
    bool member = false;     // -m
    int restart_limit = 0;   // -r n; -1 with -R
    std::string name;        // cut to HXSVC_NAME_MAX
    std::string command;     // hxsvcstart only
};

// Results of the parsers besides 0.
#define HXSVC_USAGE_ERROR 1 // print the usage text, exit 1
#define HXSVC_QUIET_ERROR 2 // exit 1, nothing more to print

// Read the command lines into *a, printing the option messages (but not
// the usage text) on err with cmd as the command's name.
int hxsvcstart_parse(const char *cmd, int argc, char **argv, hxsvc_args *a, FILE *err);
int hxsvcstop_parse(const char *cmd, int argc, char **argv, hxsvc_args *a, FILE *err);

// The requests, keys in order. pkg_env: the value of HM_PACKAGE, else of
// PACKAGE, or null.
yo *hxsvc_run_request(const hxsvc_args &a, const char *pkg_env);
yo *hxsvc_halt_request(const char *name);

// Client routines. connect: 0 with a registered descriptor, -1 with errno
// ECOMM. send: the yo text with its NUL as one frame. receive: one frame
// (no time-out; -1 with ENOLINK when none comes), its "result" logged,
// a non-zero result becomes errno and the routine fails.
int hxprocd_client_connect(int *fd);
int hxprocd_client_send(int fd, const yo *request);
int hxprocd_client_receive(int fd, cl_clogh *log);
// Connect, send, receive, close: 0 or -1 with errno.
int send_and_receive_reply(const yo *request, cl_clogh *log);
int hxprocd_client_run_service(const hxsvc_args &a, cl_clogh *log);
int hxprocd_client_halt_service(const char *name, cl_clogh *log);

// Prints the failure of a request (errno err) on out: the texts of both
// commands. stop: hxsvcstop's forms.
void hxsvc_print_error(FILE *out, const char *cmd, const char *name, int err, bool stop);

// The command after the frame (cmd_init), argv as the frame left it:
// hxsvcstart, or hxsvcstop when stop. The exit status.
int hxsvc_command(const char *cmd, int argc, char **argv, bool stop, cl_clogh *log);
