// Disk query (see cfgd_storage.h): device numbers, a unique id that every
// node seeing the same LUN reports alike, and the interface type of each
// device a requester names. Device paths come from the network: only block
// devices are opened, and never in a way that can block or take a
// controlling terminal.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/cciss_ioctl.h>
#include <poll.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "config/model/cf_desc_chain.h"
#include "config/daemon/cfgd.h"
#include "config/daemon/cfgd_storage.h"
#include "config/verify/cf_verify.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

#define XLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

int real_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

const unsigned long CCISS_LUNID_REQ = 0x8004420F;
const unsigned long SCSI_SEND_COMMAND_REQ = 1; // SCSI_IOCTL_SEND_COMMAND

std::vector<cfgd_diskd> cache;

std::string field_text(const cfgd_diskd &d, size_t off, size_t size)
{
    return std::string(reinterpret_cast<const char *>(d.data() + off),
                       strnlen(reinterpret_cast<const char *>(d.data() + off), size));
}

void put_text(uint8_t *field, size_t size, const std::string &text)
{
    memset(field, 0, size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

bool all_digits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

const char hexd[] = "0123456789ABCDEF";

// Rank and kind of a designation descriptor by the chooser's table.
void rank_of(const uint8_t *desc, int *rank, int *kind)
{
    int type = desc[1] & 0x0F;
    int naa = desc[3] > 0 ? desc[4] >> 4 : -1;
    *rank = 7;
    *kind = 0;
    if (type == 3) {
        if (naa == 6) { *rank = 1; *kind = 1; }
        else if (naa == 5) { *rank = 2; *kind = 2; }
        else if (naa == 2) { *rank = 3; *kind = 10; }
        else if (naa == 1) { *rank = 4; *kind = 11; }
    } else if (type == 2) {
        *rank = 5; *kind = 12;
    } else if (type == 1) {
        *rank = 6; *kind = 3;
    }
}

std::string inquiry_text(const uint8_t *resp, int from, int to)
{
    std::string s(reinterpret_cast<const char *>(resp + from), size_t(to - from + 1));
    return s.substr(0, strnlen(s.c_str(), s.size()));
}

} // namespace

int (*cfgd_disk_ioctl)(int fd, unsigned long request, void *arg) = real_ioctl;
int cfgd_sg_io_pause_ms = 1000;

// ---- names and opening

std::string cfgd_whole_disk_name(const std::string &path)
{
    if (path.rfind("/dev/mapper/", 0) == 0 || path.rfind("/dev/mpath/", 0) == 0) {
        size_t p = path.rfind('p');
        if (p != std::string::npos) {
            if (all_digits(path.substr(p + 1)))
                return path.substr(0, p);
            if (p >= 1 && (path[p - 1] == '_' || path[p - 1] == '-') &&
                path.compare(p, 4, "part") == 0 && all_digits(path.substr(p + 4)))
                return path.substr(0, p - 1);
        }
        return path;
    }
    size_t d = path.find_first_of("0123456789");
    return d == std::string::npos ? path : path.substr(0, d);
}

int cfgd_open_block_device(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOTBLK;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The name may have been replaced between the two looks.
    struct stat now;
    if (fstat(fd, &now) != 0 || !S_ISBLK(now.st_mode)) {
        close(fd);
        errno = ENOTBLK;
        return -1;
    }
    return fd;
}

// ---- SCSI requests

int scsi_ioctl_on_disk(const uint8_t cdb[6], uint8_t resp[255], int fd)
{
    memset(resp, 0, 255);
    uint8_t command[6];
    memcpy(command, cdb, 6);
    uint8_t sense[32] = {};
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    hdr.cmd_len = 6;
    hdr.mx_sb_len = sizeof sense;
    hdr.dxfer_len = 255;
    hdr.dxferp = resp;
    hdr.cmdp = command;
    hdr.sbp = sense;
    hdr.timeout = 20000;
    int rc = cfgd_disk_ioctl(fd, SG_IO, &hdr);
    if (rc < 0)
        return rc;
    if ((hdr.info & SG_INFO_OK_MASK) != SG_INFO_OK || hdr.masked_status != 0 ||
        hdr.host_status != 0 || hdr.driver_status != 0) {
        memset(resp, 0, 255);
        return 0;
    }
    if (cfgd_sg_io_pause_ms > 0)
        poll(nullptr, 0, cfgd_sg_io_pause_ms);
    return 0;
}

int sg_io_private_validate_wwid(const uint8_t *desc)
{
    int assoc = (desc[1] >> 4) & 3, len = desc[3], code_set = desc[0] & 0x0F;
    if (assoc != 0 || len == 0)
        return -8;
    const uint8_t *id = desc + 4;
    if (code_set == 1) {
        for (int i = 0; i < len; i++)
            if (id[i] != 0)
                return 0;
        return -7;
    }
    if (code_set == 2) {
        for (int i = 0; i < len; i++)
            if (id[i] != ' ')
                return 0;
        return -7;
    }
    return code_set == 0 ? 0 : code_set;
}

int sg_io_private_binwwid_to_ascwwid(const uint8_t *id, int id_len, int kind, char *text,
                                     int limit, int *written)
{
    int pos = 0;
    *written = 0;
    text[0] = '\0';
    if (kind == 1 || kind == 2 || kind == 10 || kind == 11 || kind == 12) {
        int want = kind == 1 ? 16 : 8;
        if (id_len != want)
            return -12;
        for (int i = 0; i < want; i++) {
            if (pos + 2 > limit) {
                text[pos] = '\0';
                return kind == 1 ? -9 : -11;
            }
            text[pos++] = hexd[id[i] >> 4];
            text[pos++] = hexd[id[i] & 0x0F];
            if (i % 2 == 1 && i != want - 1) {
                if (pos + 1 > limit) {
                    text[pos] = '\0';
                    return -11;
                }
                text[pos++] = '-';
            }
        }
    } else if (kind == 3) {
        if (pos + 1 > limit)
            return -11;
        text[pos++] = '"';
        for (int i = 0; i < id_len; i++) {
            unsigned char ch = id[i];
            if (isprint(ch) && ch != '\\') {
                if (pos + 1 > limit) {
                    text[pos] = '\0';
                    return -11;
                }
                text[pos++] = char(ch);
            } else {
                if (pos + 3 > limit) {
                    text[pos] = '\0';
                    return -11;
                }
                text[pos++] = '\\';
                text[pos++] = hexd[ch >> 4];
                text[pos++] = hexd[ch & 0x0F];
            }
        }
        if (pos + 1 > limit) {
            text[pos] = '\0';
            return -11;
        }
        text[pos++] = '"';
    } else {
        return -10;
    }
    text[pos] = '\0';
    *written = pos;
    return 0;
}

int sg_io_private_get_page83_wwid(const uint8_t *page, size_t page_len, char *text, size_t text_size)
{
    text[0] = '\0';
    if (page_len < 4 || page[3] <= 4)
        return -2;
    size_t end = 4 + size_t(page[3]);
    if (end > page_len)
        end = page_len;
    struct Desc {
        size_t at;
        int rank, kind;
    };
    std::vector<Desc> descs;
    bool sas = false, ranked = false;
    size_t pos = 4;
    while (end > pos && end - pos > 4 && descs.size() < 51) {
        const uint8_t *d = page + pos;
        if (pos + 4 + d[3] > end)
            break; // a descriptor running past the page is not taken
        Desc x{pos, 7, 0};
        rank_of(d, &x.rank, &x.kind);
        if ((d[0] >> 4) == 6)
            sas = true;
        ranked = ranked || x.rank <= 6;
        descs.push_back(x);
        pos += 4 + d[3];
    }
    if (!ranked)
        return -2;
    for (int rank = 1; rank <= 6; rank++) {
        for (const Desc &x : descs) {
            if (x.rank != rank)
                continue;
            const uint8_t *d = page + x.at;
            bool ok;
            if (sas) {
                ok = (d[0] >> 4) == 6 && d[3] != 0;
            } else {
                int v = sg_io_private_validate_wwid(d);
                if (v == -7)
                    return -7;
                ok = v == 0;
            }
            if (!ok)
                continue;
            int written = 0;
            int limit = text_size > 254 ? 254 : int(text_size) - 1;
            return sg_io_private_binwwid_to_ascwwid(d + 4, d[3], x.kind, text, limit, &written);
        }
    }
    return -2;
}

void log_device_information(int fd, const char *path)
{
    XLOG(CL_LOG_ACTION, 3, "In log_device_information.\n");
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 255, 0};
    uint8_t resp[255];
    if (scsi_ioctl_on_disk(cdb, resp, fd) < 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 2,
             "Could not access device file %s: %s. Could not get the                 Device specific details.....\n",
             path, strerror(errno));
        return;
    }
    XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Vendor identification : %s\n", inquiry_text(resp, 8, 15).c_str());
    XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Product identification : %s\n", inquiry_text(resp, 16, 31).c_str());
    XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Product revision level : %s\n", inquiry_text(resp, 32, 35).c_str());
}

