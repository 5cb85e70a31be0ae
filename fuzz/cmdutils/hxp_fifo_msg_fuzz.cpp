// Writes arbitrary bytes into a pipe, as any local process may write into
// a status proxy's fifo, and reads them with the proxy's message reader
// until it finds the pipe empty. Nothing may crash or leak; every message
// handed out carries a tag within what was written.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "cmdutils/hxp_notify.h"
#include "cmdutils/hxp_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 60000)
        return 0;
    int p[2];
    if (pipe2(p, O_NONBLOCK) != 0)
        return 0;
    fcntl(p[1], F_SETPIPE_SZ, 1 << 16);
    if (write(p[1], data, size) != ssize_t(size)) {
        close(p[0]);
        close(p[1]);
        return 0;
    }
    for (int i = 0; i < 10000; i++) {
        hxp_fifo_msg m;
        int r = hxp_read_fifo_msg(p[0], &m);
        if (r == 1 && m.tag.size() > HXP_NOTIFY_MAX_LEN - HXP_NOTIFY_HEADER_LEN)
            abort();
        if (r == 0 || r == -2)
            break;
    }
    close(p[0]);
    close(p[1]);
    return 0;
}
