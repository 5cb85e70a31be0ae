// hxgresset and hxgresget: set and show a generic resource of this node
// through hxgresd (client functions in genres/hxgres_client.h).
//
//   hxgresset [-v] -r resource_name -s { up | down }
//   hxgresset [-v] -r resource_name resource_value      (1 to 2147483647)
//   hxgresget [-v] -r resource_name
//
// Each option once; names shorter than 1024 characters. Exit status 0 or
// 1. Errors go to err as "<command>: <text>", the table and the verbose
// texts to out.
#pragma once

#include <stdio.h>

struct cl_clogh;

#define HXGRESSET_USAGE "usage: %s [-v] -r resource_name -s { up | down } \n       %s [-v] -r resource_name resource_value\n"
#define HXGRESGET_USAGE "usage: %s [-v] -r resource_name \n"

// The commands after the frame (cmd_init): argv as the frame left it.
int hxgresset_run(const char *cmd, int argc, char **argv, FILE *out, FILE *err, cl_clogh *log);
int hxgresget_run(const char *cmd, int argc, char **argv, FILE *out, FILE *err, cl_clogh *log);

// The error texts for errno (hxgresset: whether a state was being set).
void hxgresset_print_error(FILE *err, const char *cmd, int e, bool state, const char *name);
void hxgresget_print_error(FILE *err, const char *cmd, int e, const char *name);
