// Phase marks of the long configuration commands (hxdeploy, hxverify -V),
// for the benchmark that splits their time: with the platform variable
// COMMAND_PHASE_LOG naming a file, each mark appends the line
//   "<command> <pid> <phase> <seconds since the epoch, to the microsecond>\n"
// to it. Unset or empty, a mark does nothing. The marks never reach the
// terminal, and a file that cannot be written is passed over: they are
// for measurements, never part of the command's result.
//
// Cost: one open, write and close per mark; a command makes a handful.
#pragma once

// Appends phase's mark (phase: one word, no blanks).
void cmd_phase_mark(const char *phase);
