// Notifications to the status proxies of this node: one record written into
// every fifo of $HMRUN/proxies (entries whose name begins with "." are
// skipped). Records are words in host byte order: type, tag offset, tag
// length, process id, then the tag padded with NULs.
#pragma once

#include <stddef.h>

#define HXP_NOTIFY_CONFIG_CHANGE 1
#define HXP_NOTIFY_NODE_STARTING 2
#define HXP_NOTIFY_HEADER_LEN 16

// Configuration change, with an optional text as tag (the tag length is the
// text's length plus 4, rounded down to a multiple of 4).
void hxp_notify_config_change(const char *text);
// The local cluster daemon is starting (its pid in the record).
void hxp_notify_node_starting(void);
// Writes record into every fifo of $HMRUN/proxies; "no proxies" when the
// directory cannot be opened.
void find_and_write_fifos(const void *record, size_t size);
