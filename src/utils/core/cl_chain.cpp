// Step chains (see cl_chain.h).
//
// A chain of synchronous links runs as nested calls: each forward function
// calls cl_chain_link_done(), which calls the next forward function, and so
// on.  busy_links counts the cl_chain_link_done() calls in progress so that
// only the outermost one, after every nested call has returned, runs the
// completion function - exactly once.
#include "utils/core/cl_chain.h"

#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "utils/core/rt_common.h"

struct cl_chain_link {
    std::string name;
    int state = CL_CHAIN_INIT;
    cl_chain_link_func forward = nullptr;
    cl_chain_link_func backward = nullptr;
    void *data = nullptr;
    size_t pos = 0; // place in the chain's links
};

struct cl_chain {
    std::list<cl_chain *>::iterator self; // place in `chains`
    const char *name = nullptr;
    std::vector<cl_chain_link *> links;
    int state = CL_CHAIN_INIT;
    uint32_t busy_links = 0;
    cl_chain_completion_func done = nullptr;
    void *data = nullptr;
    int status = 0;
    uint32_t flags = 0;
    int log_level = 3;
    int prev_rc = 0;
    cl_chain *parent = nullptr;
    cl_chain_link *parent_link = nullptr;
};

namespace {

// Every chain of the process, from creation to deletion (for inspection from
// a debugger).  Chains of different modules may be created on different
// threads, so the list itself is guarded; the chains are not.
std::mutex chains_lock;
std::list<cl_chain *> chains;

const char *nm(const char *s) { return s ? s : "(null)"; }

int complete(cl_chain *chain)
{
    cl_chain *parent = chain->parent;
    cl_chain_link *parent_link = chain->parent_link;
    const int noted = chain->status;
    // The completion may delete the chain: it gets a copy of the status.
    int status = noted;
    int ret = chain->done ? chain->done(chain, chain->data, &status, chain->flags) : 0;
    if (parent) {
        UTL_ASSERT(NULL != parent_link);
        ret = cl_chain_link_done_with_ret(parent, parent_link, noted);
    }
    return ret;
}

int link_done(cl_chain *chain, cl_chain_link *link, int code)
{
    UTL_ASSERT(chain->state == CL_CHAIN_RUNNING_FORWARD || chain->state == CL_CHAIN_RUNNING_BACKWARD);
    chain->busy_links++;
    chain->prev_rc = code;

    if (chain->state == CL_CHAIN_RUNNING_FORWARD) {
        size_t next = 0;
        if (link) {
            UTL_LOG(CL_LOG_ACTION, chain->log_level, "Completed link %s in chain %s\n", link->name.c_str(),
                    nm(chain->name));
            UTL_ASSERT(link->state == CL_CHAIN_RUNNING_FORWARD);
            link->state = CL_CHAIN_DONE;
            next = link->pos + 1;
        }
        if (next < chain->links.size()) {
            cl_chain_link *next_link = chain->links[next];
            UTL_ASSERT(next_link->state == CL_CHAIN_INIT);
            next_link->state = CL_CHAIN_RUNNING_FORWARD;
            UTL_LOG(CL_LOG_ACTION, chain->log_level, "Running link %s in chain %s\n", next_link->name.c_str(),
                    nm(chain->name));
            next_link->forward(chain, next_link, next_link->data);
        } else {
            chain->state = CL_CHAIN_DONE;
        }
    } else {
        UTL_ASSERT(NULL != link);
        UTL_LOG(CL_LOG_ACTION, chain->log_level, "(Backwards) Completed link %s in chain %s\n", link->name.c_str(),
                nm(chain->name));
        UTL_ASSERT(link->state == CL_CHAIN_RUNNING_BACKWARD);
        link->state = CL_CHAIN_DONE;
        cl_chain_link *prev_link = nullptr;
        for (size_t i = link->pos; i-- > 0;) {
            if (chain->links[i]->backward) {
                prev_link = chain->links[i];
                break;
            }
        }
        if (prev_link) {
            UTL_ASSERT(prev_link->state == CL_CHAIN_DONE);
            prev_link->state = CL_CHAIN_RUNNING_BACKWARD;
            UTL_LOG(CL_LOG_ACTION, chain->log_level, "(Backwards) Running link %s in chain %s\n",
                    prev_link->name.c_str(), nm(chain->name));
            prev_link->backward(chain, prev_link, prev_link->data);
        } else {
            chain->state = CL_CHAIN_DONE;
        }
    }

    chain->busy_links--;
    if (chain->state == CL_CHAIN_DONE && chain->busy_links == 0)
        return complete(chain);
    return 0;
}

} // namespace

