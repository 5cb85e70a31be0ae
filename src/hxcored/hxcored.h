// The program hxcored, above the modules it is made of: its main
// (hxcored_main.cpp, which hands over to cld_main), the module table, the
// start chain and the main loop (cld_modules.cpp), and the command
// server's start (cld_cmdsrv.cpp).
//
// Offers: cld_module_table (the modules in start order, from the events,
// the event thread, the timers and the message transport on),
// cld_initialize_modules (each row's start, with what the command line
// gives membership), cld_run (the start chain, then the select loop inside
// the flight recorder) and cld_hooks, the calls between modules that a
// step needs; all declared in daemon/hxcored.h, which the daemon's own
// modules include.
//
// Threads: the main thread runs the start chain and the select loop; the
// module rows start the event thread (row 2); the process set-up before
// them starts the three pool workers (daemon/cld_startup.cpp).
//
// Seams: a module row or start-chain link whose code a program leaves out
// (a test's daemon built without it) logs that it is not built and does
// nothing; cld_hooks start empty (the step's failure path) and tests fill
// them with recording doubles.
#pragma once

#include "daemon/hxcored.h"
