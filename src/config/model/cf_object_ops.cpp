// The configuration object operations (see cf_object_ops.h).
#include "config/model/cf_object_ops.h"

#include <cerrno>
#include <cstring>

#include "cdb/cdb_errno.h"
#include "utils/core/cl_log.h"

namespace {

bool same_value(const cl_config_object* co, const void* value, int size) {
  if (cl_config_get_value_size(co) != size) return false;
  const void* held = cl_config_get_value(co);
  return size == 0 || (held != nullptr && memcmp(held, value, size) == 0);
}

}  // namespace

int cf_create_object(const char* path, const void* value, int size, cl_config_object** out,
                     cl_config_handle* h, cl_clogh* log) {
  cl_config_object* co = cl_config_allocate_object();
  if (co == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to allocate object.\n");
    return -1;
  }
  if (cl_config_set_name(co, path) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to set object name.\n");
    cl_config_destroy_object(co);
    return -1;
  }
  if (value != nullptr && cl_config_set_value(co, value, size) != 0) {
    int e = errno;
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to set object value.\n");
    cl_config_destroy_object(co);
    errno = e;
    return -1;
  }
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "cf_create_object - Creating object %s.\n", path);
  if (cl_config_create(h, co, log) != 0) {
    int e = errno;
    if (e == CDB_E_DUPLICATE_OP) {
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Object %s has been created in CDB already.\n", path);
      e = EEXIST;
    } else {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
              "Failed to create config object due to error:%s.\n", strerror(e));
    }
    cl_config_destroy_object(co);
    errno = e;
    return -1;
  }
  if (out != nullptr)
    *out = co;
  else
    cl_config_destroy_object(co);
  return 0;
}

int cf_update_object(const void* value, int size, cl_config_object* co, cl_config_handle* h,
                     cl_clogh* log) {
  if (cl_config_set_value(co, value, size) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
            "Failed to set object value/size in configuration database.\n");
    return -1;
  }
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "cf_update_object - Updating object %s.\n",
          cl_config_get_name(co));
  if (cl_config_update(h, co, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
            "Failed to update object in configuration database.\n");
    return -1;
  }
  return 0;
}

int cf_set_object(const char* path, const void* value, int size, cl_config_handle* h,
                  cl_clogh* log) {
  cl_config_object_set* set = cl_config_lookup(h, path, 0, log);
  if (set == nullptr) {
    if (errno != ENOENT && errno != CDB_E_NO_KIDS) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to lookup %s in CDB.\n", path);
      return -1;
    }
    if (value == nullptr) return 0;
    if (cf_create_object(path, value, size, nullptr, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF,
              "Failed to create object %s in configuration database.\n", path);
      return -1;
    }
    return 0;
  }
  cl_config_object* co = cl_config_first_object(set);
  int rc = 0;
  if (co == nullptr) {
    // A set without objects: nothing stored at the path.
    if (value != nullptr && cf_create_object(path, value, size, nullptr, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF,
              "Failed to create object %s in configuration database.\n", path);
      rc = -1;
    }
  } else if (value == nullptr) {
    cl_config_remove_object(set, co);
    if (cf_delete_object(co, h, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to delete object %s in CDB.\n",
              cl_config_get_name(co));
      cl_config_destroy_object(co);
      rc = -1;
    }
  } else if (!same_value(co, value, size)) {
    if (cf_update_object(value, size, co, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to update value of %s.\n", path);
      rc = -1;
    }
  }
  cl_config_destroy_object_set(set);
  return rc;
}

int cf_config_lookup(const char* path, cl_config_handle* h, cl_config_object** out, cl_clogh* log) {
  *out = nullptr;
  cl_config_object_set* set = cl_config_lookup(h, path, 0, log);
  if (set == nullptr) {
    if (errno == ENOENT) return ENOENT;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
            "Failed to lookup objects for %s in configuration database.\n", path);
    return -1;
  }
  for (cl_config_object* co = cl_config_first_object(set); co != nullptr;
       co = cl_config_next_object(co)) {
    if (strcmp(cl_config_get_name(co), path) == 0) {
      cl_config_remove_object(set, co);
      *out = co;
      break;
    }
  }
  cl_config_destroy_object_set(set);
  return 0;
}

int cf_config_unlink(const char* path, cl_config_object* source, cl_config_handle* h, cl_clogh* log) {
  cl_config_object* target = nullptr;
  if (cf_config_lookup(path, h, &target, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
            "Failed to lookup %s in configuration database.\n", path);
    return -1;
  }
  if (target == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
            "Failed to find object %s in configuration database.\n", path);
    return -1;
  }
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "cf_unlink_object - Unlinking object %s from %s.\n",
          cl_config_get_name(source), path);
  int rc = cl_config_unlink(h, target, source, log);
  if (rc != 0)
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to unlink object %s.\n", path);
  cl_config_destroy_object(target);
  return rc == 0 ? 0 : -1;
}

int cf_delete_object(cl_config_object* co, cl_config_handle* h, cl_clogh* log) {
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "cf_delete_object - Deleting object %s.\n",
          cl_config_get_name(co));
  if (cl_config_delete(h, co, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to delete object in CDB.\n");
    return -1;
  }
  cl_config_destroy_object(co);
  return 0;
}

int cf_delete_all_object(cl_config_object* co, cl_config_handle* h, cl_clogh* log) {
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "cf_delete_all_object - Deleting object %s.\n",
          cl_config_get_name(co));
  if (cl_config_delete_all(h, co, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to delete object in CDB.\n");
    return -1;
  }
  cl_config_destroy_object(co);
  return 0;
}

int cf_config_delete_all(cl_config_handle* h, const char* path, cl_clogh* log) {
  cl_config_object_set* set = cl_config_lookup(h, path, 0, log);
  if (set == nullptr) {
    int e = errno;
    if (e == ENOENT || e == CDB_E_NO_KIDS) {
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Object %s does not exist in CDB\n", path);
      errno = ENOENT;
      return 0;
    }
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
            "Failed to lookup %s in configuration database(%d,%s)\n", path, e, strerror(e));
    errno = e;
    return -1;
  }
  int rc = 0;
  errno = 0;
  for (cl_config_object* co = cl_config_first_object(set); co != nullptr;
       co = cl_config_next_object(co)) {
    if (cl_config_delete_all(h, co, log) != 0) {
      int e = errno;
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to delete object %s from CDB (%d, %s)\n",
              cl_config_get_name(co), e, strerror(e));
      errno = e;
      rc = -1;
      break;
    }
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Deleted object %s\n", cl_config_get_name(co));
  }
  int e = rc == 0 ? 0 : errno;
  cl_config_destroy_object_set(set);
  errno = e;
  return rc;
}
