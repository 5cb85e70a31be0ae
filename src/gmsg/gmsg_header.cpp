// The group message header: codec, the request-id counter, and the checks
// every receiver runs before anything else.
//
// A group message is the 56-byte header, data_length bytes of data and, in
// a multicast datagram only, num_destination_ids 32-bit ids right after the
// data. The checks take the bytes received and their count; every offset
// and count is compared with what arrived before it is used, so nothing
// past the message is ever read.
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "gmsg/gmsg_internal.h"
#include "utils/core/hm_be.h"

namespace {
std::atomic<uint32_t> request_counter{1};
}

const char *const cl_gmsg_status_strings[4] = {"OK", "PENDING", "TIMED_OUT", "CLOSED"};

void gmsg_header_encode(const gmsg_header *h, uint8_t out[GMSG_HEADER_LEN])
{
    const uint32_t words[14] = {h->revision,  h->version,     h->op,          h->reserved,
                                h->sender_id, h->instance,    h->request_id,  h->message_id,
                                h->port,      h->incarnation, h->data_offset, h->data_length,
                                h->destination_ids_offset,    h->num_destination_ids};
    for (int i = 0; i < 14; i++)
        hm_put_be32(out + 4 * i, words[i]);
}

void gmsg_header_decode(const uint8_t in[GMSG_HEADER_LEN], gmsg_header *h)
{
    uint32_t *fields[14] = {&h->revision,  &h->version,     &h->op,          &h->reserved,
                            &h->sender_id, &h->instance,    &h->request_id,  &h->message_id,
                            &h->port,      &h->incarnation, &h->data_offset, &h->data_length,
                            &h->destination_ids_offset,     &h->num_destination_ids};
    for (int i = 0; i < 14; i++)
        *fields[i] = hm_get_be32(in + 4 * i);
}

const char *gmsg_op_name(uint32_t op)
{
    static const char *const names[] = {"N/A", "IDENTITY_OP", "REQUEST_OP", "REPLY_OP", "PING_OP",
                                        "MEMBER_RESET_OP"};
    return op < 6 ? names[op] : "N/A";
}

const char *gmsg_member_state_name(int state)
{
    static const char *const names[] = {"UNUSED", "CONFIGURED", "EXPECTED", "READY", "CLOSING", "ERROR"};
    return state >= 0 && state < 6 ? names[state] : "INVALID";
}

const char *gmsg_socket_state_name(int state)
{
    static const char *const names[] = {"UNUSED", "CONNECTING", "IDENTIFYING", "IDENTIFIED",
                                        "READY",  "FULL",       "ERROR"};
    return state >= 0 && state < 7 ? names[state] : "INVALID";
}

const char *gmsg_transport_state_name(int state)
{
    static const char *const names[] = {"UNUSED", "IN_PROGRESS", "READY", "ERROR"};
    return state >= 0 && state < 4 ? names[state] : "INVALID";
}

uint32_t gmsg_next_request_id(void)
{
    uint32_t id = request_counter.fetch_add(1);
    if (id == 0) // 0 means "take the next one" to gmsg_setup_header
        id = request_counter.fetch_add(1);
    return id;
}

void gmsg_setup_header(gmsg_header *h, uint32_t op, uint32_t port, uint32_t request_id,
                       uint32_t data_length, cl_clogh *log)
{
    *h = gmsg_header{};
    h->revision = GMSG_REVISION;
    h->version = GMSG_VERSION;
    h->op = op;
    h->sender_id = gmsg_current_config ? gmsg_current_config->local_member_id : 0;
    h->instance = gmsg_instance;
    h->request_id = request_id ? request_id : gmsg_next_request_id();
    h->port = port;
    h->incarnation = gmsg_incarnation;
    h->data_offset = GMSG_HEADER_LEN;
    h->data_length = data_length;
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_REM, "Sending %s request %d to port %d at incarnation %d\n",
            gmsg_op_name(op), int(h->request_id), int(port), int(h->incarnation));
}

int gmsg_check_message(const uint8_t *msg, uint32_t len, bool datagram, gmsg_header *h, cl_clogh *log)
{
    if (len < GMSG_HEADER_LEN) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM,
                "Received a gmsg of %u bytes, shorter than its header, discarding\n", len);
        return -1;
    }
    gmsg_header_decode(msg, h);
    if (h->version > GMSG_MAX_VERSION) {
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_REM,
                "Received an unsupported message version, expected %d but received %d, discarding.\n",
                GMSG_MAX_VERSION, int(h->version));
        return -1;
    }
    // 64-bit so that huge counts cannot wrap onto the received length.
    uint64_t want = uint64_t(GMSG_HEADER_LEN) + h->data_length + 4ull * h->num_destination_ids;
    if (want != len) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM,
                "Received an unknown gmsg of length %u from member %u, discarding\n", len, h->sender_id);
        return -1;
    }
    if (h->op == 0 || h->op > MEMBER_RESET_OP) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM, "Received undecipherable gmsg_op %u from member %u, discarding\n",
                h->op, h->sender_id);
        return -1;
    }
    uint32_t local_id = gmsg_current_config->local_member_id;
    if (h->sender_id == local_id)
        return -1; // our own multicast, looped back
    if (h->destination_ids_offset != 0 || h->num_destination_ids != 0) {
        // Senders put the list right after the data; anything else would
        // send the scan outside the data we checked.
        if (h->destination_ids_offset != GMSG_HEADER_LEN + h->data_length) {
            cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM,
                    "Received destination ids at offset %u, expected %u, from member %u, discarding\n",
                    h->destination_ids_offset, GMSG_HEADER_LEN + h->data_length, h->sender_id);
            return -1;
        }
        // A list without us is dropped silently before its count is
        // judged: the scan stays inside the length checked above.
        bool for_us = false;
        for (uint32_t i = 0; i < h->num_destination_ids && !for_us; i++)
            for_us = hm_get_be32(msg + h->destination_ids_offset + 4 * i) == local_id;
        if (!for_us)
            return -1;
        size_t configured = gmsg_current_config->members.size();
        if (h->num_destination_ids > configured) {
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_REM,
                    "Received invalid destination ids %u in multicast message from member %u, discarding, "
                    "gmsg configured members are: %d \n",
                    h->num_destination_ids, h->sender_id, int(configured));
            return -1;
        }
    }
    if (h->data_offset != GMSG_HEADER_LEN) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM,
                "Received an invalid value of data_offset %u from member %u, discarding \n", h->data_offset,
                h->sender_id);
        return -1;
    }
    if (len < uint64_t(GMSG_HEADER_LEN) + h->data_length) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_REM,
                "Received an invalid data_length of size %u from member %u, discarding, message_length is %d \n",
                h->data_length, h->sender_id, int(len));
        return -1;
    }
    // On TCP the caller compares the sender with the route's member.
    if (datagram && !gmsg_lookup_member(gmsg_current_config, h->sender_id)) {
        cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_REM, "Receving a UDP message from unknown member %d, discarding\n",
                int(h->sender_id));
        return -1;
    }
    return 0;
}

bool gmsg_is_duplicate(uint32_t m, uint32_t l)
{
    if (l == 0)
        return false;
    if (m <= l)
        return l - m <= GMSG_DUPLICATE_WINDOW - 1;
    return m - l >= GMSG_DUPLICATE_WINDOW + 1;
}
