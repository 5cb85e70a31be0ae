// Error texts of the daemon: the C library's texts, one of our own, and
// numbers without a text written into a buffer per thread.
#include "utils/core/cl_dlog.h"

#include <stdio.h>
#include <string.h>

#include "utils/core/cl_list.h"

namespace {

constexpr size_t TEXT_SIZE = 4096;

struct strerror_rec {
    cl_list_node links;
    hm_thread_handle thread;
    char text[TEXT_SIZE];
};

cl_list records; // guarded by cl_strerror_lock

strerror_rec *find_mine(hm_thread_handle self)
{
    for (cl_list_node *n = records.first; n; n = n->next) {
        strerror_rec *r = reinterpret_cast<strerror_rec *>(n);
        if (hm_thread_equal(r->thread, self))
            return r;
    }
    return nullptr;
}

hm_thread_handle self_handle()
{
    hm_thread_handle h{};
    hm_thread_self(&h, nullptr);
    return h;
}

} // namespace

const char *cl_strerror(int err)
{
    if (err == 126)
        return "Device has lost power";
    if (err >= 0) {
        const char *lib = strerrordesc_np(err);
        if (lib != nullptr && lib[0] != '\0')
            return lib;
    }
    hm_thread_handle self = self_handle();
    hm_thread_mutex_lock(&cl_strerror_lock);
    strerror_rec *r = find_mine(self);
    if (r == nullptr) {
        r = static_cast<strerror_rec *>(cl_list_add(&records, sizeof(strerror_rec)));
        r->thread = self;
    }
    hm_thread_mutex_unlock(&cl_strerror_lock);
    snprintf(r->text, sizeof r->text, "%d", err);
    return r->text;
}

void cl_init_strerror(void)
{
}

void cl_delete_strerror(void)
{
    hm_thread_handle self = self_handle();
    hm_thread_mutex_lock(&cl_strerror_lock);
    if (strerror_rec *r = find_mine(self))
        cl_list_delete(&records, r);
    hm_thread_mutex_unlock(&cl_strerror_lock);
}
