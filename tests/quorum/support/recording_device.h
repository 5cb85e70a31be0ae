// A lock device for quorum tests: registered for server, lvm and lun while
// it lives, it records every call the quorum module makes and answers
// resolve, reset and configure with scripted values. One at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "quorum/quorum.h"

namespace qtest {

struct DeviceCall {
    std::string op; // configure, unconfigure, resolve, reset, done, set, shutdown, mutex_clear
    std::vector<uint32_t> ids;
    uint32_t coordinator = 0;
    uint32_t sequence = 0;
    int flag = 0; // mutex_clear: enable
};

class RecordingDevice {
  public:
    RecordingDevice();
    ~RecordingDevice();
    RecordingDevice(const RecordingDevice &) = delete;
    RecordingDevice &operator=(const RecordingDevice &) = delete;

    std::vector<std::string> ops() const;
    void clear() { calls.clear(); }

    std::vector<DeviceCall> calls;
    uint32_t resolve_answer = CL_QUORUM_SATISFIED;
    uint32_t reset_answer = CL_QUORUM_SATISFIED;
    int configure_answer = CL_QUORUM_USABLE;
};

// An id list for the module (free with cl_list2_delete).
cl_list2 *ids(std::initializer_list<uint32_t> list);

} // namespace qtest
