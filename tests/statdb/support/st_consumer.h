// Status database test consumers and their fixture.
//
// StatusDb: a store on a fresh database file whose cluster has the nodes
// 1 ("n1", the local node), 2 and 3; st_init in the constructor,
// st_shutdown in the destructor.
//
// Consumer: one independent event queue standing for a daemon component.
// take() moves what arrived into held() and into the shared Journal (the
// order in which the test saw deliveries); ack() hands requests back with
// st_done on command. A consumer acknowledges whatever it still holds, and
// drains its queue, when it is destroyed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/support/cdb_file_fixture.h"
#include "statdb/statdb.h"

struct cl_event_queue;

namespace sttest {

// One delivery as a test sees it.
struct Delivery {
    std::string consumer;
    uint32_t flags;
    uint32_t sequence;
    uint32_t priority;
    void *key;
    std::string value;
};

class Journal {
  public:
    void add(const Delivery &d);
    std::vector<Delivery> all() const;
    // The consumer names in order.
    std::vector<std::string> order() const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<Delivery> items_;
};

class Consumer {
  public:
    Consumer(const std::string &name, Journal *journal = nullptr);
    ~Consumer();
    Consumer(const Consumer &) = delete;
    Consumer &operator=(const Consumer &) = delete;

    cl_event_queue *queue() const { return queue_; }
    const std::string &name() const { return name_; }
    // Moves every queued request into held(); returns how many arrived.
    int take();
    const std::vector<st_request *> &held() const { return held_; }
    // st_done for the held request i (removed from held()), or for all.
    void ack(size_t i);
    void ack_all();
    // take() then ack_all(); returns how many arrived.
    int take_and_ack();

  private:
    std::string name_;
    Journal *journal_;
    cl_event_queue *queue_;
    std::vector<st_request *> held_;
};

class StatusDb {
  public:
    StatusDb();
    ~StatusDb();
    StatusDb(const StatusDb &) = delete;
    StatusDb &operator=(const StatusDb &) = delete;

  private:
    fx::LocalDb db_;
};

// A value made of the bytes of a text (without its NUL).
std::string text_of(const st_request *r);

} // namespace sttest
