// A small committed tree for the database fuzz targets: the given paths
// created and made idle, and "/d" linked to "/a/b", so lookups, links and
// handles in fuzzed input have something to find. Paths must include "/a/b"
// and "/d".
#pragma once

#include <initializer_list>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_tree.h"

inline void fuzz_seed_committed_tree(std::initializer_list<const char *> paths)
{
    for (const char *p : paths) {
        cl_list created{};
        cdbo *o;
        if (cdb_db_create(p, "v", 1, 0, &created, &o, nullptr) == 0)
            o->state = CDB_IDLE;
        for (cdbo_x *x = cdb_first_x(&created); x; x = x->next)
            x->obj->state = CDB_IDLE;
        cdb_cleanup_cdb_object_x_list(&created);
    }
    cdbo *t, *s;
    cdb_db_object_lookup("/d", &t, nullptr);
    cdb_db_object_lookup("/a/b", &s, nullptr);
    cdb_db_link(t, s, nullptr);
    cdb_recount_links();
}
