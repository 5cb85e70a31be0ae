// Fixed facts about the cluster daemon that configuration code asks for.
#pragma once

#include <stdint.h>

// The key word of the largest-cluster question.
#define HXCORE_INFO_MAX_NODES_KEY 0x48584e31u
// The largest number of configured nodes of a cluster.
#define HXCORE_MAX_NODES 64

// With HXCORE_INFO_MAX_NODES_KEY and an out pointer: stores 64, returns 0.
// Any other key or no pointer: -1.
int hxcore_info(uint32_t key, int *out);
