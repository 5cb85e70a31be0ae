// ident_responder: a scripted ident service (RFC 1413) for harness nodes,
// on TCP port 113 (IPv6 and IPv4). Each query line "<port>, <port>" is
// answered as the options say, and printed as "query <ports>" on standard
// output (flushed), so tests can count the queries.
//
// Options (one answer mode):
//   --user NAME     "<ports> : USERID : UNIX : NAME"
//   --compact       the same without any blank
//   --error TEXT    "<ports> : ERROR : TEXT"
//   --silent        never answer (the connection stays open)
//   --empty         close without answering
//   --port N        listen on N instead of 113
// Ends by itself after 300 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char **argv)
{
    std::string mode = "user", value = "root";
    bool compact = false;
    int port = 113;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--user" && i + 1 < argc) {
            mode = "user";
            value = argv[++i];
        } else if (a == "--compact") {
            compact = true;
        } else if (a == "--error" && i + 1 < argc) {
            mode = "error";
            value = argv[++i];
        } else if (a == "--silent") {
            mode = "silent";
        } else if (a == "--empty") {
            mode = "empty";
        } else if (a == "--port" && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else {
            fprintf(stderr, "ident_responder: bad option %s\n", a.c_str());
            return 2;
        }
    }
    int lfd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(lfd, 64) != 0) {
        perror("ident_responder: listen");
        return 1;
    }
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::vector<std::string> bufs{""};
    time_t end = time(nullptr) + 300;
    while (time(nullptr) < end) {
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept(lfd, nullptr, nullptr);
            if (c >= 0 && fds.size() < 128) {
                fds.push_back({c, POLLIN, 0});
                bufs.push_back("");
            } else if (c >= 0) {
                close(c);
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[512];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            bool done = n <= 0;
            if (n > 0) {
                bufs[i].append(buf, static_cast<size_t>(n));
                size_t eol = bufs[i].find('\n');
                if (eol != std::string::npos) {
                    std::string q = bufs[i].substr(0, eol);
                    while (!q.empty() && (q.back() == '\r' || q.back() == ' '))
                        q.pop_back();
                    printf("query %s\n", q.c_str());
                    fflush(stdout);
                    std::string reply;
                    if (mode == "user")
                        reply = compact ? q + ":USERID:UNIX:" + value
                                        : q + " : USERID : UNIX : " + value;
                    else if (mode == "error")
                        reply = q + " : ERROR : " + value;
                    if (mode == "silent") {
                        fds[i].events = 0; // hold it open, unanswered
                        continue;
                    }
                    if (!reply.empty()) {
                        reply += "\r\n";
                        if (write(fds[i].fd, reply.data(), reply.size()) < 0)
                            perror("ident_responder: write");
                    }
                    done = true;
                }
            }
            if (done) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                bufs.erase(bufs.begin() + static_cast<long>(i));
                i--;
            }
        }
    }
    return 0;
}
