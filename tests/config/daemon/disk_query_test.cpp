// The disk query's pieces in process: the page-83 chooser and its text
// forms, whole-disk names, the request reader and reply, and the device
// requests answered from fixtures through the ioctl seam on a real loop
// device (SCSI and the Smart Array controller are not on this machine).
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/cciss_ioctl.h>
#include <linux/types.h>
#include <scsi/sg.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/daemon/cfgd_storage.h"
#include "config/support/loop_device.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

// A designation descriptor: protocol, code set, association, type, bytes.
std::vector<uint8_t> desc(int protocol, int code_set, int assoc, int type, std::vector<uint8_t> id)
{
    std::vector<uint8_t> d(4 + id.size(), 0);
    d[0] = uint8_t(protocol << 4 | code_set);
    d[1] = uint8_t(assoc << 4 | type);
    d[3] = uint8_t(id.size());
    for (size_t i = 0; i < id.size(); i++)
        d[4 + i] = id[i];
    return d;
}

std::vector<uint8_t> page83(const std::vector<std::vector<uint8_t>> &descs)
{
    std::vector<uint8_t> p = {0, 0x83, 0, 0};
    for (const auto &d : descs)
        p.insert(p.end(), d.begin(), d.end());
    p[3] = uint8_t(p.size() - 4);
    p.resize(255, 0);
    return p;
}

const std::vector<uint8_t> naa6 = {0x60, 0x05, 0x08, 0xB4, 0x00, 0x01, 0x02, 0x03,
                                   0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xBC};
const std::vector<uint8_t> naa5 = {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78};

TEST(DiskQuery, Page83Chooser)
{
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> descs;
        int rc;
        const char *text;
    } cases[] = {
        {"NAA 5 then NAA 6: the NAA 6", {desc(0, 1, 0, 3, naa5), desc(0, 1, 0, 3, naa6)}, 0,
         "6005-08B4-0001-0203-0405-0607-0809-0ABC"},
        {"NAA 5 alone", {desc(0, 1, 0, 3, naa5)}, 0, "5000-C500-1234-5678"},
        {"EUI-64", {desc(0, 1, 0, 2, {1, 2, 3, 4, 5, 6, 7, 8})}, 0, "0102-0304-0506-0708"},
        {"only T10, escapes", {desc(0, 2, 0, 1, {'A', 'C', 'M', 'E', ' ', '\\', 0x01, 'x'})}, 0,
         "\"ACME \\5C\\01x\""},
        {"all-zero binary EUI-64 stops before a lower rank",
         {desc(0, 2, 0, 1, {'V', 'E', 'N', 'D'}), desc(0, 1, 0, 2, {0, 0, 0, 0, 0, 0, 0, 0})}, -7, ""},
        {"blank ASCII T10", {desc(0, 2, 0, 1, {' ', ' ', ' '})}, -7, ""},
        {"target-port association skipped", {desc(0, 1, 1, 3, naa6), desc(0, 1, 0, 3, naa5)}, 0,
         "5000-C500-1234-5678"},
        {"SAS present: only SAS descriptors", {desc(0, 1, 0, 3, naa6), desc(6, 1, 1, 3, naa5)}, 0,
         "5000-C500-1234-5678"},
        {"NAA 6 of the wrong length", {desc(0, 1, 0, 3, naa5 /* 8 bytes */)}, 0, "5000-C500-1234-5678"},
        {"vendor-specific only", {desc(0, 1, 0, 0, {1, 2, 3})}, -2, ""},
        {"empty page", {}, -2, ""},
        {"unknown code set", {desc(0, 5, 0, 3, naa6)}, -2, ""},
    };
    for (const Case &c : cases) {
        auto p = page83(c.descs);
        char text[255];
        EXPECT_EQ(sg_io_private_get_page83_wwid(p.data(), p.size(), text, sizeof text), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_STREQ(text, c.text) << c.what;
        }
    }
    // A NAA 6 designator of 8 bytes cannot be written as 16.
    auto wrong = page83({desc(0, 1, 0, 3, {0x60, 1, 2, 3, 4, 5, 6, 7})});
    char text[255];
    EXPECT_EQ(sg_io_private_get_page83_wwid(wrong.data(), wrong.size(), text, sizeof text), -12);
    // A descriptor claiming more bytes than the page holds is not read.
    auto over = page83({desc(0, 1, 0, 3, naa5)});
    over[7] = 200;
    EXPECT_EQ(sg_io_private_get_page83_wwid(over.data(), over.size(), text, sizeof text), -2);
}

