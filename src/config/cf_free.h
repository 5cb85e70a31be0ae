// Freeing what one element of the cluster record owns (its nested lists,
// kept objects and texts), for code that removes single elements; the
// element itself is then unlinked and freed by the caller.
#pragma once

#include "config/cf_cluster.h"
#include "config/cf_pkg.h"

void cf_free_node_parts(cf_node* n);
void cf_free_net_parts(cf_net* n);
void cf_free_pkg_parts(pkg* p);
void cf_free_sub_net_parts(cf_sub_net* s);
void cf_free_sub_net6_parts(cf_sub_net6* s);
