// The status entry a generic resource is published as (type 26 on the
// local cluster daemon, named for the resource): written by hxgresd, read
// by hxgresd and by the cluster daemon's membership (the site controller).
//
// Entry value: a passthru container whose 24-byte global part is six
// big-endian words [0, 1, 1, 0, status, value]; status is that of a simple
// resource (0 unknown), value that of an extended one. A received value is
// outside input: the reader checks the container and its global size.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HXGRESD_STATUS_TYPE 26
#define HXGRESD_GLOBAL_SIZE 24
#define HXGRES_SIMPLE_DOWN 1
#define HXGRES_SIMPLE_UP 2

// The entry value for a status and value (24-byte global part, no items):
// a new buffer (hm_free) and its size.
void *hxgresd_status_value(uint32_t status, uint32_t value, uint32_t *size);
// Reads a received entry value back: 0, or -1 when it is not such a value.
int hxgresd_read_status_value(const void *pt, size_t len, uint32_t *status, uint32_t *value);