std::string sg_io_scsi_world_wide_name_private(int fd, const char *path)
{
    XLOG(CL_LOG_ACTION, 3, "In scsi_world_wide_name.\n");
    const uint8_t cdb[6] = {0x12, 0x01, 0x83, 0, 255, 0};
    uint8_t resp[255];
    if (scsi_ioctl_on_disk(cdb, resp, fd) < 0) {
        int e = errno;
        XLOG(CL_LOG_EXTERNAL_ERROR, 2,
             "Could not access device file %s: %s. Could not get the                 disk WWN number. Trying to get scsi serial number....\n",
             path, strerror(e));
        errno = e;
        return std::string();
    }
    char text[255];
    int rc = sg_io_private_get_page83_wwid(resp, sizeof resp, text, sizeof text);
    if (rc != 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to get the WWN of the device file %s with error: %d\n.",
             path, rc);
        log_device_information(fd, path);
        return std::string();
    }
    return text;
}

std::string scsi_world_wide_name(int fd, const char *path)
{
    return sg_io_scsi_world_wide_name_private(fd, path);
}

std::string scsi_serial_private(int fd, const char *path)
{
    uint8_t buf[8 + 255] = {};
    hm_put_be32(buf, 0); // no data in: host order zero
    uint32_t outlen = 255;
    memcpy(buf + 4, &outlen, 4);
    const uint8_t cdb[6] = {0x12, 0x01, 0x80, 0, 255, 0};
    memcpy(buf + 8, cdb, 6);
    if (cfgd_disk_ioctl(fd, SCSI_SEND_COMMAND_REQ, buf) != 0) {
        int e = errno;
        XLOG(CL_LOG_EXTERNAL_ERROR, 2, "Could not access device file %s: %s\n", path, strerror(e));
        errno = e;
        return std::string();
    }
    const uint8_t *page = buf + 8;
    std::string serial = "0x";
    size_t n = page[3];
    for (size_t i = 0; i < n && 4 + i < 255; i++) {
        unsigned char ch = page[4 + i];
        if (isalnum(ch)) {
            XLOG(CL_LOG_ACTION, 5, "Valid char: 0x%x", ch);
            serial += char(ch);
        }
    }
    // Without a single character the text would be the same for every
    // such disk: no serial number.
    if (serial.size() == 2) {
        errno = ENODATA;
        return std::string();
    }
    return serial;
}

