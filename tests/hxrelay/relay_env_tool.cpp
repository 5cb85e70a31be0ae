// Asks the node's hxrelayd for package environments through the relay
// client library, as a package script would, for the multi-node tests:
//   relay_env NAME...
// prints one line per name: "LEGACY <text>", "UPCC <attributes/service_name>
// <prefixes/pfx>" ("-" for a missing key), or "error <errno>".
#include <errno.h>
#include <stdio.h>

#include "hxrelay/hxrelayd.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

int main(int argc, char **argv)
{
    cl_msg_init(1, nullptr);
    for (int i = 1; i < argc; i++) {
        int kind = -1;
        yo *map = nullptr;
        char *text = nullptr;
        if (hxrelayd_client_get_pkg_env(argv[i], &kind, &map, &text, nullptr) != 0) {
            printf("error %d\n", errno);
        } else if (kind == HXRELAYD_KIND_LEGACY) {
            printf("LEGACY %s\n", text);
        } else {
            const char *s = yo_get_string(map, "attributes/service_name");
            const char *p = yo_get_string(map, "prefixes/pfx");
            printf("UPCC %s %s\n", s != nullptr ? s : "-", p != nullptr ? p : "-");
        }
        yo_delete(&map);
        hm_free(text);
    }
    return 0;
}
