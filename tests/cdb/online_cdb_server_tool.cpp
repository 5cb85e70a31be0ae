// online_cdb_server: a stand-in cluster daemon serving configuration
// requests (see cdb/support/online_cdb_server.h).
#include <stdio.h>

#include <string>

#include "cdb/support/online_cdb_server.h"

int main(int argc, char **argv)
{
    hmtest::OnlineCdbOptions o;
    std::string error;
    if (!hmtest::parse_online_cdb_options(argc, argv, &o, &error)) {
        fprintf(stderr, "online_cdb_server: %s\n", error.c_str());
        return 2;
    }
    return hmtest::run_online_cdb_server(o);
}