std::string scsi_serial(int fd, const char *path)
{
    return scsi_serial_private(fd, path);
}

std::string get_unique_diskid(int fd, const char *path)
{
    XLOG(CL_LOG_ACTION, 5, "In get_unique_diskid\n");
    std::string id = scsi_world_wide_name(fd, path);
    if (!id.empty())
        return id;
    return scsi_serial(fd, path);
}

long cciss_hw_path(int fd, const char *path)
{
    uint32_t lun = 0;
    if (cfgd_disk_ioctl(fd, CCISS_LUNID_REQ, &lun) != 0) {
        LogvolInfo_struct info{};
        if (cfgd_disk_ioctl(fd, CCISS_GETLUNINFO, &info) != 0) {
            XLOG(CL_LOG_ACTION, 2, "Could not get LUN information for %s\n", path);
            return -1;
        }
        lun = info.LunID;
    }
    XLOG(CL_LOG_ACTION, 5, "<<cciss_hw_path: Description of %s (cciss %d.%d.%d.%d)\n", path,
         int(lun >> 24), int((lun >> 16) & 0xFF), int((lun >> 8) & 0xFF), int(lun & 0xFF));
    return long(lun);
}

std::string cciss_serial(int fd, const char *path, uint32_t lun_id)
{
    uint8_t buf[255] = {};
    IOCTL_Command_struct cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.LUN_info.LogDev.VolId = lun_id & 0x3FFFFFFF;
    cmd.LUN_info.LogDev.Mode = 1;
    cmd.Request.CDBLen = 6;
    cmd.Request.Type.Type = TYPE_CMD;
    cmd.Request.Type.Attribute = ATTR_SIMPLE;
    cmd.Request.Type.Direction = XFER_READ;
    cmd.Request.Timeout = 0;
    const uint8_t cdb[6] = {0x12, 0x01, 0x83, 0, 255, 0};
    memcpy(cmd.Request.CDB, cdb, 6);
    cmd.buf_size = sizeof buf;
    cmd.buf = buf;
    if (cfgd_disk_ioctl(fd, CCISS_PASSTHRU, &cmd) != 0) {
        int e = errno;
        XLOG(CL_LOG_EXTERNAL_ERROR, 2, "Could not access device file %s: %s. Trying SCSI....\n", path,
             strerror(e));
        errno = e;
        return std::string();
    }
    char text[33];
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02x", buf[i]);
    return text;
}