cl_chain *cl_create_chain(const char *name)
{
    cl_chain *chain = new cl_chain;
    chain->name = name;
    std::lock_guard<std::mutex> g(chains_lock);
    chain->self = chains.insert(chains.end(), chain);
    return chain;
}

cl_chain *cl_create_sub_chain(const char *name, cl_chain *parent, cl_chain_link *parent_link)
{
    UTL_ASSERT(NULL != parent);
    UTL_ASSERT(NULL != parent_link);
    cl_chain *chain = cl_create_chain(name);
    chain->parent = parent;
    chain->parent_link = parent_link;
    chain->log_level = parent->log_level;
    return chain;
}

cl_chain_link *cl_chain_add_link(cl_chain *chain, const char *name, cl_chain_link_func forward,
                                 cl_chain_link_func backward, void *data)
{
    UTL_ASSERT(NULL != chain);
    UTL_ASSERT(NULL != forward);
    cl_chain_link *link = new cl_chain_link;
    if (name)
        link->name.assign(name, strnlen(name, CL_CHAIN_LINK_NAME_MAX));
    link->forward = forward;
    link->backward = backward;
    link->data = data;
    link->pos = chain->links.size();
    chain->links.push_back(link);
    return link;
}

int cl_chain_start(cl_chain *chain, cl_chain_completion_func done, void *data)
{
    UTL_ASSERT(NULL != chain);
    UTL_LOG(CL_LOG_ACTION, chain->log_level, "Chain %s starting.\n", nm(chain->name));
    UTL_ASSERT(chain->state == CL_CHAIN_INIT);
    chain->state = CL_CHAIN_RUNNING_FORWARD;
    chain->done = done;
    chain->data = data;
    chain->status = 0;
    return link_done(chain, nullptr, 0);
}

int cl_chain_link_done(cl_chain *chain, cl_chain_link *link)
{
    UTL_ASSERT(NULL != chain);
    return link_done(chain, link, 0);
}

int cl_chain_link_done_with_ret(cl_chain *chain, cl_chain_link *link, int code)
{
    UTL_ASSERT(NULL != chain);
    UTL_ASSERT(chain->state == CL_CHAIN_RUNNING_FORWARD);
    return link_done(chain, link, code);
}

int cl_chain_terminate(cl_chain *chain, cl_chain_link *link, int status)
{
    UTL_ASSERT(chain != NULL);
    UTL_ASSERT(chain->state == CL_CHAIN_RUNNING_FORWARD);
    UTL_ASSERT(link != NULL);
    UTL_ASSERT(link->state == CL_CHAIN_RUNNING_FORWARD);
    UTL_LOG(CL_LOG_ACTION, chain->log_level, "Link %s terminated chain %s with status %d\n", link->name.c_str(),
            nm(chain->name), status);
    chain->status = status;
    if (status != 0) {
        chain->state = CL_CHAIN_RUNNING_BACKWARD;
        link->state = CL_CHAIN_RUNNING_BACKWARD;
        return link_done(chain, link, 0);
    }
    link->state = CL_CHAIN_DONE;
    chain->state = CL_CHAIN_DONE;
    if (chain->busy_links == 0)
        return complete(chain);
    return 0;
}

void cl_chain_set_log_level(cl_chain *chain, int level)
{
    UTL_ASSERT(NULL != chain);
    chain->log_level = level;
}

void cl_chain_set_flag(cl_chain *chain, uint32_t flag)
{
    UTL_ASSERT(NULL != chain);
    chain->flags |= flag;
}

uint32_t cl_chain_get_flags(cl_chain *chain)
{
    UTL_ASSERT(NULL != chain);
    return chain->flags;
}

int cl_chain_get_previous_link_return_code(cl_chain *chain)
{
    UTL_ASSERT(NULL != chain);
    return chain->prev_rc;
}

void *cl_chain_link_get_data(const cl_chain_link *link) { return link != nullptr ? link->data : nullptr; }

void cl_delete_chain(cl_chain *chain)
{
    if (!chain)
        return;
    UTL_ASSERT(chain->state != CL_CHAIN_RUNNING_FORWARD && chain->state != CL_CHAIN_RUNNING_BACKWARD);
    UTL_ASSERT(chain->busy_links == 0);
    for (cl_chain_link *link : chain->links) {
        UTL_ASSERT(link->state == CL_CHAIN_INIT || link->state == CL_CHAIN_DONE);
        delete link;
    }
    {
        std::lock_guard<std::mutex> g(chains_lock);
        chains.erase(chain->self);
    }
    delete chain;
}
