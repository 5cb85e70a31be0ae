// Status database test consumers; see st_consumer.h.
#include "statdb/support/st_consumer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "config/model/cf_globals.h"
#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"

namespace sttest {

namespace {

std::vector<unsigned char> record(size_t size, uint32_t id, size_t name_off, const char *name)
{
    std::vector<unsigned char> v(size, 0);
    uint32_t be = htonl(id);
    memcpy(v.data(), &be, 4);
    strcpy(reinterpret_cast<char *>(v.data()) + name_off, name);
    return v;
}

int any_event(cl_event *, void *) { return 1; }

} // namespace

std::string text_of(const st_request *r)
{
    return r->value ? std::string(static_cast<const char *>(r->value), r->value_size) : std::string();
}

void Journal::add(const Delivery &d)
{
    std::lock_guard<std::mutex> hold(mu_);
    items_.push_back(d);
}

std::vector<Delivery> Journal::all() const
{
    std::lock_guard<std::mutex> hold(mu_);
    return items_;
}

std::vector<std::string> Journal::order() const
{
    std::vector<std::string> out;
    for (const Delivery &d : all())
        out.push_back(d.consumer);
    return out;
}

void Journal::clear()
{
    std::lock_guard<std::mutex> hold(mu_);
    items_.clear();
}

Consumer::Consumer(const std::string &name, Journal *journal) : name_(name), journal_(journal)
{
    hmtest::events_init_once();
    queue_ = cl_create_event_queue(name_.c_str(), nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
}

Consumer::~Consumer()
{
    take();
    ack_all();
    cl_delete_event_queue(queue_);
}

int Consumer::take()
{
    int n = 0;
    while (cl_event *ev = cl_lookup_event(queue_, any_event, nullptr, nullptr)) {
        cl_remove_event(queue_, ev);
        EXPECT_EQ(cl_get_event_type(ev), CL_STATUS_EVENT);
        auto *r = static_cast<st_request *>(cl_get_event(ev));
        cl_set_event(ev, nullptr, nullptr);
        cl_delete_event(ev);
        held_.push_back(r);
        if (journal_)
            journal_->add({name_, r->flags, r->sequence, r->priority, r->key, text_of(r)});
        n++;
    }
    return n;
}

void Consumer::ack(size_t i)
{
    ASSERT_LT(i, held_.size());
    st_request *r = held_[i];
    held_.erase(held_.begin() + static_cast<long>(i));
    st_done(r);
}

void Consumer::ack_all()
{
    std::vector<st_request *> all;
    all.swap(held_);
    for (st_request *r : all)
        st_done(r);
}

int Consumer::take_and_ack()
{
    int n = take();
    ack_all();
    return n;
}

StatusDb::StatusDb()
{
    db_.write({{"/cluster", record(256, 77, 12, "alpha")},
               {"/nodes/n1", record(208, 1, 8, "n1")},
               {"/nodes/n2", record(208, 2, 8, "n2")},
               {"/nodes/n3", record(208, 3, 8, "n3")}});
    bc_local_node_id = 1;
    st_init();
}

StatusDb::~StatusDb()
{
    st_shutdown();
    bc_local_node_id = 0;
}

} // namespace sttest
