#include "e2e/support/service_history.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "e2e/support/db_file_reader.h"
#include "e2e/support/node_scan.h"
#include "support/text.h"

namespace hmtest {

std::vector<ServiceRun> read_history(const std::string &path)
{
    std::vector<ServiceRun> runs;
    // Overlap lines come before their service's start line; those whose
    // start line never comes are runs that did not start.
    std::map<std::pair<std::string, pid_t>, ServiceRun> overlaps;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string kind, pkg, host;
        long long pid = 0, a = 0, b = 0;
        if (!(w >> kind >> pkg >> host >> pid) || pid <= 0)
            continue;
        if (kind == "overlap" && (w >> a >> b)) {
            ServiceRun r;
            r.pkg = pkg;
            r.host = host;
            r.pid = pid_t(pid);
            r.start = b;
            r.overlapped = true;
            r.holder = a;
            r.started = false;
            overlaps[{pkg, r.pid}] = r;
        } else if (kind == "start" && (w >> a)) {
            ServiceRun r;
            r.pkg = pkg;
            r.host = host;
            r.pid = pid_t(pid);
            r.start = a;
            auto o = overlaps.find({pkg, r.pid});
            if (o != overlaps.end()) {
                r.overlapped = true;
                r.holder = o->second.holder;
                overlaps.erase(o);
            }
            runs.push_back(r);
        } else if (kind == "stop" && (w >> a >> b)) {
            for (ServiceRun &r : runs)
                if (r.pkg == pkg && r.pid == pid_t(pid) && r.start == a)
                    r.stop = b;
        }
    }
    std::vector<ServiceRun> unstarted;
    for (const auto &[key, r] : overlaps)
        unstarted.push_back(r);
    std::stable_sort(unstarted.begin(), unstarted.end(),
                     [](const ServiceRun &a, const ServiceRun &b) { return a.start < b.start; });
    runs.insert(runs.end(), unstarted.begin(), unstarted.end());
    return runs;
}

std::vector<ServiceRun> runs_of(const std::vector<ServiceRun> &runs, const std::string &pkg)
{
    std::vector<ServiceRun> out;
    for (const ServiceRun &r : runs)
        if (r.pkg == pkg)
            out.push_back(r);
    return out;
}

bool service_alive(pid_t pid, const std::string &pkg)
{
    std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    ProcState ps;
    if (!proc_state(pid, &ps) || !ps.running)
        return false;
    return cmd.find("pkg_service") != std::string::npos &&
           cmd.find(std::string("--package") + '\0' + pkg + '\0') != std::string::npos;
}

std::optional<ServiceRun> running_run(const std::vector<ServiceRun> &runs, const std::string &pkg)
{
    const ServiceRun *found = nullptr;
    for (const ServiceRun &r : runs)
        if (r.pkg == pkg && r.started && r.stop < 0 && service_alive(r.pid, pkg) &&
            (found == nullptr || r.start > found->start))
            found = &r;
    if (found == nullptr)
        return std::nullopt;
    return *found;
}

namespace {

std::string run_text(const ServiceRun &r)
{
    if (!r.started)
        return r.pkg + " on " + r.host + " pid " + std::to_string(r.pid) + " (no start line; overlap at " +
               std::to_string(r.start) + ")";
    return r.pkg + " on " + r.host + " pid " + std::to_string(r.pid) + " [" + std::to_string(r.start) + ", " +
           (r.stop < 0 ? std::string("no stop line") : std::to_string(r.stop)) + "]";
}

} // namespace