TEST(DiskQuery, TextFormLimits)
{
    char text[64];
    int n = 0;
    EXPECT_EQ(sg_io_private_binwwid_to_ascwwid(naa6.data(), 16, 1, text, 63, &n), 0);
    EXPECT_EQ(n, 39);
    EXPECT_EQ(sg_io_private_binwwid_to_ascwwid(naa6.data(), 16, 1, text, 3, &n), -9);
    EXPECT_EQ(sg_io_private_binwwid_to_ascwwid(naa6.data(), 16, 1, text, 4, &n), -11);
    EXPECT_EQ(sg_io_private_binwwid_to_ascwwid(naa5.data(), 8, 2, text, 5, &n), -11);
    EXPECT_EQ(sg_io_private_binwwid_to_ascwwid(naa5.data(), 7, 10, text, 63, &n), -12);
    EXPECT_EQ(sg_io_private_binwwid_to_ascwwid(naa5.data(), 8, 13, text, 63, &n), -10);
    EXPECT_EQ(sg_io_private_binwwid_to_ascwwid(reinterpret_cast<const uint8_t *>("abcdef"), 6, 3, text, 6, &n), -11);
}

TEST(DiskQuery, WholeDiskNames)
{
    const std::pair<const char *, const char *> names[] = {
        {"/dev/mapper/mpathap2", "/dev/mapper/mpatha"},
        {"/dev/mapper/data_part3", "/dev/mapper/data"},
        {"/dev/mapper/data-part3", "/dev/mapper/data"},
        {"/dev/mapper/mpatha", "/dev/mapper/mpatha"},
        {"/dev/mpath/vol1p12", "/dev/mpath/vol1"},
        {"/dev/mapper/data_part", "/dev/mapper/data_part"},
        {"/dev/sdb1", "/dev/sdb"},
        {"/dev/sdb", "/dev/sdb"},
    };
    for (const auto &n : names)
        EXPECT_EQ(cfgd_whole_disk_name(n.first), n.second) << n.first;
}

// The fixture controller and SCSI target behind the seam.
struct Fixture {
    bool cciss = false;
    uint32_t lun = 0;
    std::vector<uint8_t> cciss_data;
    std::vector<uint8_t> page83, page80, standard;
    int sg_errno = 0;       // SG_IO fails with it
    bool sg_check = false;  // SG_IO completes with a device error
    int send_errno = 0;     // SCSI_IOCTL_SEND_COMMAND fails with it
    std::map<unsigned long, int> calls;
};
Fixture fx;

int fake_ioctl(int, unsigned long req, void *arg)
{
    fx.calls[req]++;
    if (req == 0x8004420F || req == CCISS_GETLUNINFO) {
        if (!fx.cciss) {
            errno = ENOTTY;
            return -1;
        }
        memcpy(arg, &fx.lun, 4);
        return 0;
    }
    if (req == CCISS_PASSTHRU) {
        auto *cmd = static_cast<IOCTL_Command_struct *>(arg);
        EXPECT_EQ(cmd->LUN_info.LogDev.Mode, 1u);
        EXPECT_EQ(cmd->LUN_info.LogDev.VolId, fx.lun & 0x3FFFFFFF);
        EXPECT_EQ(cmd->Request.CDB[2], 0x83);
        if (!fx.cciss_data.empty())
            memcpy(cmd->buf, fx.cciss_data.data(), fx.cciss_data.size());
        return 0;
    }
    if (req == SG_IO) {
        if (fx.sg_errno) {
            errno = fx.sg_errno;
            return -1;
        }
        auto *h = static_cast<sg_io_hdr_t *>(arg);
        EXPECT_EQ(h->timeout, 20000u);
        EXPECT_EQ(h->dxfer_len, 255u);
        const uint8_t *cdb = h->cmdp;
        const std::vector<uint8_t> &src = (cdb[1] & 1) ? fx.page83 : fx.standard;
        if (!src.empty())
            memcpy(h->dxferp, src.data(), src.size() < 255 ? src.size() : 255);
        if (fx.sg_check)
            h->masked_status = 1;
        return 0;
    }
    if (req == 1) { // SCSI_IOCTL_SEND_COMMAND
        if (fx.send_errno) {
            errno = fx.send_errno;
            return -1;
        }
        auto *b = static_cast<uint8_t *>(arg);
        EXPECT_EQ(b[8 + 2], 0x80);
        if (!fx.page80.empty())
            memcpy(b + 8, fx.page80.data(), fx.page80.size());
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

class DiskSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        fx = Fixture{};
        cfgd_disk_ioctl = fake_ioctl;
        cfgd_sg_io_pause_ms = 0;
    }
    void TearDown() override { cfgd_disk_ioctl = saved_; }
    int (*saved_)(int, unsigned long, void *) = cfgd_disk_ioctl;
};