std::string get_dev_serial_number(int fd, const char *path)
{
    long lun = cciss_hw_path(fd, path);
    if (lun == -1) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 2,
             "Could not get Logical Unit (lun) for device %s.                 Trying SCSI....\n", path);
    } else {
        std::string s = cciss_serial(fd, path, uint32_t(lun));
        if (!s.empty())
            return s;
    }
    return get_unique_diskid(fd, path);
}

std::string get_disk_serial_number(const char *path)
{
    int fd = cfgd_open_block_device(path);
    if (fd < 0) {
        int e = errno;
        XLOG(CL_LOG_EXTERNAL_ERROR, 2, "Could not open device file %s: %s\n", path, strerror(e));
        errno = e;
        return std::string();
    }
    std::string s = get_dev_serial_number(fd, path);
    int e = errno;
    close(fd);
    errno = e;
    return s;
}

std::string get_disk_interface_type(const char *path)
{
    int fd = cfgd_open_block_device(path);
    if (fd < 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Could not open device file %s: %s\n", path, strerror(errno));
        return std::string();
    }
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 255, 0};
    uint8_t resp[255];
    int rc = scsi_ioctl_on_disk(cdb, resp, fd);
    int e = errno;
    close(fd);
    if (rc < 0) {
        XLOG(CL_LOG_EXTERNAL_ERROR, 2,
             "Could not access device file %s: %s. Could not get the                 disk interface type.\n",
             path, strerror(e));
        return std::string();
    }
    for (int at = 58; at <= 72; at += 2)
        if (hm_get_be16(resp + at) == 0x0960)
            return "iscsi";
    return std::string();
}

// ---- descriptors

