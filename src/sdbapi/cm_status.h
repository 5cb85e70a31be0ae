// The membership's entries in the status store, as the cluster daemon's
// membership binding writes them (cm2/hxcored_cm2.h, cm2_status.cpp) and
// the commands and the client library read them: CLUSTER_STATUS_NAME
// (type 3; a container with a 104-byte global part and one 72-byte item
// per configured node) and CM_STATUS_NAME (type 3; one 24-byte item per
// node). The offsets are byte offsets within the global part or an item;
// the numbers in them are big-endian.
#pragma once

#include <cstdint>

#define CLUSTER_STATUS_NAME "CLUSTER_STATUS_NAME"
#define CM_STATUS_NAME "CM_STATUS_NAME"
#define CM2_STATUS_TYPE 3

#define CS_GLOBAL_SIZE 104
#define CS_ITEM_SIZE 72
#define CS_GLOBAL_KIND 100
#define CS_ITEM_KIND 101
#define CS_VERSION 3
#define CS_MIN_VERSION 1
// Global part.
#define CS_G_INCARNATION 12
#define CS_G_CLUSTER_ID 16
#define CS_G_COORDINATOR 20
#define CS_G_MEMBER_COUNT 24
#define CS_G_CLUSTER_NAME 64
// Items.
#define CS_I_NODE_ID 16
#define CS_I_STATE 20
#define CS_I_FLAGS 24
#define CS_I_NODE_NAME 25
#define CS_I_INITIAL_INCARNATION 68
#define CS_NAME_LEN 40
#define CS_FLAG_LOCAL 0x1

#define CM_ITEM_SIZE 24
#define CM_ITEM_KIND 102
#define CM_I_NODE_ID 16
#define CM_I_STATE 20

// Node states of CM_STATUS_NAME.
enum : uint32_t {
    CL_CS_INVALID = 0,
    CL_INITIALIZING = 1,
    CL_FAILED = 2,
    CL_DISABLED = 3,
    CL_RECONFIGURING = 4,
    CL_RUNNING = 5,
    CL_CS_UNKNOWN = 6,
};
