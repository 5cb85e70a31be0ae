// A scripted command server for the request client's tests: the
// local-communication stand-in (lcomm_test_server.h) serving service 1,
// which records the bytes of every request and answers each with the next
// scripted reply (the last one repeats; a bare PKG_ACK of result 0 when
// none is scripted). A node "alpha" of the node access layer has its
// online connection open to it, as a handle (handle()) and as the local
// node (a null handle), so that requests go through the real target
// connections and local-communication client.
//
// Every wait is bounded by the stand-in's own limits; the connection and
// the node table are torn down on destruction.
#pragma once

#include <stddef.h>

#include <mutex>
#include <string>
#include <vector>

#include "lcomm/support/lcomm_test_server.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_probed.h"
#include "utils/support/soft_deadman.h"

namespace hmtest {

class CmdsrvPeer {
  public:
    // scripted false: service 1 is answered by server().answer() instead.
    explicit CmdsrvPeer(bool scripted = true);
    ~CmdsrvPeer();
    CmdsrvPeer(const CmdsrvPeer &) = delete;
    CmdsrvPeer &operator=(const CmdsrvPeer &) = delete;

    void script(const std::vector<std::string> &replies);
    // Data of the service-1 requests received so far, in order.
    std::vector<std::string> requests();
    cl_com_handle *handle() { return &handle_; }
    pnode *node() { return node_; }
    LcommTestServer &server() { return server_; }
    // Opens the node's online connection again (after a request closed it).
    void reconnect();

  private:
    SoftDeadman clock_;
    LcommTestServer server_;
    pnode *node_ = nullptr;
    cl_com_handle handle_{};
    int fd_ = -1;
    std::mutex mu_;
    std::vector<std::string> script_;
    size_t next_ = 0;
};

} // namespace hmtest
