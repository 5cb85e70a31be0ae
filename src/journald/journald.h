// hxjournald, the logging daemon of a node: it writes the cluster daemon's
// log file and hands its system-log lines to syslog, so that hxcored never
// waits on a disk or on the system logger.
//
// hxcored starts it as a service of hxprocd ("$HMLBIN/hxjournald", working
// directory $HMRUN) with the token it must present in
// _HM_HXJOURNALD_TOKEN_. The daemon binds a UDP socket on the loopback
// (127.0.0.1, else ::1, any port), registers that port with hxcored on
// local service 14 (request and reply: utils/core/cl_log_hooks.h), and from
// then on receives one datagram a line:
//   6 a system-log line: priority, tag ("hxcored[pid]") and text -> syslog
//   7 a log-file line: file name and line -> appended to that file
//   8 close a log file: file name -> its descriptor closed (the next line
//     for it opens it again, so a rotated file is taken up)
//
// What reaches the socket is outside input. A datagram is taken only from
// the loopback address and from a UDP socket of root on this node (the
// owner of its source port, read from the kernel's socket tables and kept
// for a few seconds); anything else is dropped with a line. Every length
// and offset is checked against the bytes received before a text is read;
// a datagram that does not hold what its head says is dropped with a line.
// Repeated refusals of one kind are logged once per JD_REFUSALS_LOGGED_EVERY.
//
// The incarnation it registers with is its restart count under this token:
// 0 at the first start, one more at every start after (kept in
// $HMRUN/.hxjournald_incarnation as "<token> <incarnation>"). The cluster
// daemon compares it with the restart count hxprocd publishes.
//
// One thread. Lines are written as they come, each with one write(2) to a
// descriptor opened O_APPEND, as the cluster daemon writes its file itself.
// Datagrams the kernel dropped because the socket's buffer was full are
// counted (SO_RXQ_OVFL) and reported to syslog, never silently lost. At
// SIGTERM, and when hxcored closes its connection, the socket is drained
// before the daemon exits.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <map>
#include <string>

#define JD_INCARNATION_FILE "$HMRUN/.hxjournald_incarnation"
// Open log files kept at once; past it every other one is closed.
#define JD_FILES_MAX 32
// How long a checked sender port is believed, in milliseconds.
#define JD_SENDER_CACHE_MS 10000
#define JD_REFUSALS_LOGGED_EVERY 1000
// The most a datagram may hold: a log line is cut at 8191 characters and
// a file name at 4095.
#define JD_DATAGRAM_MAX 65536

// One decoded datagram; the texts point into the received bytes.
struct jd_datagram {
    uint32_t type;          // HXJOURNALD_MSG_SYSLOG, _LOCAL_LOG or _CLOSE_LOG
    int priority;           // syslog line
    uint32_t sequence;      // syslog line
    const char *tag;        // syslog line
    const char *text;       // syslog line, log-file line
    size_t text_len;        // without its NUL
    const char *file;       // log-file line, close
};

// Decodes len bytes. 0, or -1 with *why set to a static text saying what
// was wrong (short, version, type, an offset or length past the end, a
// text without its NUL, a file name that is empty or not absolute).
int jd_decode(const uint8_t *buf, size_t len, jd_datagram *out, const char **why);

// The log files: name -> descriptor opened for appending (mode 0644,
// created when missing).
struct jd_files {
    std::map<std::string, int> open;
};
// Appends len bytes of line to file: 0, or the errno of the open or the
// write (the descriptor is closed after a failed write).
int jd_write_line(jd_files *files, const char *file, const char *line, size_t len);
void jd_close_file(jd_files *files, const char *file);
void jd_close_all(jd_files *files);

// The owner of the UDP sockets bound to local port `port`, read from a
// table in the form of /proc/net/udp or udp6 (text, len bytes): 0 and
// *uid (the first owner other than root when several sockets share the
// port), or -1 when no line holds the port (or the text is not a table).
int jd_udp_table_owner(const char *text, size_t len, uint16_t port, uid_t *uid);

// Senders already checked: source port -> (allowed, when checked).
struct jd_senders {
    struct seen {
        bool allowed;
        uint64_t at_ms;
    };
    std::map<uint16_t, seen> ports;
    // Where the socket tables are read (tests point it elsewhere).
    std::string udp_table = "/proc/net/udp";
    std::string udp6_table = "/proc/net/udp6";
};
// Whether a datagram from `from` may be taken at now_ms: a loopback source
// whose port belongs to a socket of root. *why says why not.
bool jd_sender_allowed(jd_senders *senders, const struct sockaddr_storage *from, socklen_t from_len,
                       uint64_t now_ms, const char **why);

// The incarnation of this start under token, kept in path (platform
// variables expanded): 0 when the file is missing, unreadable or holds
// another token, else one more than it held. The new value is written back
// (by rename); a failure to write is returned in *write_errno (0 when it
// was written) and the value still returned.
uint32_t jd_next_incarnation(const char *path, uint32_t token, int *write_errno);

// Registration request (HXJOURNALD_REG_LEN bytes) for port, token and
// incarnation; and the check of a reply: 0 when it accepts this token,
// else -1 with *answer the reply's type (0 for a reply too short).
void jd_encode_registration(uint8_t out[36], uint16_t port, uint32_t token, uint32_t incarnation);
int jd_check_registration_reply(const uint8_t *buf, size_t len, uint32_t token, uint32_t *answer);
