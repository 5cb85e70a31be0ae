// Address entries of a quorum server (`qsip`, an element of cf_qs.addrs):
// one per address of the server, each with a yo list of per-node state maps
// {id, name, status, state} that the status readers fill in.  Built by the
// file reader, the loader, the line reader, the record copy and discovery.
#pragma once

#include <cstdint>

#include "config/model/cf_cluster.h"

enum { CF_QSIP_ADDR_MAX = 46 };  // an address text is shorter than this

// Appends an entry with a copy of addr and an empty yo list; returns it.
// addr must be shorter than CF_QSIP_ADDR_MAX characters: callers check text
// from outside first (a longer one stops the process as misuse).
qsip* cf_add_qsip(cf_qs* qs, const char* addr);
// Appends {"id", "name", "status": "unknown", "state": "unknown"} to the
// list of every entry of qs, in list order.
void cf_add_qsip_nodes(cf_qs* qs, uint32_t node_id, const char* node_name);
// Deletes the entry's yo list and removes and frees the entry; its address
// text is the caller's to free.
void cf_delete_qsip(cf_qs* qs, qsip* entry);
// Frees every entry with its address text; the list is left empty.
void cf_free_qsips(cf_qs* qs);
