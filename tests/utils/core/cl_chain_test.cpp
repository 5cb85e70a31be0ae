// Step chains: forward order, undo in reverse on failure, nested synchronous
// completion and sub-chains handing their status to the parent.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "utils/core/cl_chain.h"
#include "utils/support/log_capture.h"

namespace {

// One scripted chain: each link records "f:<name>" / "b:<name>" and then
// does what its script says: complete at once, terminate with a status,
// complete with a return code, or leave the link pending for the test.
struct script {
    std::vector<std::string> trace;
    std::vector<cl_chain_link *> pending;
    int completions = 0;
    int final_status = -1;
    uint32_t final_flags = 0;
    bool delete_in_completion = false;
};

enum action { DONE, PENDING, TERM0, TERM1, TERM5, RET7 };

struct link_spec {
    script *s;
    std::string name;
    action a;
    action back = DONE;
};

void forward(cl_chain *c, cl_chain_link *l, void *d)
{
    auto *spec = static_cast<link_spec *>(d);
    spec->s->trace.push_back("f:" + spec->name + "/" + std::to_string(cl_chain_get_previous_link_return_code(c)));
    switch (spec->a) {
    case DONE: cl_chain_link_done(c, l); break;
    case PENDING: spec->s->pending.push_back(l); break;
    case TERM0: cl_chain_terminate(c, l, 0); break;
    case TERM1: cl_chain_terminate(c, l, 1); break;
    case TERM5: cl_chain_terminate(c, l, 5); break;
    case RET7: cl_chain_link_done_with_ret(c, l, 7); break;
    }
}

void backward(cl_chain *c, cl_chain_link *l, void *d)
{
    auto *spec = static_cast<link_spec *>(d);
    spec->s->trace.push_back("b:" + spec->name);
    if (spec->back == PENDING)
        spec->s->pending.push_back(l);
    else
        cl_chain_link_done(c, l);
}

int completion(cl_chain *c, void *d, int *status, uint32_t flags)
{
    auto *s = static_cast<script *>(d);
    s->completions++;
    s->final_status = *status;
    s->final_flags = flags;
    s->trace.push_back("done:" + std::to_string(*status));
    if (s->delete_in_completion)
        cl_delete_chain(c);
    return 42;
}

struct chain_case {
    const char *what;
    std::vector<action> links;
    std::vector<bool> has_backward;
    std::vector<std::string> trace;
    int status;
};

TEST(Chain, ScriptedRunsFollowForwardAndUndoRules)
{
    const chain_case cases[] = {
        {"no links completes at once", {}, {}, {"done:0"}, 0},
        {"all links done in order", {DONE, DONE, DONE}, {true, true, true},
         {"f:A/0", "f:B/0", "f:C/0", "done:0"}, 0},
        {"B terminates with 5: only A is undone, C never runs", {DONE, TERM5, DONE}, {true, true, true},
         {"f:A/0", "f:B/0", "b:A", "done:5"}, 5},
        {"C terminates with 1: B undone, A without backward skipped", {DONE, DONE, TERM1}, {false, true, true},
         {"f:A/0", "f:B/0", "f:C/0", "b:B", "done:1"}, 1},
        {"B terminates with 0: completes, C never runs", {DONE, TERM0, DONE}, {true, true, true},
         {"f:A/0", "f:B/0", "done:0"}, 0},
        {"return code reaches the next link only", {RET7, DONE, DONE}, {true, true, true},
         {"f:A/0", "f:B/7", "f:C/0", "done:0"}, 0},
    };
    for (const chain_case &cc : cases) {
        SCOPED_TRACE(cc.what);
        script s;
        std::vector<link_spec> specs;
        specs.reserve(cc.links.size());
        cl_chain *c = cl_create_chain("scripted");
        for (size_t i = 0; i < cc.links.size(); i++) {
            specs.push_back({&s, std::string(1, char('A' + i)), cc.links[i]});
            cl_chain_add_link(c, specs.back().name.c_str(), forward, cc.has_backward[i] ? backward : nullptr,
                              &specs.back());
        }
        EXPECT_EQ(42, cl_chain_start(c, completion, &s));
        EXPECT_EQ(cc.trace, s.trace);
        EXPECT_EQ(1, s.completions);
        EXPECT_EQ(cc.status, s.final_status);
        cl_delete_chain(c);
    }
}

// Synchronous links nest: the completion must run once, after the outermost
// call has unwound (so the chain may be deleted inside it).
TEST(Chain, NestedSynchronousLinksCompleteOnceAfterUnwinding)
{
    script s;
    s.delete_in_completion = true;
    std::vector<link_spec> specs = {{&s, "A", DONE}, {&s, "B", DONE}, {&s, "C", DONE}};
    cl_chain *c = cl_create_chain("sync");
    for (auto &sp : specs)
        cl_chain_add_link(c, sp.name.c_str(), forward, backward, &sp);
    cl_chain_set_flag(c, 0x4);
    cl_chain_set_flag(c, 0x1);
    cl_chain_start(c, completion, &s);
    EXPECT_EQ(1, s.completions);
    EXPECT_EQ(0x5u, s.final_flags);
    EXPECT_EQ("done:0", s.trace.back());
}

// Asynchronous completion: links finish later, backward undo also later.
TEST(Chain, AsynchronousLinksAndUndo)
{
    script s;
    std::vector<link_spec> specs = {{&s, "A", PENDING, PENDING}, {&s, "B", PENDING, PENDING}, {&s, "C", PENDING}};
    cl_chain *c = cl_create_chain("async");
    for (auto &sp : specs)
        cl_chain_add_link(c, sp.name.c_str(), forward, backward, &sp);
    cl_chain_start(c, completion, &s);
    ASSERT_EQ(1u, s.pending.size());
    cl_chain_link_done(c, s.pending[0]);                  // A done -> B runs
    ASSERT_EQ(2u, s.pending.size());
    cl_chain_link_done(c, s.pending[1]);                  // B done -> C runs
    ASSERT_EQ(3u, s.pending.size());
    EXPECT_EQ(0, s.completions);
    cl_chain_terminate(c, s.pending[2], 9);               // C fails -> B undone (pending)
    ASSERT_EQ(4u, s.pending.size());
    EXPECT_EQ(0, s.completions);
    cl_chain_link_done(c, s.pending[3]);                  // B undone -> A undone (pending)
    ASSERT_EQ(5u, s.pending.size());
    cl_chain_link_done(c, s.pending[4]);
    EXPECT_EQ(1, s.completions);
    EXPECT_EQ(9, s.final_status);
    EXPECT_EQ((std::vector<std::string>{"f:A/0", "f:B/0", "f:C/0", "b:B", "b:A", "done:9"}), s.trace);
    cl_delete_chain(c);
}

struct sub_ctx {
    script parent, child;
    std::vector<link_spec> child_specs;
    cl_chain *sub = nullptr;
};

void start_sub(cl_chain *c, cl_chain_link *l, void *d)
{
    auto *ctx = static_cast<sub_ctx *>(d);
    ctx->parent.trace.push_back("f:sub");
    ctx->sub = cl_create_sub_chain("child", c, l);
    for (auto &sp : ctx->child_specs)
        cl_chain_add_link(ctx->sub, sp.name.c_str(), forward, backward, &sp);
    cl_chain_start(ctx->sub, completion, &ctx->child);
}

TEST(Chain, SubChainStatusReachesParentsNextLink)
{
    sub_ctx ctx;
    ctx.child.delete_in_completion = true; // the status must survive deletion
    ctx.child_specs = {{&ctx.child, "x", DONE}, {&ctx.child, "y", PENDING}};
    std::vector<link_spec> after = {{&ctx.parent, "next", DONE}};
    cl_chain *parent = cl_create_chain("parent");
    cl_chain_add_link(parent, "sub", start_sub, nullptr, &ctx);
    cl_chain_add_link(parent, "next", forward, nullptr, &after[0]);
    cl_chain_start(parent, completion, &ctx.parent);
    ASSERT_EQ(1u, ctx.child.pending.size());
    EXPECT_EQ(0, ctx.parent.completions);

    // The child's last link fails with 3: its completion runs first, then
    // the parent's next link reads 3.
    cl_chain_terminate(ctx.sub, ctx.child.pending[0], 3);
    EXPECT_EQ(1, ctx.child.completions);
    EXPECT_EQ(3, ctx.child.final_status);
    EXPECT_EQ((std::vector<std::string>{"f:sub", "f:next/3", "done:0"}), ctx.parent.trace);
    EXPECT_EQ(1, ctx.parent.completions);
    cl_delete_chain(parent);
}

void start_twice()
{
    cl_chain *c = cl_create_chain("twice");
    cl_chain_start(c, nullptr, nullptr);
    cl_chain_start(c, nullptr, nullptr);
}

void delete_running()
{
    script s;
    link_spec sp{&s, "p", PENDING};
    cl_chain *c = cl_create_chain("running");
    cl_chain_add_link(c, "p", forward, nullptr, &sp);
    cl_chain_start(c, nullptr, nullptr);
    cl_delete_chain(c);
}

TEST(Chain, MisuseIsAnAssertion)
{
    hmtest::death_log_to_stderr();
    EXPECT_DEATH(start_twice(), "chain->state == CL_CHAIN_INIT");
    EXPECT_DEATH(delete_running(), "CL_CHAIN_RUNNING_FORWARD");
}

TEST(Chain, LongLinkNameIsCut)
{
    hmtest::LogCapture log;
    script s;
    link_spec sp{&s, "long", DONE};
    std::string name(1500, 'n');
    cl_chain *c = cl_create_chain("names");
    cl_chain_add_link(c, name.c_str(), forward, nullptr, &sp);
    cl_chain_start(c, nullptr, nullptr);
    cl_delete_chain(c);
    EXPECT_EQ(1, log.count("Chain names starting.\n"));
    EXPECT_EQ(1, log.count("Running link " + std::string(1024, 'n') + " in chain names\n"));
    EXPECT_EQ(0, log.count(std::string(1025, 'n')));
}

} // namespace