::testing::AssertionResult no_overlap(const std::vector<ServiceRun> &runs)
{
    std::set<std::string> pkgs;
    for (const ServiceRun &r : runs)
        pkgs.insert(r.pkg);
    std::string bad;
    for (const std::string &pkg : pkgs) {
        std::vector<ServiceRun> mine;
        for (const ServiceRun &r : runs_of(runs, pkg)) {
            if (r.overlapped && r.started)
                bad += "  " + run_text(r) + " started while pid " + std::to_string(r.holder) +
                       " held the package lock\n";
            else if (r.overlapped)
                bad += "  " + run_text(r) + " found the package lock held by pid " + std::to_string(r.holder) +
                       " and never started\n";
            if (r.started)
                mine.push_back(r);
        }
        std::stable_sort(mine.begin(), mine.end(),
                         [](const ServiceRun &a, const ServiceRun &b) { return a.start < b.start; });
        for (size_t k = 0; k < mine.size(); k++) {
            const ServiceRun &r = mine[k];
            if (k + 1 == mine.size())
                continue;
            const ServiceRun &next = mine[k + 1];
            if (r.stop >= 0 && r.stop > next.start)
                bad += "  " + run_text(r) + " stopped after " + run_text(next) + " started\n";
            if (r.stop < 0 && service_alive(r.pid, pkg))
                bad += "  " + run_text(r) + " still runs, and " + run_text(next) + " started after it\n";
        }
    }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    std::string all;
    for (const ServiceRun &r : runs)
        all += "  " + run_text(r) + "\n";
    return ::testing::AssertionFailure() << "service intervals overlap:\n" << bad << "the history:\n" << all;
}

std::map<std::string, std::string> stored_below(const std::string &db_file, const std::string &folder, bool *ok,
                                                std::string *why)
{
    std::map<std::string, std::string> out;
    const auto img = read_db_file(db_file, why);
    *ok = bool(img);
    if (img)
        for (const DbObject &o : img->objects)
            if (o.path.rfind(folder + "/", 0) == 0)
                out[o.path] = db_text(o.value);
    return out;
}

std::vector<Ask> read_asks(const std::string &text, long long *end)
{
    std::vector<Ask> out;
    if (end != nullptr)
        *end = -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        Ask a;
        if (!(w >> a.at >> a.addr))
            continue;
        if (a.addr == "end" && !(w >> a.pkg)) {
            if (end != nullptr)
                *end = a.at;
            continue;
        }
        if (!(w >> a.pkg))
            continue;
        if (a.pkg != "-")
            a.well_formed = bool(w >> a.host >> a.pid);
        a.line = line;
        out.push_back(a);
    }
    return out;
}

::testing::AssertionResult answers_from_running(const std::vector<ServiceRun> &runs,
                                                const std::map<std::string, std::string> &asks, long long ask_ms)
{
    std::string bad;
    for (const auto &[pkg, text] : asks) {
        size_t answered = 0;
        const std::vector<Ask> mine = read_asks(text);
        for (const Ask &a : mine) {
            if (a.pkg == "-")
                continue;
            answered++;
            if (!a.well_formed || a.pkg != pkg) {
                bad += "  a malformed answer at " + pkg + "'s address: " + a.line + "\n";
                continue;
            }
            bool known = false;
            for (const ServiceRun &s : runs)
                known = known || (s.started && s.pkg == pkg && s.pid == pid_t(a.pid) && s.host == a.host &&
                                  s.start <= a.at + ask_ms * 1000000LL && (s.stop < 0 || s.stop > a.at));
            if (!known)
                bad += "  an answer from no service running then: " + a.line + "\n";
        }
        if (mine.empty())
            bad += "  " + pkg + " was never asked\n";
        else if (answered == 0)
            bad += "  " + pkg + " was asked " + std::to_string(mine.size()) + " times and never answered\n";
    }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    std::string all;
    for (const ServiceRun &r : runs)
        all += "  " + run_text(r) + "\n";
    return ::testing::AssertionFailure() << "the client's asks:\n" << bad << "the history:\n" << all;
}

