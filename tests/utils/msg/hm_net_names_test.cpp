// Names under the IP mode, the host-name cache and the preferred family.
// Each case that depends on once-only process state runs in a fresh child.
#include "utils/msg/hm_net.h"

#include "utils/linux/hm_intf.h"
#include "utils/support/log_capture.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

TEST(NetNames, IpModeRefusesOrNarrowsTheFamily)
{
    hm_load_nameservice();
    struct row {
        int mode, family, flags;
        int rc;         // 0: resolved
        int got_family; // family of the first result
    } rows[] = {
        {IPMODE_IPV4, AF_INET6, AI_NUMERICHOST, EAI_FAIL, 0},
        {IPMODE_IPV6, AF_INET, AI_NUMERICHOST, EAI_FAIL, 0},
        {IPMODE_IPV4, AF_UNSPEC, 0, 0, AF_INET},
    };
    int saved = hm_ipmode;
    for (const row &r : rows) {
        hm_ipmode = r.mode;
        addrinfo *res = nullptr;
        int rc = hm_getaddrinfo("127.0.0.1", nullptr, r.family, r.flags, SOCK_STREAM, &res);
        EXPECT_EQ(rc, r.rc) << r.mode << " " << r.family;
        if (rc == 0) {
            EXPECT_EQ(res->ai_family, r.got_family);
            freeaddrinfo(res);
        }
    }
    hm_ipmode = saved;
}

TEST(NetNames, LookupsFailUntilBound)
{
    EXPECT_EXIT(
        {
            addrinfo *res = nullptr;
            bool refused = hm_getaddrinfo_platform("127.0.0.1", nullptr, AF_INET, AI_NUMERICHOST,
                                                   0, &res) == EAI_FAIL &&
                           hm_gethostbyname("localhost") == nullptr;
            _exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetNames, HostNameCutAtFirstDotAndBufferChecked)
{
    char full[256] = {0};
    ASSERT_EQ(gethostname(full, sizeof full - 1), 0);
    std::string want(full, strcspn(full, "."));
    char buf[64];
    ASSERT_EQ(hm_gethostname(buf, sizeof buf), 0);
    EXPECT_EQ(want, buf);
    errno = 0;
    EXPECT_EQ(hm_gethostname(buf, want.size()), -1); // no room for the NUL
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(hm_get_domain_name("node1.example.com"), ".example.com");
    EXPECT_EQ(hm_get_domain_name("node1"), nullptr);
    EXPECT_EQ(hm_is_default_hostname(), 1);
}

// A local host name of 40 characters is refused before any lookup.
TEST(NetNames, FullHostNameRefusesLongLocalName)
{
    EXPECT_EXIT(
        {
            std::string name(40, 'h');
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(name.c_str(), name.size()) != 0)
                _exit(2);
            hmtest::LogCapture log;
            hm_load_nameservice();
            char buf[MAX_FULL_HOST_NAME_LENGTH];
            int r = hm_get_full_hostname(nullptr, buf, sizeof buf);
            _exit(r == 0 && log.count("Hostname greater than 40 chars is not supported\n") == 1
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetNames, PreferredFamilyChosenOnceAndSwitched)
{
    EXPECT_EXIT(
        {
            hm_load_nameservice();
            hm_ipmode = IPMODE_BOTH;
            int af = hm_get_preferred_af();
            bool ok = (af == PROTO_IPV4 || af == PROTO_IPV6) && hm_get_preferred_af() == af;
            if (hm_ipmode == IPMODE_BOTH) {
                int other = hm_switch_preferred_af();
                ok = ok && other != af && hm_get_preferred_af() == other;
            }
            hm_ipmode = IPMODE_IPV4;
            ok = ok && hm_get_preferred_af() == PROTO_IPV4;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            hm_ipmode = IPMODE_IPV4;
            hm_switch_preferred_af();
        },
        "");
}

} // namespace