TEST_F(DiskSeam, SerialSources)
{
    hmtest::LoopDevice d;
    // The controller's id first.
    fx.cciss = true;
    fx.lun = 0xC0000005;
    fx.cciss_data.assign(16, 0);
    for (int i = 0; i < 16; i++)
        fx.cciss_data[size_t(i)] = uint8_t(0xA0 + i);
    EXPECT_EQ(get_disk_serial_number(d.path().c_str()), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // Page 0x83 through SG_IO.
    fx.cciss = false;
    fx.page83 = page83({desc(0, 1, 0, 3, naa5), desc(0, 1, 0, 3, naa6)});
    EXPECT_EQ(get_disk_serial_number(d.path().c_str()), "6005-08B4-0001-0203-0405-0607-0809-0ABC");
    // No usable descriptor: page 0x80's alphanumerics.
    fx.page83 = page83({desc(0, 1, 0, 0, {9})});
    fx.page80 = {0, 0x80, 0, 10, ' ', 'S', 'N', '-', '1', '2', 'z', 0, '_', 'Q'};
    EXPECT_EQ(get_disk_serial_number(d.path().c_str()), "0xSN12zQ");
    // A device error leaves the page zero: page 0x80 again.
    fx.sg_check = true;
    EXPECT_EQ(get_disk_serial_number(d.path().c_str()), "0xSN12zQ");
    // Nothing answers: none, with the error of the last request.
    fx.sg_errno = ENOTTY;
    fx.send_errno = ENOTTY;
    EXPECT_EQ(get_disk_serial_number(d.path().c_str()), "");
    EXPECT_EQ(errno, ENOTTY);
    // A page 0x80 without one alphanumeric is no serial number.
    fx.send_errno = 0;
    fx.page80 = {0, 0x80, 0, 3, ' ', '-', ' '};
    EXPECT_EQ(get_disk_serial_number(d.path().c_str()), "");
}

TEST_F(DiskSeam, InterfaceType)
{
    hmtest::LoopDevice d;
    fx.standard.assign(96, 0);
    hm_put_be16(&fx.standard[58], 0x0060);
    EXPECT_EQ(get_disk_interface_type(d.path().c_str()), "");
    hm_put_be16(&fx.standard[66], 0x0960);
    EXPECT_EQ(get_disk_interface_type(d.path().c_str()), "iscsi");
    fx.sg_errno = EIO;
    EXPECT_EQ(get_disk_interface_type(d.path().c_str()), "");
}

TEST_F(DiskSeam, DescriptorsFilledOnALoopDevice)
{
    hmtest::LoopDevice d;
    fx.page83 = page83({desc(0, 1, 0, 3, naa6)});
    fx.standard.assign(96, 0);
    hm_put_be16(&fx.standard[72], 0x0960);
    std::vector<cfgd_diskd> disks(2);
    memcpy(disks[0].data() + DISKD_PATH, d.path().c_str(), d.path().size());
    memcpy(disks[1].data() + DISKD_PATH, "/dev/null", 9);
    memcpy(disks[1].data() + DISKD_SERIAL, "as sent", 7);
    hmtest::LogCapture cap;
    disk_info_query(&disks, 0);
    uint32_t maj, min;
    memcpy(&maj, disks[0].data() + DISKD_MAJOR, 4);
    memcpy(&min, disks[0].data() + DISKD_MINOR, 4);
    EXPECT_EQ(maj, d.major_number());
    EXPECT_EQ(min, d.minor_number());
    EXPECT_STREQ(reinterpret_cast<const char *>(disks[0].data() + DISKD_SERIAL),
                 "6005-08B4-0001-0203-0405-0607-0809-0ABC");
    // The interface type is read from the whole disk ("/dev/loop"), which
    // is not there: unknown.
    EXPECT_STREQ(reinterpret_cast<const char *>(disks[0].data() + DISKD_IFACE), "unknown");
    EXPECT_STREQ(reinterpret_cast<const char *>(disks[1].data() + DISKD_SERIAL), "as sent");
    EXPECT_EQ(disks[1][DISKD_IFACE], 0);
    EXPECT_EQ(cap.count("Device file /dev/null is not a block device; left as sent"), 1);
}

std::vector<uint8_t> disk_request(uint32_t version, const std::vector<std::string> &paths, bool flags_word, uint32_t flags)
{
    std::vector<uint8_t> b(44, 0);
    hm_put_be32(&b[0], version);
    hm_put_be32(&b[4], 52);
    hm_put_be32(&b[8], flags_word ? 44 : 40);
    hm_put_be32(&b[40], flags);
    hm_put_be32(&b[32], 44);
    hm_put_be32(&b[36], uint32_t(paths.size()));
    for (size_t i = 0; i < paths.size(); i++) {
        size_t at = b.size();
        b.resize(at + CFGD_DISKD_SIZE, 0);
        hm_put_be32(&b[at], i + 1 < paths.size() ? uint32_t(at + CFGD_DISKD_SIZE) : 0);
        memcpy(&b[at + DISKD_PATH], paths[i].data(), paths[i].size());
        hm_put_be32(&b[at + DISKD_ID1], 0x1234ABCD);
        hm_put_be32(&b[at + DISKD_ID2], uint32_t(i));
    }
    hm_put_be32(&b[16], uint32_t(b.size()));
    if (!flags_word)
        hm_put_be32(&b[8], uint32_t(b.size()) > 43 ? 40 : 40);
    return b;
}

TEST(DiskQuery, RequestAndReply)
{
    cfgd_disk_req req;
    auto b = disk_request(7, {"/dev/a", "/dev/b"}, true, 0x16);
    ASSERT_EQ(cfgd_disk_req_read(b.data(), uint32_t(b.size()), &req), 0);
    ASSERT_EQ(req.disks.size(), 2u);
    EXPECT_TRUE(req.has_flags);
    EXPECT_STREQ(reinterpret_cast<const char *>(req.disks[1].data() + DISKD_STRING_ID), "1234abcd00000001");
    auto r = cfgd_disk_reply(req);
    ASSERT_EQ(r.size(), 44u + 2 * CFGD_DISKD_SIZE);
    EXPECT_EQ(hm_get_be32(&r[4]), 53u);
    EXPECT_EQ(hm_get_be32(&r[32]), 44u);
    EXPECT_EQ(hm_get_be32(&r[40]), 0x16u);
    EXPECT_EQ(hm_get_be32(&r[44]), 44u + CFGD_DISKD_SIZE);
    EXPECT_EQ(hm_get_be32(&r[44 + CFGD_DISKD_SIZE + DISKD_ID1]), 0x1234ABCDu);
    EXPECT_EQ(hm_get_be32(&r[44 + CFGD_DISKD_SIZE + DISKD_ID2]), 1u);
    // A current requester's string id is left alone; no flags word: 0.
    b = disk_request(33, {"/dev/a"}, false, 0x16);
    ASSERT_EQ(cfgd_disk_req_read(b.data(), uint32_t(b.size()), &req), 0);
    EXPECT_FALSE(req.has_flags);
    EXPECT_EQ(req.disks[0][DISKD_STRING_ID], 0);
    EXPECT_EQ(hm_get_be32(&cfgd_disk_reply(req)[40]), 0u);
    // None: count 0, word 32 = 0.
    b = disk_request(33, {}, true, 0);
    ASSERT_EQ(cfgd_disk_req_read(b.data(), uint32_t(b.size()), &req), 0);
    r = cfgd_disk_reply(req);
    EXPECT_EQ(r.size(), 44u);
    EXPECT_EQ(hm_get_be32(&r[32]), 0u);

    struct Bad {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
    } bad[] = {
        {"count past the message", [](std::vector<uint8_t> &m) { hm_put_be32(&m[36], 3); }},
        {"count above the limit", [](std::vector<uint8_t> &m) { hm_put_be32(&m[36], 1025); }},
        {"chain backwards", [](std::vector<uint8_t> &m) { hm_put_be32(&m[44], 40); }},
        {"first descriptor outside", [](std::vector<uint8_t> &m) { hm_put_be32(&m[32], 0xFFFFFFFFu); }},
    };
    for (const Bad &x : bad) {
        auto m = disk_request(33, {"/dev/a", "/dev/b"}, true, 0);
        x.spoil(m);
        EXPECT_EQ(cfgd_disk_req_read(m.data(), uint32_t(m.size()), &req), EINVAL) << x.what;
        EXPECT_TRUE(req.disks.empty());
    }
}

TEST(DiskQuery, CacheKeepsTheNewestPaths)
{
    std::vector<cfgd_diskd> disks(CFGD_DISK_CACHE_MAX + 5);
    for (size_t i = 0; i < disks.size(); i++) {
        std::string p = "/dev/d" + std::to_string(i);
        memcpy(disks[i].data() + DISKD_PATH, p.data(), p.size());
    }
    disk_cache_update(disks);
    ASSERT_EQ(disk_cache().size(), size_t(CFGD_DISK_CACHE_MAX));
    EXPECT_STREQ(reinterpret_cast<const char *>(disk_cache()[0].data() + DISKD_PATH), "/dev/d5");
    std::vector<cfgd_diskd> again(1, disks.back());
    memcpy(again[0].data() + DISKD_SERIAL, "new", 3);
    disk_cache_update(again);
    EXPECT_EQ(disk_cache().size(), size_t(CFGD_DISK_CACHE_MAX));
    EXPECT_STREQ(reinterpret_cast<const char *>(disk_cache().back().data() + DISKD_SERIAL), "new");
}

} // namespace
