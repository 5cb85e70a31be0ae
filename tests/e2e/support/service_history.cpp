#include "e2e/support/service_history.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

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

::testing::AssertionResult answers_from_running(const std::vector<ServiceRun> &runs,
                                                const std::map<std::string, std::string> &asks, long long ask_ms)
{
    std::string bad;
    for (const auto &[pkg, text] : asks) {
        size_t asked = 0, answered = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            long long t = 0;
            std::string addr, name, host;
            long pid = 0;
            if (!(w >> t >> addr >> name))
                continue;
            asked++;
            if (name == "-")
                continue;
            answered++;
            if (!(w >> host >> pid) || name != pkg) {
                bad += "  a malformed answer at " + pkg + "'s address: " + line + "\n";
                continue;
            }
            bool known = false;
            for (const ServiceRun &s : runs)
                known = known || (s.started && s.pkg == pkg && s.pid == pid_t(pid) && s.host == host &&
                                  s.start <= t + ask_ms * 1000000LL && (s.stop < 0 || s.stop > t));
            if (!known)
                bad += "  an answer from no service running then: " + line + "\n";
        }
        if (asked == 0)
            bad += "  " + pkg + " was never asked\n";
        else if (answered == 0)
            bad += "  " + pkg + " was asked " + std::to_string(asked) + " times and never answered\n";
    }
    if (bad.empty())
        return ::testing::AssertionSuccess();
    std::string all;
    for (const ServiceRun &r : runs)
        all += "  " + run_text(r) + "\n";
    return ::testing::AssertionFailure() << "the client's asks:\n" << bad << "the history:\n" << all;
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
        if (sscanf(line.c_str(), "commit %d %d%c", &rc, &err, &tail) == 2)
            o = rc == 0 && err == 0 ? Outcome::committed : Outcome::failed;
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
