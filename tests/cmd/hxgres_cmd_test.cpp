// The error texts of hxgresset and hxgresget for every errno the client
// calls give: the texts the two commands share, those each has of its
// own, and the fallback with the system's text.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>

#include "cmd/hxgres_cmd.h"
#include "cmd/support/cmd_capture.h"

namespace {

using hmtest::capture;

TEST(HxgresErrors, EachErrnoGivesEachCommandItsText)
{
    const std::string ecomm = std::string(": Unable to connect to daemon: ") + strerror(ECOMM) + "\n";
    const struct {
        int e;
        bool state;  // hxgresset: a state was being set
        std::string set, get;
    } rows[] = {
        {ENOENT, true, "hxgresset: Generic resource name R does not exist.\n",
         "hxgresget: Generic resource name R does not exist.\n"},
        {EACCES, false, "hxgresset: Non-root users are not authorized to perform this command.\n",
         "hxgresget: Non-root users are not authorized to perform this command.\n"},
        {ENOLINK, true, "hxgresset: Connection to the daemon has been broken.\n",
         "hxgresget: Connection to the daemon has been broken.\n"},
        {ECOMM, false,
         "hxgresset" + ecomm + "hxgresset: Use the \"hxnodeup\" command to start the daemon on this node\n",
         "hxgresget" + ecomm + "hxgresget: Use the \"hxnodeup\" command to start the daemon on this node\n"},
        {EINVAL, true, "hxgresset: Invalid state or value.\n",
         "hxgresget: Invalid entry specified for generic resource.\n"},
        {EEXIST, true,
         "hxgresset: Generic resource R is configured as an extended resource.\n"
         "Status cannot be set for an extended resource.\n",
         std::string("hxgresget: Unable to complete command : ") + strerror(EEXIST) + "\n"},
        {EEXIST, false,
         "hxgresset: Generic resource R is configured as a simple resource.\n"
         "Value cannot be set for a simple resource.\n",
         std::string("hxgresget: Unable to complete command : ") + strerror(EEXIST) + "\n"},
        {ENOMEM, false, std::string("hxgresset: Unable to complete command : ") + strerror(ENOMEM) + "\n",
         "hxgresget: Memory not allocated as required to the input parameters.\n"},
        {EIO, true, std::string("hxgresset: Unable to complete command : ") + strerror(EIO) + "\n",
         std::string("hxgresget: Unable to complete command : ") + strerror(EIO) + "\n"},
    };
    for (const auto &r : rows) {
        hmtest::Captured set = capture([&] {
            hxgresset_print_error(stderr, "hxgresset", r.e, r.state, "R");
            return 0;
        });
        EXPECT_EQ(set.err, r.set) << r.e << " " << r.state;
        EXPECT_EQ(capture([&] {
                      hxgresget_print_error(stderr, "hxgresget", r.e, "R");
                      return 0;
                  }).err,
                  r.get)
            << r.e;
    }
}

} // namespace
