// Arbitrary bytes as the local-communication form of a utility-daemon
// message. What decodes must encode again and decode to the same message,
// in one buffer or in the parts of a send; nothing may crash, read past the
// bytes or leak.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utd/cl_utd_msg.h"
#include "utils/core/hm_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    std::string ident, type;
    bool named = utd_lcomm_msg_names(data, static_cast<uint32_t>(size), &ident, &type);
    cl_utd_msg *m = utd_create_utd_msg_from_lcomm_msg(data, static_cast<uint32_t>(size));
    if (m == nullptr)
        return 0;
    if (!named || type != m->type)
        abort();
    uint32_t len = 0;
    uint8_t *form = utd_create_lcomm_msg_from_utd_msg(m, &len, ident.c_str());
    cl_utd_msg *again = utd_create_utd_msg_from_lcomm_msg(form, len);
    if (again == nullptr || again->type != m->type || again->pairs != m->pairs || again->binary != m->binary)
        abort();
    // The view of the received form reads the same and lends the form's bytes.
    cl_utd_msg *view = utd_view_utd_msg_from_lcomm_msg(data, static_cast<uint32_t>(size));
    uint32_t vlen = 0;
    const void *vbytes = view != nullptr ? cl_utd_msg_get_binary_value(view, &vlen) : nullptr;
    if (view == nullptr || view->pairs != m->pairs || vlen != m->binary.size() ||
        (vlen > 0 && (vbytes < static_cast<const void *>(data) || memcmp(vbytes, m->binary.data(), vlen) != 0)))
        abort();
    // The parts of a send with the bytes held are the same form, and the
    // bytes go back once, when the parts go.
    int released = 0;
    cl_utd_msg_lend_held_binary_value(view, m->binary.data(), uint32_t(m->binary.size()),
                                      [](void *r) { ++*static_cast<int *>(r); }, &released);
    auto *parts = new utd_lcomm_parts;
    utd_lcomm_msg_parts(view, ident.c_str(), parts);
    cl_utd_msg_free(&view);
    std::string joined(parts->head.begin(), parts->head.end());
    if (parts->bytes_length > 0)
        joined.append(reinterpret_cast<const char *>(parts->bytes), parts->bytes_length);
    joined.append(parts->tail.begin(), parts->tail.end());
    if (joined.size() != len || memcmp(joined.data(), form, len) != 0 || released != (m->binary.empty() ? 1 : 0))
        abort();
    delete parts;
    if (released != 1)
        abort();
    hm_free(form);
    cl_utd_msg_free(&again);
    cl_utd_msg_free(&m);
    return 0;
}
