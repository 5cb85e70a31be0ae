// Step chains: a named sequence of asynchronous steps (links) run one after
// the other.  Each link's forward function starts some work and, when that
// work is done (at once, or later from an event or a timer), calls
// cl_chain_link_done(), which starts the next link.  A link that fails calls
// cl_chain_terminate() with a non-zero status: the backward (undo) functions
// of the links completed before it then run, latest first, and the chain
// completes with that status.  A sub-chain stands for one link of a parent
// chain and hands its status to the parent's next link.
//
// Used by the daemons' start-up and shutdown sequences and by the phases of
// a configuration-database commit.  Chains are not locked: one thread drives
// a chain.  Misuse (completing a link that does not run, starting twice,
// deleting a running chain) is an assertion.
#pragma once

#include <stdint.h>

enum cl_chain_state {
    CL_CHAIN_INIT = 1,
    CL_CHAIN_RUNNING_FORWARD = 2,
    CL_CHAIN_RUNNING_BACKWARD = 3,
    CL_CHAIN_DONE = 4,
};

// Longest link name kept; longer names are cut.
#define CL_CHAIN_LINK_NAME_MAX 1024

struct cl_chain;
struct cl_chain_link;

// Forward and backward functions: (chain, link, the link's user data).  Each
// must eventually call cl_chain_link_done() for its link (a forward function
// may instead call cl_chain_link_done_with_ret() or cl_chain_terminate()),
// possibly from inside the call itself.
typedef void (*cl_chain_link_func)(cl_chain *chain, cl_chain_link *link, void *data);

// Completion: (chain, user data, pointer to the final status, flags).  Called
// once, after the outermost cl_chain_link_done() call has unwound.  It may
// delete the chain.  Its result is handed back by the call that completed
// the chain.
typedef int (*cl_chain_completion_func)(cl_chain *chain, void *data, int *status, uint32_t flags);

// A new chain in CL_CHAIN_INIT with no links, status 0, flags 0, log level 3.
// The name is kept by pointer.  Never fails (allocation failure is fatal).
cl_chain *cl_create_chain(const char *name);

// A chain whose completion also completes parent_link of parent (handing it
// the sub-chain's status as return code).  Takes the parent's log level.
cl_chain *cl_create_sub_chain(const char *name, cl_chain *parent, cl_chain_link *parent_link);

// Appends a link in CL_CHAIN_INIT; the name is copied (cut to 1024 chars).
// backward may be NULL (the link is skipped when undoing).
cl_chain_link *cl_chain_add_link(cl_chain *chain, const char *name, cl_chain_link_func forward,
                                 cl_chain_link_func backward, void *data);

// Starts the chain: runs the first link (or completes at once without links).
// Returns the completion's result when the chain completed inside the call.
int cl_chain_start(cl_chain *chain, cl_chain_completion_func done, void *data);

// Completes the running link (forward or backward) and runs the next one.
// Returns the completion's result when this call completed the chain (or, for
// a sub-chain, the result of completing the parent's link); otherwise 0.
int cl_chain_link_done(cl_chain *chain, cl_chain_link *link);

// As cl_chain_link_done() for a chain running forward, handing code to the
// next link (cl_chain_get_previous_link_return_code()).
int cl_chain_link_done_with_ret(cl_chain *chain, cl_chain_link *link, int code);

// Ends the chain from its running link.  Non-zero status: the earlier
// completed links are undone (the terminating link's own backward function is
// not called), then the chain completes with that status.  Zero: the chain
// completes with status 0 and later links never run.
int cl_chain_terminate(cl_chain *chain, cl_chain_link *link, int status);

void cl_chain_set_log_level(cl_chain *chain, int level);
void cl_chain_set_flag(cl_chain *chain, uint32_t flag);
uint32_t cl_chain_get_flags(cl_chain *chain);
int cl_chain_get_previous_link_return_code(cl_chain *chain);
// The user data the link was added with (NULL for no link).
void *cl_chain_link_get_data(const cl_chain_link *link);

// Frees the chain and its links.  The chain must not be running.  NULL is
// accepted.
void cl_delete_chain(cl_chain *chain);

