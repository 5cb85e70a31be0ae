#include "cdb/support/online_cdb_server.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cdb/cdb_confp.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_image.h"
#include "cdb/cdb_proxy.h"
#include "cdb/cdb_tree.h"
#include "cdb/support/request_commit.h"
#include "config/cf_file_local.h"
#include "lcomm/cl_local.h"
#include "lcomm/support/lcomm_test_server.h"
#include "support/wait.h"
#include "utils/cl_thread.h"
#include "utils/hm_alloc.h"

namespace hmtest {

namespace {

const OnlineCdbOptions *opts;

int on_create_callback(const char *, const char *pattern, uint32_t lookup_flags, uint32_t entry,
                       uint32_t, uint32_t flags, uint32_t, cl_clogh *)
{
    printf("callback create %s flags %u entry %u cbflags %u\n", pattern, lookup_flags, entry,
           flags);
    fflush(stdout);
    return 0;
}

int on_delete_callback(const char *pattern, uint32_t, uint32_t entry, uint32_t, cl_clogh *)
{
    printf("callback delete %s entry %u\n", pattern, entry);
    fflush(stdout);
    return 0;
}

void store_image()
{
    void *img = nullptr;
    size_t len = 0;
    if (cdb_db_mem_to_flat(&img, &len, nullptr) != 0)
        return;
    cf_file_attr a = {0, 0100600, 0, 0};
    cf_mem_to_local_file(opts->db.c_str(), img, len, &a, nullptr);
    hm_free(img);
}

std::string commit(const std::string &data)
{
    cdb_trans_id id{};
    memcpy(&id, data.data() + CONFP_OFF_ID, sizeof id);
    int rc = cdbtest::commit_request_side(id);
    if (rc == 0) {
        hm_thread_mutex_lock(&cdb_misc_info_lock);
        ++cdb_data_version;
        hm_thread_mutex_unlock(&cdb_misc_info_lock);
        if (!opts->db.empty())
            store_image();
    }
    std::string rep(CONFP_HEADER_SIZE, '\0');
    confp_put32(rep.data(), CONFP_OFF_TYPE, CONFP_COMMIT_REP);
    confp_put32(rep.data(), CONFP_OFF_VERSION, CONFP_VERSION);
    confp_put32(rep.data(), CONFP_OFF_MIN_VERSION, CONFP_MIN_VERSION);
    confp_put32(rep.data(), CONFP_OFF_F, uint32_t(rc));
    if (rc == 0)
        memcpy(&rep[CONFP_OFF_ID], &id, sizeof id);
    return rep;
}

std::string serve(const std::string &data)
{
    if (data.size() < CONFP_HEADER_SIZE)
        return std::string();
    uint32_t type = confp_get32(data.data(), CONFP_OFF_TYPE);
    std::string rep;
    if (type == CONFP_COMMIT_REQ) {
        rep = commit(data);
    } else {
        std::string req = data;
        void *out = nullptr;
        size_t out_len = 0;
        int rc = cdb_proxy_internal(req.data(), req.size(), 7, &out, &out_len, nullptr);
        if (rc == 0) {
            rep.assign(static_cast<char *>(out), out_len);
            hm_free(out);
        } else {
            // Refused outright: a reply of type 2 with the number.
            rep.assign(CONFP_HEADER_SIZE, '\0');
            confp_put32(rep.data(), CONFP_OFF_TYPE, 2);
            confp_put32(rep.data(), CONFP_OFF_VERSION, CONFP_VERSION);
            confp_put32(rep.data(), CONFP_OFF_MIN_VERSION, CONFP_MIN_VERSION);
            confp_put32(rep.data(), CONFP_OFF_F, uint32_t(rc));
        }
    }
    bool lookup = type == CONFP_LOOKUP_REQ || type == CONFP_LOOKUP_KIDS_REQ ||
                  type == CONFP_LOOKUP_LINKS_REQ;
    uint32_t status = confp_get32(rep.data(), lookup ? CONFP_OFF_ID : CONFP_OFF_F);
    printf("req %u status %u\n", type, status);
    fflush(stdout);
    return rep;
}

} // namespace

bool parse_online_cdb_options(int argc, char **argv, OnlineCdbOptions *o, std::string *error)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            *error = "missing value for " + a;
            return false;
        }
        std::string v = argv[++i];
        if (a == "--db")
            o->db = v;
        else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

int run_online_cdb_server(const OnlineCdbOptions &o)
{
    opts = &o;
    cdb_create_root(nullptr);
    if (!o.db.empty()) {
        void *buf = nullptr;
        size_t len = 0;
        cf_file_attr a{};
        if (cf_local_file_to_mem(o.db.c_str(), &buf, &len, &a, nullptr) == 0 && len > 0)
            cdb_db_flat_to_mem(buf, len, o.db.c_str(), "local node", nullptr);
        hm_free(buf);
    }
    cdb_proxy_server_create_callbackp = on_create_callback;
    cdb_proxy_server_delete_callbackp = on_delete_callback;
    LcommTestServer server;
    server.serve_with(LCOMM_SERVICE_CDB, serve);
    printf("ready %s\n", server.dir().c_str());
    fflush(stdout);
    for (;;)
        pause();
}

OnlineCdbProcess::OnlineCdbProcess(const std::vector<std::string> &args)
    : process_("online_cdb_server", args)
{
    wait_until(std::chrono::seconds(10), [&] {
        std::string out = output();
        size_t at = out.find("ready ");
        size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos)
            return false;
        dir_ = out.substr(at + 6, end - at - 6);
        return true;
    });
}

OnlineCdbProcess::~OnlineCdbProcess()
{
    // The server's socket directory outlives a killed server.
    if (!dir_.empty()) {
        unlink((dir_ + "/.hxcored_local_socket").c_str());
        rmdir(dir_.c_str());
    }
}

} // namespace hmtest