void disk_info_query(std::vector<cfgd_diskd> *disks, uint32_t scan_flags)
{
    (void)scan_flags; // the daemon does not look for disks by itself
    XLOG(CL_LOG_ACTION, 0, "Number of disks to be queried is : %d\n", int(disks->size()));
    for (cfgd_diskd &d : *disks) {
        std::string path = field_text(d, DISKD_PATH, 128);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Could not access device file %s: %s\n", path.c_str(),
                 strerror(errno));
            continue;
        }
        if (!S_ISBLK(st.st_mode)) {
            XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Device file %s is not a block device; left as sent\n",
                 path.c_str());
            continue;
        }
        uint32_t maj = major(st.st_rdev), min = minor(st.st_rdev);
        memcpy(d.data() + DISKD_MAJOR, &maj, 4); // the node's own byte order
        memcpy(d.data() + DISKD_MINOR, &min, 4);
        std::string whole = cfgd_whole_disk_name(path);
        std::string serial = get_disk_serial_number(path.c_str());
        if (serial.empty() && errno == ENOTTY && whole != path)
            serial = get_disk_serial_number(whole.c_str());
        if (!serial.empty())
            put_text(d.data() + DISKD_SERIAL, CFGD_SERIAL_MAX + 1, serial);
        else
            XLOG(CL_LOG_EXTERNAL_ERROR, 0, "Could not get Device Serial number for %s: %s\n",
                 path.c_str(), strerror(errno));
        std::string iface = get_disk_interface_type(whole.c_str());
        put_text(d.data() + DISKD_IFACE, 40, iface.empty() ? "unknown" : iface);
    }
    for (const cfgd_diskd &d : *disks) {
        uint32_t maj, min;
        memcpy(&maj, d.data() + DISKD_MAJOR, 4);
        memcpy(&min, d.data() + DISKD_MINOR, 4);
        XLOG(CL_LOG_ACTION, 3, "Disk name = %s\nmajor num = %d\nminor num = %d\nssn = %s\ninterface_type=%s\n",
             field_text(d, DISKD_PATH, 128).c_str(), int(maj), int(min),
             field_text(d, DISKD_SERIAL, 256).c_str(), field_text(d, DISKD_IFACE, 40).c_str());
    }
}

const std::vector<cfgd_diskd> &disk_cache(void)
{
    return cache;
}

int disk_cache_update(const std::vector<cfgd_diskd> &disks)
{
    XLOG(CL_LOG_ACTION, 5, "<<disk_cache_update: existing disk_cache contains %d entries\n",
         int(cache.size()));
    for (const cfgd_diskd &c : cache)
        XLOG(CL_LOG_ACTION, 5, "Device %s with ID %u %u\n", field_text(c, DISKD_PATH, 128).c_str(),
             hm_get_be32(c.data() + DISKD_ID1), hm_get_be32(c.data() + DISKD_ID2));
    int new_entries = 0;
    for (const cfgd_diskd &d : disks) {
        std::string path = field_text(d, DISKD_PATH, 128);
        bool found = false;
        for (cfgd_diskd &c : cache)
            if (field_text(c, DISKD_PATH, 128) == path) {
                XLOG(CL_LOG_ACTION, 5, "<<udpate_disk_cache: updating device %s with new probe result\n",
                     path.c_str());
                c = d;
                found = true;
                break;
            }
        if (!found) {
            XLOG(CL_LOG_ACTION, 5, "<<udpate_disk_cache: adding device %s from new probe result\n",
                 path.c_str());
            cache.push_back(d);
            new_entries++;
        }
    }
    XLOG(CL_LOG_ACTION, 5, "<<disk_cache_update: new_entries is %d\n", new_entries);
    if (cache.size() > CFGD_DISK_CACHE_MAX)
        cache.erase(cache.begin(), cache.begin() + long(cache.size() - CFGD_DISK_CACHE_MAX));
    XLOG(CL_LOG_ACTION, 5, "<<disk_cache_update: new disk_cache contains %d entries\n", int(cache.size()));
    for (const cfgd_diskd &c : cache)
        XLOG(CL_LOG_ACTION, 6, "Device %s with ID %u %u\n", field_text(c, DISKD_PATH, 128).c_str(),
             hm_get_be32(c.data() + DISKD_ID1), hm_get_be32(c.data() + DISKD_ID2));
    return 0;
}

// ---- request and reply

