// Error numbers of the configuration database engine. The engine returns
// 0, a system error number (ENOENT, EEXIST, EINVAL, ...) or one of these;
// the client calls pass them through unchanged as errno values.
//
//   2  ENOENT  no such transaction, object, path or callback
//   6  ENXIO   the new operation conflicts with a queued one
//   12 ENOMEM  memory exhausted
//   16 EBUSY   the object still has links or children; callback path busy
//   17 EEXIST  the object, transaction or callback already exists
//   18 EXDEV   an object is in a state that forbids the operation
//   22 EINVAL  invalid argument or transaction state; malformed descriptor
//   38 ENOSYS  unknown operation kind at prepare
//   84 EILSEQ  invalid database image
#pragma once

#include <cerrno>

#define CDB_E_CONFLICT 6
#define CDB_E_BAD_STATE 18
#define CDB_E_UNKNOWN_OP 38
#define CDB_E_BAD_IMAGE 84
#define CDB_E_HANDLE_MISMATCH 3005  // the request's handle word differs
#define CDB_E_NO_LINK 3008          // no such link
#define CDB_E_NO_KIDS 3009          // the object has no children
#define CDB_E_LINK_EXISTS 3010      // the link already exists
#define CDB_E_DUPLICATE_OP 3013     // the operation repeats a queued one
#define CDB_E_LOCAL_TRANS 3014      // a local transaction is in progress
#define CDB_E_KIDS_NOT_DELETING 3015
#define CDB_E_TRANS_DONE 3016       // already committed, rolled back or cleared
#define CDB_E_COMMITTING 3017       // already being committed
#define CDB_E_ROLLING_BACK 3018     // already being rolled back
