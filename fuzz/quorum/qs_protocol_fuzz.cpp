// Feeds arbitrary bytes to the quorum-server reader in chunks whose sizes
// come from the input, then runs every message it completes through the
// protocol check and the numeric field reads that the client makes. A
// refused text empties the buffer; the buffer never holds more than the
// cap; nothing may crash, leak or read past the data.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quorum/qs_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t chunk = data[0] % 17 + 1;
    data++;
    size--;
    qs_reader r;
    qs_numbering n;
    size_t pos = 0;
    while (pos < size) {
        size_t len = size - pos < chunk ? size - pos : chunk;
        // Each chunk in a block of exactly its size.
        char *copy = static_cast<char *>(malloc(len));
        memcpy(copy, data + pos, len);
        size_t off = 0;
        while (off < len) {
            size_t used = 0;
            qs_msg m;
            qs_feed_result rc = qs_reader_feed(&r, copy + off, len - off, &used, &m, "fuzz", nullptr);
            if (used == 0 || used > len - off)
                abort();
            off += used;
            if (r.buf.size() > QS_RECV_BUFFER_MAX)
                abort();
            if (rc == QS_FEED_REFUSED && !r.buf.empty())
                abort();
            if (rc != QS_FEED_MESSAGE)
                continue;
            std::string why;
            for (int phase = QS_PHASE_VERSION; phase <= QS_PHASE_READY; phase++) {
                if (qs_check_message(m, static_cast<qs_phase>(phase), 4, &why) != 0)
                    continue;
                uint32_t v;
                if (qs_msg_number(m, "lkMsgSeq", &v))
                    qs_accept_lk_msg_seq(&n, v);
                qs_msg_number(m, "repN", &v);
                if (const std::string *vinfo = m.get("vinfo"))
                    if (!get_verify_msg_quorum_sequence(*vinfo, &v))
                        abort(); // checked messages always carry a sequence
                if (const std::string *qsid = m.get("qsid"))
                    qs_note_qsid(&n, *qsid, nullptr);
                qs_msg reply = qs_verify_reply_msg(m, "ok");
                qs_prepare_for_all(&n, &reply, nullptr, 0);
                std::string out;
                qs_format(reply, &out, nullptr);
            }
        }
        free(copy);
        pos += len;
    }
    return 0;
}
