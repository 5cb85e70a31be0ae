// Links of the agent daemons hxgresd, hxdrilld and hxreservd. This build
// has none of their programs, so each link is a named step that logs so and
// completes; a node runs hxcored without them.
#include "daemon/cld_links.h"
#include "daemon/hxcored.h"

void hxgresd_start(cl_chain *c, cl_chain_link *l, void *) { cld_not_built_link("The agent hxgresd", c, l); }
void hxdrilld_start(cl_chain *c, cl_chain_link *l, void *) { cld_not_built_link("The agent hxdrilld", c, l); }
void hxreservd_start(cl_chain *c, cl_chain_link *l, void *) { cld_not_built_link("The agent hxreservd", c, l); }
void hxgresd_shutdown(cl_chain *c, cl_chain_link *l, void *) { cld_not_built_link("The agent hxgresd", c, l); }
void hxdrilld_shutdown(cl_chain *c, cl_chain_link *l, void *) { cld_not_built_link("The agent hxdrilld", c, l); }
void hxreservd_shutdown(cl_chain *c, cl_chain_link *l, void *) { cld_not_built_link("The agent hxreservd", c, l); }
