// Helpers that the record copies and destructors of the configuration
// model share (cf_copy.cpp, cf_destroy.cpp, with the cluster record's copy
// and destructor in cf_duplicate.cpp and cf_cluster_free.cpp).  The copy
// helpers append to the copy's lists before they fill an element, so a
// copy that stops half-way is still a whole record its destructor frees.
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_list.h"

struct cl_clogh;
struct cl_config_object;

// *dst becomes a copy of src (null stays null).  false after the Internal
// error what (level 3) when the copy fails.
bool cf_copy_obj(cl_config_object** dst, const cl_config_object* src, const char* what, cl_clogh* log);
// Type, subtype and text of each record, in order.
void cf_copy_err_list(cl_list& dst, const cl_list& src);
// Value, name and value texts and object of each weight, in order; false
// (logged with what) when an object cannot be copied.
bool cf_copy_weights(cl_list& dst, const cl_list& src, const char* what, cl_clogh* log);
// Every cf_netd / cf_noded of src appended to dst, in order.
void cf_copy_netds(cl_list& dst, const cl_list& src);
void cf_copy_nodeds(cl_list& dst, const cl_list& src);

// Step 11 of the node removal: the node's capacities, interfaces, trunks,
// volume groups, devices, errors and warnings through their destructors,
// then its objects; the node itself stays (on its list).  0, or -1 when a
// destructor fails.  cf_destroy_cluster frees each node with it directly:
// the references to a node elsewhere in the record go with the record.
int cf_release_node_parts(cf_node* n);

// A weight default, node capacity or package weight: its object and texts,
// then it is deleted from owner (which must hold it).  0.
int cf_destroy_weight(cl_list& owner, cf_weight* e);
