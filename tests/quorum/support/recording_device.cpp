// Recording lock device for quorum tests; see recording_device.h.
#include "quorum/support/recording_device.h"

#include "utils/core/cl_list.h"

namespace qtest {

namespace {

RecordingDevice *current;

std::vector<uint32_t> to_vector(cl_list2 *l)
{
    std::vector<uint32_t> out;
    for (cl_list2_element *e = cl_list2_first(l); e; e = cl_list2_next(e))
        out.push_back(CL_QUORUM_ID(cl_list2_element_get_data(e)));
    return out;
}

void record(const char *op, cl_list2 *l = nullptr, uint32_t coordinator = 0, uint32_t sequence = 0, int flag = 0)
{
    if (current)
        current->calls.push_back({op, to_vector(l), coordinator, sequence, flag});
}

const cl_quorum_device device = {
    "recording",
    [](uint32_t, yo *, yo *, cl_clogh *) {
        record("configure");
        return current ? current->configure_answer : 0;
    },
    [](cl_clogh *) { record("unconfigure"); },
    [](cl_list2 *l, uint32_t coordinator, uint32_t sequence, cl_clogh *) {
        record("resolve", l, coordinator, sequence);
        return current ? current->resolve_answer : CL_QUORUM_DENIED;
    },
    [](cl_list2 *l, uint32_t coordinator, uint32_t sequence, cl_clogh *) {
        record("reset", l, coordinator, sequence);
        return current ? current->reset_answer : CL_QUORUM_DENIED;
    },
    [](cl_clogh *) { record("done"); },
    [](cl_clogh *) { record("set"); },
    [](cl_clogh *) { record("shutdown"); },
    [](int enable, cl_clogh *) { record("mutex_clear", nullptr, 0, 0, enable); },
};

} // namespace

RecordingDevice::RecordingDevice()
{
    current = this;
    for (uint32_t t : {CL_QUORUM_SERVER, CL_QUORUM_LVM, CL_QUORUM_LUN})
        cl_quorum_register_device(t, &device);
}

RecordingDevice::~RecordingDevice()
{
    for (uint32_t t : {CL_QUORUM_SERVER, CL_QUORUM_LVM, CL_QUORUM_LUN})
        cl_quorum_register_device(t, nullptr);
    current = nullptr;
}

std::vector<std::string> RecordingDevice::ops() const
{
    std::vector<std::string> out;
    for (const DeviceCall &c : calls)
        out.push_back(c.op);
    return out;
}

cl_list2 *ids(std::initializer_list<uint32_t> list)
{
    cl_list2 *l = cl_list2_create();
    for (uint32_t id : list)
        cl_list2_element_create(l, CL_QUORUM_ID_PTR(id));
    return l;
}

} // namespace qtest
