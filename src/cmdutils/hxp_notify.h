// Notifications to the status proxies of this node: one record written into
// every fifo of $HMRUN/proxies (entries whose name begins with "." are
// skipped). Records are words in host byte order: type, tag offset, tag
// length, process id, then the tag padded with NULs.
#pragma once

#include <stddef.h>

#define HXP_NOTIFY_CONFIG_CHANGE 1
#define HXP_NOTIFY_NODE_STARTING 2
#define HXP_NOTIFY_LOG_REQ 3
#define HXP_NOTIFY_STOP_ANALYTICSD 4
#define HXP_NOTIFY_HEADER_LEN 16
// One record is written with one write: a fifo write of at most this many
// bytes is atomic, so a longer tag is cut to fit.
#define HXP_NOTIFY_MAX_LEN 4096

// Configuration change, with an optional text as tag (the tag length is the
// text's length plus 4, rounded down to a multiple of 4).
void hxp_notify_config_change(const char *text);
// The local cluster daemon is starting (its pid in the record).
void hxp_notify_node_starting(void);
// Writes record into every fifo of $HMRUN/proxies; "no proxies" when the
// directory cannot be opened.
void find_and_write_fifos(const void *record, size_t size);

// Requests to the metrics daemon: only fifos whose name contains
// "hxmetricsd" get them. A log request carries the text (or none) as its
// tag; the stop request is a bare 16-byte record.
void find_and_write_analyticsd_fifo(const void *record, size_t size);
void hxp_notify_log_req_analyticsd(const char *text);
void hxp_notify_stop_analyticsd(void);
