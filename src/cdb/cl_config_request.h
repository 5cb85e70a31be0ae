// Carrying one CONFP request (cdb_confp.h) of a cl_config_ handle to where
// its database lives and handing back the reply: the cluster daemon of the
// target node (online, local service 10) or the in-process server of the
// offline database (cdb_external_access). Callers: the client's calls in
// cl_config_client.cpp, cl_config_ops.cpp and cl_config_callback.cpp.
//
// A reply comes from another process when online, so it is checked here
// before anyone reads it: the version rule, and a length of at least what
// the caller's expected reply needs (the caller names it), so every word
// the caller reads afterwards lies inside the received bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/cl_config.h"

struct lcomm_msg;

// A reply: an in-process buffer or a received local-communication message.
class ConfpReply {
  public:
    ConfpReply() = default;
    ConfpReply(const ConfpReply &) = delete;
    ConfpReply &operator=(const ConfpReply &) = delete;
    ~ConfpReply() { reset(); }
    void reset();
    void take_buffer(void *buf, size_t len);
    void take_msg(lcomm_msg *msg);

    const unsigned char *data() const { return data_; }
    size_t length() const { return len_; }
    // A word at `off`; 0 when it lies outside the reply (callers asked for
    // a minimum length that covers what they read).
    uint32_t word(size_t off) const;
    uint32_t type() const { return word(0); }

  private:
    const unsigned char *data_ = nullptr;
    size_t len_ = 0;
    void *own_ = nullptr;
    lcomm_msg *msg_ = nullptr;
};

enum confp_outcome {
    CONFP_REPLIED = 0,    // a reply of at least the asked length, version rule kept
    CONFP_SEND_FAILED,    // online: nothing came back; errno set
    CONFP_NOT_SERVED,     // in process: no reply; the server's number in *err
    CONFP_BAD_VERSION,    // the reply breaks the version rule; *version, *min_version
    CONFP_SHORT_REPLY,    // shorter than asked (logged); treat as EPROTO
};

struct confp_result {
    confp_outcome outcome;
    int err;
    uint32_t version, min_version;
};

// Serves `req` (len bytes) for h: in process in modes 0 and 1, else sent
// to `via` (the target node, or the com handle for a second try). The
// caller has checked the mode. The reply must be at least `min_len` bytes.
confp_result cl_config_p_request(cl_config_handle *h, cl_com_handle *via, void *req, size_t len,
                                 size_t min_len, ConfpReply *reply, cl_clogh *log);

// Owns a request buffer built by the cdb_confp.h builders.
struct ConfpRequest {
    void *msg = nullptr;
    size_t len = 0;
    ConfpRequest() = default;
    ConfpRequest(const ConfpRequest &) = delete;
    ConfpRequest &operator=(const ConfpRequest &) = delete;
    ~ConfpRequest();
};
