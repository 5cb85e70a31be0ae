// Transaction ids: generation, assignment unique within the process, text.
#include "cdb/cdb_trans_id.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cdb/cdb_trans.h"
#include "utils/core/cl_log_modules.h"

uint32_t config_incarnation;
int32_t trans_counter;

namespace {
bool seeded;
uint32_t (*id_source)(void);
} // namespace

uint32_t cl_config_generate_id(void)
{
    if (id_source)
        return id_source();
    if (!seeded) {
        srand(static_cast<unsigned>(getpid()) * static_cast<unsigned>(time(nullptr)));
        seeded = true;
    }
    return static_cast<uint32_t>(rand()) + 1;
}

void cdb_set_id_source(uint32_t (*source)(void))
{
    id_source = source;
}

bool cdb_trans_id_equal(const cdb_trans_id *a, const cdb_trans_id *b)
{
    return memcmp(a, b, sizeof(*a)) == 0;
}

int cdb_assign_trans_id(cdb_trans_id *id, cl_clogh *log)
{
    memset(id, 0, sizeof(*id));
    id->word[0] = htonl(cl_config_generate_id());
    id->word[1] = htonl(static_cast<uint32_t>(trans_counter));
    trans_counter++;
    id->word[3] = htonl(config_incarnation);

    char text[CDB_TRANS_ID_TEXT_SIZE];
    for (auto *t = cdb_first<cdb_trans>(&transactions); t;) {
        if (!cdb_trans_id_equal(&t->id, id)) {
            t = t->next;
            continue;
        }
        cdb_trans_id_string(id, text, sizeof(text));
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CDB, "Transaction with id %s already exists\n", text);
        id->word[2] = htonl(ntohl(id->word[2]) + 1);
        cdb_trans_id_string(id, text, sizeof(text));
        cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CDB, "Adjusted transaction id is now %s\n", text);
        t = cdb_first<cdb_trans>(&transactions);
    }
    return 0;
}

void cdb_trans_id_string(const cdb_trans_id *id, char *buf, int size)
{
    memset(buf, 0, size);
    int len = 1;
    buf[0] = '(';
    for (int i = 0; i < CDB_TRANS_ID_WORDS; i++) {
        if (len + 12 >= size) {
            cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_CDB,
                    "Truncated transaction ID buffer due to insufficient space (%d too small)\n",
                    size);
            break;
        }
        len += snprintf(buf + len, size - len, "%u-", ntohl(id->word[i]));
    }
    // The last character written ("-", or "(" when no word fit) closes the text.
    buf[len - 1] = ')';
}
