#include "cdb/support/cdb_fixture.h"

#include <cstring>

#include "cdb/cdb_callback.h"
#include "utils/core/hm_alloc.h"

namespace cdbtest {

void reset_database()
{
    while (auto *t = cdb_first<cdb_trans>(&db_transactions))
        cdb_destroy_trans(&db_transactions, t);
    while (auto *t = cdb_first<cdb_trans>(&transactions))
        cdb_destroy_trans(&transactions, t);
    while (auto *cb = cdb_first<cdb_callback>(&db_callbacks)) {
        while (auto *p = cdb_first<cdb_callback_path>(&cb->paths)) {
            cl_list_remove(&cb->paths, p);
            hm_free(p->pattern);
            hm_free(p);
        }
        cl_list_remove(&db_callbacks, cb);
        hm_free(cb);
    }
    if (cdb.co)
        cdb_db_delete_db(&cdb, 1, nullptr);
    else
        cdb_create_root(nullptr);
    cdb_data_version = 0;
    cdb_format_version = 0;
    cdb_set_id_source(nullptr);
}

Obj::Obj(const std::string &path, uint32_t handle_word) : co_(cl_config_allocate_object())
{
    EXPECT_EQ(cl_config_set_name(co_, path.c_str()), 0) << path;
    co_->handle.handle_word = handle_word;
}

Obj::~Obj()
{
    cl_config_destroy_object(co_);
}

Txn::Txn()
{
    cdb_assign_trans_id(&id, nullptr);
    begin_rc = cdb_db_begin_transaction(&id, &record, nullptr);
}

void Txn::create(const std::string &path, const std::string &value)
{
    Obj o(path);
    cdb_add_create(record, o, value.data(), static_cast<int>(value.size()), nullptr);
}

void Txn::create_no_value(const std::string &path)
{
    Obj o(path);
    cdb_add_create(record, o, nullptr, 0, nullptr);
}

void Txn::remove(const std::string &path, uint32_t handle_word)
{
    Obj o(path, handle_word);
    cdb_add_delete(record, o, nullptr);
}

void Txn::remove_all(const std::string &path)
{
    Obj o(path);
    cdb_add_delete_all(record, o, nullptr);
}

void Txn::link(const std::string &target, const std::string &source)
{
    Obj t(target), s(source);
    cdb_add_link(record, t, s, nullptr);
}

void Txn::unlink(const std::string &target, const std::string &source)
{
    Obj t(target), s(source);
    cdb_add_unlink(record, t, s, nullptr);
}

void Txn::update(const std::string &path, const std::string &value, uint32_t handle_word)
{
    Obj o(path, handle_word);
    cdb_add_update(record, o, value.data(), static_cast<int>(value.size()), nullptr);
}

int Txn::prepare()
{
    return cdb_db_prepare(record, CDB_DB_TRANS_PREPARING, nullptr);
}

int Txn::commit()
{
    return cdb_db_commit(&id, nullptr);
}

int Txn::rollback()
{
    return cdb_db_rollback(&id, nullptr);
}

int Txn::clear()
{
    return cdb_db_clear(&id, nullptr);
}

int Txn::run()
{
    int rc = prepare();
    EXPECT_EQ(rc == 0 ? commit() : rollback(), 0);
    EXPECT_EQ(clear(), 0);
    return rc;
}

void commit_creates(const std::vector<std::string> &paths)
{
    Txn t;
    ASSERT_EQ(t.begin_rc, 0);
    for (const auto &p : paths)
        t.create(p, "v:" + p);
    ASSERT_EQ(t.run(), 0);
}

cdbo *find(const std::string &path)
{
    cdbo *o = nullptr;
    return cdb_db_object_lookup(path.c_str(), &o, nullptr) == 0 ? o : nullptr;
}

std::string value_of(const cdbo *o)
{
    const cl_config_object *co = o->co;
    return co->value ? std::string(static_cast<const char *>(co->value), co->value_size) : "";
}

static void walk(const cdbo *o, std::vector<std::string> &out)
{
    out.push_back(o->path);
    for (cdbo *c = cdb_first_child(o); c; c = c->next)
        walk(c, out);
}

std::vector<std::string> all_paths()
{
    std::vector<std::string> v;
    walk(&cdb, v);
    return v;
}

} // namespace cdbtest