std::vector<Move> moves_of(const std::vector<ServiceRun> &runs, const std::map<std::string, std::string> &asks,
                           long long ask_ms)
{
    std::vector<Move> out;
    for (const auto &[pkg, text] : asks) {
        std::vector<ServiceRun> mine;
        for (const ServiceRun &r : runs_of(runs, pkg))
            if (r.started)
                mine.push_back(r);
        std::stable_sort(mine.begin(), mine.end(),
                         [](const ServiceRun &a, const ServiceRun &b) { return a.start < b.start; });
        std::vector<Move> moves;
        for (size_t k = 1; k < mine.size(); k++)
            if (mine[k].host != mine[k - 1].host)
                moves.push_back({pkg, mine[k - 1].host, mine[k].host, mine[k].start, -1});
        const std::vector<Ask> asked = read_asks(text);
        for (size_t m = 0; m < moves.size(); m++) {
            Move &mv = moves[m];
            const long long until = m + 1 < moves.size() ? moves[m + 1].at : LLONG_MAX;
            for (const Ask &a : asked)
                if (a.well_formed && a.pkg == pkg && a.host == mv.to && a.at >= mv.at - ask_ms * 1000000LL &&
                    a.at < until) {
                    mv.answered_at = a.at;
                    break;
                }
        }
        out.insert(out.end(), moves.begin(), moves.end());
    }
    return out;
}

::testing::AssertionResult moves_answered(const std::vector<Move> &moves, const std::vector<long long> &fault_starts,
                                          long long bound_ns)
{
    std::string bad;
    for (const Move &mv : moves) {
        long long next_fault = LLONG_MAX;
        for (long long f : fault_starts)
            if (f > mv.at)
                next_fault = std::min(next_fault, f);
        const long long by = std::min(mv.at + bound_ns, next_fault);
        if (mv.answered_at >= 0 && mv.answered_at < by)
            continue;
        bad += "  " + mv.pkg + " moved from " + mv.from + " to " + mv.to + " at " + std::to_string(mv.at) + ": ";
        if (mv.answered_at < 0)
            bad += "never answered from " + mv.to + " while it ran there";
        else
            bad += "first answered from " + mv.to + " " + std::to_string((mv.answered_at - mv.at) / 1000000) +
                   " ms after the move";
        bad += " (the bound: " + std::to_string(bound_ns / 1000000) + " ms" +
               (next_fault == LLONG_MAX ? std::string(", no fault after it")
                                        : ", the next fault " + std::to_string((next_fault - mv.at) / 1000000) +
                                              " ms after the move") +
               ")\n";
    }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a package moved and its new node did not answer the client in time:\n"
                                         << bad;
}

WatcherTrace asks_trace(const std::string &name, const std::string &text)
{
    WatcherTrace t;
    t.name = name;
    t.wrote_end = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        long long at = 0;
        std::string addr;
        if (!(w >> at >> addr))
            continue;
        if (t.first_ns < 0)
            t.first_ns = at;
        else
            t.longest_gap_ns = std::max(t.longest_gap_ns, at - t.last_ns);
        t.last_ns = at;
        t.wrote_end = addr == "end";
    }
    return t;
}

::testing::AssertionResult watchers_ran(const std::vector<WatcherTrace> &watchers, long long from_ns, long long to_ns,
                                        long long max_gap_ns)
{
    std::string bad;
    auto ms = [](long long ns) { return std::to_string(ns / 1000000) + " ms"; };
    for (const WatcherTrace &w : watchers) {
        if (w.first_ns < 0) {
            bad += "  " + w.name + " recorded nothing\n";
            continue;
        }
        if (w.first_ns > from_ns + max_gap_ns)
            bad += "  " + w.name + " began " + ms(w.first_ns - from_ns) + " after the run's start\n";
        if (!w.wrote_end)
            bad += "  " + w.name + " wrote no final line: it ended early, its last record " +
                   ms(to_ns - w.last_ns) + " before the run's end\n";
        else if (w.last_ns < to_ns)
            bad += "  " + w.name + " stopped " + ms(to_ns - w.last_ns) + " before the run's end\n";
        if (w.longest_gap_ns > max_gap_ns)
            bad += "  " + w.name + " was silent for " + ms(w.longest_gap_ns) + " (at most " + ms(max_gap_ns) +
                   ")\n";
    }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a watcher of the run did not record it to the end:\n" << bad;
}