int cfgd_disk_req_read(const void *msg, uint32_t len, cfgd_disk_req *out)
{
    out->disks.clear();
    out->why = nullptr;
    out->has_flags = false;
    out->flags = 0;
    cl_req r = cl_req_of(msg, len);
    uint32_t first = 0, n = 0, host_off = 0;
    if (!cl_req_u32(&r, 0, &out->version) || !cl_req_u32(&r, 8, &host_off) ||
        !cl_req_u32(&r, 32, &first) || !cl_req_u32(&r, 36, &n)) {
        out->why = "message too short";
        return EINVAL;
    }
    if (host_off > 43) {
        if (!cl_req_u32(&r, 40, &out->flags)) {
            out->why = "message too short for its flags";
            return EINVAL;
        }
        out->has_flags = true;
    }
    if (n == 0)
        return 0;
    if (n > CFGD_DESC_MAX) {
        out->why = "too many disk descriptors";
        return EINVAL;
    }
    uint64_t size = 0;
    if (n == 1) {
        size = cf_get_diskd_copy_size(msg, len);
    } else {
        uint32_t next = 0;
        if (!cl_req_u32(&r, first, &next)) {
            out->why = "first disk descriptor outside the message";
            return EINVAL;
        }
        size = next > first ? next - first : 0;
    }
    if (size == 0) {
        out->why = "first disk descriptor without a size";
        return EINVAL;
    }
    if (size > CFGD_DISKD_SIZE)
        size = CFGD_DISKD_SIZE;
    std::vector<uint32_t> offs;
    switch (cf_desc_chain_walk(r.msg, r.len, first, n, uint32_t(size), 0, &offs)) {
    case CF_CHAIN_OK:
        break;
    case CF_CHAIN_OUTSIDE:
        out->why = "disk descriptor outside the message";
        return EINVAL;
    case CF_CHAIN_BACKWARD:
        out->why = "disk descriptor chain does not move forward";
        return EINVAL;
    }
    for (uint32_t at : offs) {
        cfgd_diskd slot{};
        memcpy(slot.data(), r.msg + at, size);
        if (out->version <= 21) {
            char id[17];
            snprintf(id, sizeof id, "%08x%08x", hm_get_be32(slot.data() + DISKD_ID1),
                     hm_get_be32(slot.data() + DISKD_ID2));
            put_text(slot.data() + DISKD_STRING_ID, 128, id);
        }
        out->disks.push_back(slot);
    }
    return 0;
}

std::vector<uint8_t> cfgd_disk_reply(const cfgd_disk_req &req)
{
    size_t n = req.disks.size();
    std::vector<uint8_t> b(CFGD_DISK_FIXED + CFGD_DISKD_SIZE * n, 0);
    hm_put_be32(&b[0], 33);
    hm_put_be32(&b[4], DISK_QUERY_ACK);
    hm_put_be32(&b[24], 5);
    hm_put_be32(&b[32], n > 0 ? CFGD_DISK_FIXED : 0);
    hm_put_be32(&b[36], uint32_t(n));
    hm_put_be32(&b[40], req.has_flags ? req.flags & 0x1E : 0);
    for (size_t i = 0; i < n; i++) {
        size_t at = CFGD_DISK_FIXED + CFGD_DISKD_SIZE * i;
        cfgd_diskd d = req.disks[i];
        if (req.version <= 21) {
            unsigned id1 = 0, id2 = 0;
            std::string text = field_text(d, DISKD_STRING_ID, 128);
            if (text.size() == 16 && sscanf(text.c_str(), "%08x%08x", &id1, &id2) == 2) {
                hm_put_be32(d.data() + DISKD_ID1, id1);
                hm_put_be32(d.data() + DISKD_ID2, id2);
            }
        }
        hm_put_be32(d.data() + DISKD_NEXT, i + 1 < n ? uint32_t(at + CFGD_DISKD_SIZE) : 0);
        memcpy(&b[at], d.data(), CFGD_DISKD_SIZE);
    }
    return b;
}

