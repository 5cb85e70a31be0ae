// Test helpers for the placement engine.
#include "pe/support/pe_fixture.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace pe_test {

model::model() : h(pe_create_handle(nullptr)) {}

model::~model()
{
    pe_destroy_handle(h, nullptr);
}

pe_cl_node *model::node(int id, const char *name,
                        std::vector<std::pair<const char *, float>> caps)
{
    pe_cl_node *n = pe_create_cl_node(uint8_t(id), name, nullptr);
    for (auto &[cap, value] : caps)
        cl_list2_element_create(n->capacities, pe_create_capacity(cap, value, nullptr));
    pe_add_cl_node(h, n, nullptr);
    return n;
}

pe_pkg *model::pkg(int id, const char *name, int type, unsigned priority,
                   int failover_policy)
{
    pe_pkg *p = pe_create_pkg(id, name, nullptr);
    p->type = type;
    p->priority = priority;
    p->failover_policy = failover_policy;
    pe_add_pkg(h, p, nullptr);
    return p;
}

pe_pkg_node *model::pnode(pe_pkg *pkg, int node_id, int state, unsigned order,
                          int available)
{
    pe_pkg_node *n = pe_create_pkg_node(nullptr);
    n->node_id = node_id;
    n->order = order ? order : unsigned(pkg->node_list.count + 1);
    n->state = state;
    n->next_state = state;
    n->available = available;
    n->is_eligible = available;
    cl_list_enqueue(&pkg->node_list, n);
    return n;
}

pe_dependee *model::dep(pe_pkg *succ, const pe_pkg *pred, int cond, int location)
{
    int32_t id = succ->id * 100 + succ->dependees.count + 1;
    std::string name = std::string(succ->name) + "_on_" + pred->name;
    pe_dependee *d = pe_create_dependee(id, name.c_str(), nullptr);
    d->dependee_id = pred->id;
    d->dependee_cond = cond;
    d->location = location;
    cl_list_enqueue(&succ->dependees, d);
    return d;
}

pe_dep_node_status *model::status(pe_dependee *dep, int node_id, int satisfied)
{
    pe_dep_node_status *s = pe_create_dep_node_status(nullptr);
    s->node_id = node_id;
    s->satisfied = satisfied;
    cl_list_enqueue(&dep->node_status, s);
    return s;
}

void model::weight(pe_pkg *pkg, const char *name, float value)
{
    cl_list2_element_create(pkg->weights, pe_create_weight(name, value, nullptr));
}

pe_pkg *model::find(const char *name) const
{
    return pe_lookup_pkg_by_name(h->pkgs, name);
}

std::string model::names(pe_pkg *const *pkgs, int count)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        if (i)
            out += ' ';
        out += pkgs[i]->name;
    }
    return out;
}

namespace {
std::mutex capture_mutex;
log_capture *global_capture = nullptr;
char global_marker;
} // namespace

log_capture::log_capture() : saved_max_level_(clog_global_max_level)
{
    h_.own_data = this;
    h_.global_data = &global_marker;
    h_.write = &log_capture::write;
    global_capture = this;
    cl_clog_output out{nullptr, nullptr, &log_capture::write};
    cl_clog_set_global_output(&out);
    clog_global_max_level = 10;
}

log_capture::~log_capture()
{
    cl_clog_output none{nullptr, nullptr, nullptr};
    cl_clog_set_global_output(&none);
    clog_global_max_level = saved_max_level_;
    // A thread of the world under test may be inside write(): the lines
    // go only once it is out.
    std::lock_guard<std::mutex> hold(capture_mutex);
    global_capture = nullptr;
    lines_.clear();
}

void log_capture::write(void *data, int category, int level, int module,
                        const char *format, va_list ap)
{
    // The global output gets the handle's global data: the marker for
    // messages logged through handle() (already captured by the own
    // output), NULL for messages of the default log.
    if (data == &global_marker)
        return;
    char buf[8192];
    vsnprintf(buf, sizeof buf, format, ap);
    // Event threads log beside the test's own thread.
    std::lock_guard<std::mutex> hold(capture_mutex);
    log_capture *self = data ? static_cast<log_capture *>(data) : global_capture;
    if (!self)
        return;
    self->lines_.push_back({category, level, module, buf});
}

std::string log_capture::all() const
{
    std::string out;
    for (const auto &l : lines_)
        out += l.text;
    return out;
}

int log_capture::count(const std::string &text) const
{
    int n = 0;
    for (const auto &l : lines_)
        if (l.text.find(text) != std::string::npos)
            n++;
    return n;
}

} // namespace pe_test