Outcome commit_outcome(const std::string &output)
{
    // The program's own lines (cdb_client_tool.cpp); the library's
    // messages on standard error are other lines.
    Outcome o = Outcome::no_answer;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        int rc = 0, err = 0;
        char tail = 0;
        if (line == "not online" || line.rfind("begin failed ", 0) == 0 ||
            (line.rfind("change ", 0) == 0 && line.find(" failed ") != std::string::npos))
            return Outcome::failed;
        if (sscanf(line.c_str(), "commit %d %d%c", &rc, &err, &tail) == 2) {
            // The daemon's connection lost while the program waited for its
            // answer: the commit may have been made (by the members the
            // request reached) or not; nobody was told which.
            bool lost = rc != 0 && (err == ECONNABORTED || err == ECONNRESET);
            o = rc == 0 && err == 0 ? Outcome::committed : lost ? Outcome::no_answer : Outcome::failed;
        }
    }
    return o;
}

const char *to_string(Outcome o)
{
    switch (o) {
    case Outcome::committed:
        return "committed";
    case Outcome::failed:
        return "failed";
    default:
        return "no answer";
    }
}

::testing::AssertionResult changes_agree(const std::vector<Change> &changes,
                                         const std::vector<std::map<std::string, std::string>> &stored,
                                         const std::vector<std::string> &members)
{
    std::string bad;
    std::set<std::string> known;
    auto names = [](const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &n : v)
            s += " " + n;
        return s;
    };
    for (const Change &ch : changes) {
        known.insert(ch.path);
        std::vector<std::string> with, without;
        for (size_t m = 0; m < stored.size(); m++) {
            auto it = stored[m].find(ch.path);
            if (it != stored[m].end() && it->second == ch.value)
                with.push_back(members[m]);
            else
                without.push_back(members[m]);
        }
        const std::string what = ch.path + "=" + ch.value + " (" + to_string(ch.outcome) + ")";
        if (ch.outcome == Outcome::committed && !without.empty())
            bad += "  " + what + " missing on" + names(without) + "\n";
        else if (ch.outcome == Outcome::failed && !with.empty())
            bad += "  " + what + " present on" + names(with) + "\n";
        else if (!with.empty() && !without.empty())
            bad += "  " + what + " only on" + names(with) + ", not on" + names(without) + "\n";
    }
    // Nothing the scenario did not commit, on any member.
    for (size_t m = 0; m < stored.size(); m++)
        for (const auto &[path, value] : stored[m])
            if (!known.count(path))
                bad += "  " + members[m] + " holds " + path + "=" + value + ", which no one committed\n";
    if (bad.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the members' databases disagree with the commits:\n" << bad;
}

::testing::AssertionResult same_bytes(const std::vector<std::string> &paths, const std::vector<std::string> &names)
{
    std::string bad;
    std::vector<std::string> bytes;
    for (size_t k = 0; k < paths.size(); k++) {
        std::ifstream in(paths[k], std::ios::binary);
        if (!in) {
            bad += "  " + names[k] + ": " + paths[k] + " cannot be read\n";
            bytes.emplace_back();
            continue;
        }
        bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (size_t k = 1; bad.empty() && k < bytes.size(); k++) {
        if (bytes[k] == bytes[0])
            continue;
        size_t at = 0;
        while (at < bytes[0].size() && at < bytes[k].size() && bytes[0][at] == bytes[k][at])
            at++;
        bad += "  " + names[k] + " (" + std::to_string(bytes[k].size()) + " bytes) differs from " + names[0] + " (" +
               std::to_string(bytes[0].size()) + " bytes) first at byte " + std::to_string(at) + "\n";
    }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the members' database files are not the same:\n" << bad;
}

} // namespace hmtest
