// Transaction ids and their printed form.
//
// An id is 48 bytes: twelve 32-bit words, each stored big-endian. Word 0 is
// a random number (never 0, so a handle whose word 0 is 0 holds no
// transaction), word 1 the process's assignment counter, word 2 a collision
// adjustment, word 3 the configuration incarnation; the rest are 0. Ids are
// compared byte for byte and otherwise never interpreted.
//
// No locking: ids are assigned by the one thread that uses the database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/core/cl_log.h"

#define CDB_TRANS_ID_WORDS 12
#define CDB_TRANS_ID_SIZE 48
#define CDB_TRANS_ID_TEXT_SIZE 134 // buffer every caller gives for the text

struct cdb_trans_id {
    uint32_t word[CDB_TRANS_ID_WORDS]; // each in network byte order
};
static_assert(sizeof(cdb_trans_id) == CDB_TRANS_ID_SIZE);

// Process-wide state of the id assignment.
extern uint32_t config_incarnation; // word 3 of new ids
extern int32_t trans_counter;       // word 1 of the next id

// The next id number: the installed source's (the cluster daemon's local
// node id), else 1 to 2^31 from the C library generator, seeded on first use.
uint32_t cl_config_generate_id(void);

// Fills `id` with a fresh id unique among the records of `transactions`
// (a colliding id has its word 2 raised and is checked again). Returns 0.
int cdb_assign_trans_id(cdb_trans_id *id, cl_clogh *log);

// Writes "(w0-w1-...-w11)" into buf (size bytes), stopping early, with a
// logged note, when the next word might not fit. A buffer too small for any
// word receives ")" alone; size must be at least 2.
void cdb_trans_id_string(const cdb_trans_id *id, char *buf, int size);

bool cdb_trans_id_equal(const cdb_trans_id *a, const cdb_trans_id *b);

// Test hook: replaces the id number source (null restores the generator).
void cdb_set_id_source(uint32_t (*source)(void));