void disk_query(cl_session *s, void *msg, uint32_t len)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t op = 0;
    cl_req_u32(&r, 4, &op);
    CL_CASSERT(nullptr, CL_MOD_UNK, op == DISK_QUERY_REQ);
    clock_t t0 = stats_ticks();
    XLOG(CL_LOG_ACTION, 5, "> disk_query\n");
    init_stats();
    cfgd_disk_req req;
    if (cfgd_disk_req_read(msg, len, &req) != 0) {
        XLOG(CL_LOG_ACTION, 0, "Malformed disk query from node %s: %s\n", s->hostname, req.why);
        if (cl_cproto_generic_ack(s, DISK_QUERY_REQ, EINVAL) != 0)
            cfgd_reply_failed(s, "cl_session_send");
        return;
    }
    if (!req.disks.empty())
        XLOG(CL_LOG_ACTION, 3, "Received request from node %s to query %d disks\n", s->hostname,
             int(req.disks.size()));
    else
        XLOG(CL_LOG_ACTION, 0, "Querying local disks for node %s\n", s->hostname);
    uint32_t scan = 0;
    if (req.has_flags) {
        if ((req.flags & CFGD_DISK_SCAN_KERNEL) && (req.flags & CFGD_DISK_SCAN_HARDWARE)) {
            XLOG(CL_LOG_EXTERNAL_ERROR, 0,
                 "Error: Disk query message requests both kernel and hardware scan\n");
            if (cl_cproto_generic_ack(s, DISK_QUERY_REQ, EIO) != 0)
                cfgd_reply_failed(s, "cl_session_send");
            return;
        }
        if ((req.flags & 0x1E) == 0)
            scan = (req.flags & 0x1) ? 1 : 5;
        if (req.flags & 0x4)
            scan += 2;
        if (req.flags & 0x8)
            scan += 4;
        if (req.flags & 0x10)
            scan += 1;
        if (req.flags & 0x20)
            scan += 8;
        XLOG(CL_LOG_EXTERNAL_ERROR, 5, "<<disk_query: calling disk_info_query with flags 0x%x\n", scan);
    }
    disk_info_query(&req.disks, scan);
    if (req.disks.empty()) {
        cache.clear();
        XLOG(CL_LOG_EXTERNAL_ERROR, 5,
             "<<disk_query: not replacing the disk_cache since no device is returned from disk_info_query\n");
    } else {
        disk_cache_update(req.disks);
        XLOG(CL_LOG_EXTERNAL_ERROR, 5, "<<disk_query: updated disk_cache, # of entries is now %d\n",
             int(cache.size()));
    }
    std::vector<uint8_t> reply = cfgd_disk_reply(req);
    for (size_t i = 0; i < req.disks.size(); i++) {
        const uint8_t *d = &reply[CFGD_DISK_FIXED + CFGD_DISKD_SIZE * i];
        uint32_t maj, min;
        memcpy(&maj, d + DISKD_MAJOR, 4);
        memcpy(&min, d + DISKD_MINOR, 4);
        cfgd_diskd copy;
        memcpy(copy.data(), d, CFGD_DISKD_SIZE);
        XLOG(CL_LOG_ACTION, 5, "Sending disk %s (%u %x) %s %s id(0x%x, 0x%x) cl id %u, flags 0x%x disk string id %s\n",
             field_text(copy, DISKD_PATH, 128).c_str(), maj, min,
             field_text(copy, DISKD_HWPATH, 32).c_str(), field_text(copy, DISKD_IFACE, 40).c_str(),
             hm_get_be32(d + DISKD_ID1), hm_get_be32(d + DISKD_ID2), hm_get_be32(d + DISKD_CLUSTER),
             hm_get_be32(d + DISKD_FLAGS), field_text(copy, DISKD_STRING_ID, 128).c_str());
    }
    clock_t t1 = stats_ticks();
    disk_stats.mem += (unsigned long)(t1 - t0);
    if (cl_session_send(s, reply.data(), uint32_t(reply.size())) != 0) {
        cfgd_reply_failed(s, "cl_msg_tcp_send");
        return;
    }
    disk_stats.msg += (unsigned long)(stats_ticks() - t1);
    log_stats(nullptr, CL_LOG_ACTION, 1, 0, "disk query");
    XLOG(CL_LOG_ACTION, 5, "< disk_query");
}
