// Change events: one delivered event yields exactly one completion, with
// the owner's result, however the owner completes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "cdb/cdb_event.h"
#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"

namespace {

enum class Owner { set_and_delete, delete_only, done_then_delete };

Owner owner_mode;
int owner_seen;
void *owner_key;
std::vector<cdb_event_completion> completions;

void owner_handler(cl_event *event)
{
    ASSERT_EQ(cl_get_event_type(event), CL_CONFIG_EVENT);
    auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
    owner_seen++;
    owner_key = ev->key;
    EXPECT_EQ(ev->data->phase, static_cast<uint32_t>(CDB_PHASE_PREPARE));
    if (owner_mode != Owner::delete_only)
        ev->result = 3017;
    if (owner_mode == Owner::done_then_delete) {
        EXPECT_EQ(cdb_db_event_done(ev), 0);
        EXPECT_EQ(cdb_db_event_done(ev), 0) << "a second completion has no effect";
    }
    cl_delete_event(event);
}

void deliverer_handler(cl_event *event)
{
    ASSERT_EQ(cl_get_event_type(event), CL_PRIVATE_EVENT);
    completions.push_back(*static_cast<cdb_event_completion *>(cl_get_event(event)));
    cl_delete_event(event);
}

struct Delivery {
    cl_event_queue *self; // first word: the deliverer's queue
    int tag;
};

class CdbEventTest : public ::testing::TestWithParam<Owner> {
  protected:
    static void SetUpTestSuite() { hmtest::events_init_once(); }
    void SetUp() override
    {
        completions.clear();
        owner_seen = 0;
    }
};

TEST_P(CdbEventTest, RoundTripYieldsOneCompletionWithTheOwnersResult)
{
    owner_mode = GetParam();
    cl_event_queue *owner = cl_create_event_queue("owner", owner_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    cl_event_queue *deliverer =
        cl_create_event_queue("deliverer", deliverer_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    cdb_callback_event_data data{};
    data.phase = CDB_PHASE_PREPARE;
    Delivery d{deliverer, 7};
    int key;
    ASSERT_EQ(cdb_db_send_event_e(&data, &key, owner, &d), 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (completions.empty() && std::chrono::steady_clock::now() < deadline)
        cl_deliver_events();
    while (cl_deliver_events()) // drain anything left over
        ;
    EXPECT_EQ(owner_seen, 1);
    EXPECT_EQ(owner_key, &key);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].completion_data, &d);
    EXPECT_EQ(completions[0].result, owner_mode == Owner::delete_only ? 0 : 3017);
    cl_delete_event_queue(owner);
    cl_delete_event_queue(deliverer);
}

INSTANTIATE_TEST_SUITE_P(Owners, CdbEventTest,
                         ::testing::Values(Owner::set_and_delete, Owner::delete_only,
                                           Owner::done_then_delete));

} // namespace
