// Package changes made while the cluster runs: the package manager's part
// in configuration transactions (pm_online_trans.cpp), the rules that
// decide which change a live package takes in which state
// (pm_online_rules.cpp), and the records that a transaction builds and
// changes (pm_online_apply.cpp).
//
// Road of one transaction. Every member's package manager receives each
// phase as one CL_CONFIG_EVENT carrying every operation below "/pkgs", a
// node's capacities or "/cluster/weight_defaults". The prepare checks each
// operation against the live package it touches and applies it to a
// private record (a new package, or a copy of the live one, which is
// locked P_CONFIG_BUSY meanwhile); its answer is this member's vote. The
// commit swaps the copies in, adds and deletes packages with their status
// entries; the rollback throws the records away and puts deleted packages
// back. Events of locked packages wait on pm_postponed_events and return
// to the head of "Package manager Main" afterwards, in arrival order.
//
// Object paths are classified by their components, never by a search for
// a word anywhere in the path: a package may be called "nodes1",
// "capacities" or "configX". Values are outside input: a value shorter
// than its layout refuses the operation (22) and nothing beyond it is read.
#pragma once

#include <stdint.h>

#include "pkg/pm_private.h"

struct cl_config_object;
struct cdb_conf_op;
struct cl_config_event;
struct bc_pkg;

// Operation kinds as the prepare numbers them.
enum {
    PM_OP_CREATE = 2,
    PM_OP_DELETE = 3,
    PM_OP_UPDATE = 4,
    PM_OP_LINK = 5,
    PM_OP_UNLINK = 6,
};

// Object types (texts by pm_obj_type_string).
enum {
    PM_OBJ_ABSTRACT = 2,
    PM_OBJ_PACKAGE = 3,
    PM_OBJ_SCRIPT_LOG = 4,
    PM_OBJ_ENVIRONMENT = 5,
    PM_OBJ_ATTRIBUTES = 6,
    PM_OBJ_PREFIXES = 7,
    PM_OBJ_NODE = 8,
    PM_OBJ_CAPACITY = 9,
    PM_OBJ_WEIGHT_DEFAULT = 10,
    PM_OBJ_SUBNET = 11,
    PM_OBJ_SUBNET6 = 12,
    PM_OBJ_SERVICE = 13,
    PM_OBJ_RESOURCE = 14,
    PM_OBJ_CRITERIA = 15,
    PM_OBJ_STORAGE_GROUP = 16,
    PM_OBJ_DEPENDENCY = 17,
    PM_OBJ_DEP_CONDITION = 18,
    PM_OBJ_WEIGHT = 19,
    PM_OBJ_ACL = 20,
};

// Value layouts (bytes).
#define PM_PKG_VALUE_SIZE 2124u
#define PM_NODE_VALUE_SIZE 12u
#define PM_SUBNET_VALUE_SIZE 16u
#define PM_SUBNET6_VALUE_SIZE 28u
#define PM_SERVICE_VALUE_SIZE 56u
#define PM_RESOURCE_VALUE_SIZE 12u
#define PM_CRITERIA_VALUE_SIZE 296u
#define PM_MAX_PACKAGES 300

// One operation as the prepare reads it: its kind, the package's object it
// concerns (for link and unlink the object that links, the link's source)
// and, for link and unlink, the object it links to (the link's target).
struct pm_config_op {
    uint32_t kind;
    cl_config_object *obj;
    cl_config_object *source;
};

// One element of a transaction's lists: the live record and the record
// the transaction changes (the same record for added and deleted
// packages).
struct trans_obj_elem {
    cl_list_node link;
    pm_package *live;
    pm_package *copy;
};

// The package manager's record of one transaction.
struct trans_obj {
    cl_list add_list;
    cl_list delete_list;
    cl_list modify_list;
};

// ---- classification (pm_online_apply.cpp)

// The operation's kind and objects: 0, or 22 for a kind the database does
// not have.
int pm_config_get_op_type(const cdb_conf_op *op, pm_config_op *out);
// The object type of a path: 0 with *type, or 22 (no slash, unknown).
int pm_config_get_object_type(const char *path, uint32_t *type);
// The package of a path below "/pkgs/": 0 with the name (buffer of 40),
// 22 when the name has 40 characters or more or the path is not below
// "/pkgs/" (name empty).
int pm_config_get_pkg_name(const char *path, char *name);

// ---- records (pm_online_apply.cpp)

// A new package record with an empty configuration of its own.
pm_package *pm_config_create_new_pkg(void);
// Makes target a copy of source (configuration, nodes, dependencies and
// the words a change may read). 0.
int pm_config_copy_pkg(const pm_package *source, pm_package *target);
// Priority, successor-halt time-out and dependency records of source into
// target.
void pm_config_copy_dependency_info(const pm_package *source, pm_package *target);
// Frees a record made here, its configuration included; *pkg becomes
// null. Its queued commands are completed (26 running, 2 pending).
void pm_config_destroy_pkg(pm_package **pkg);
// Frees one configuration record (not in any list).
void pm_config_free_bc_pkg(bc_pkg *conf);
// Applies one operation to target; live is read only for its state. 0 or
// an errno value.
int pm_config_update_pkg(pm_package *target, pm_package *live, const pm_config_op *op);

// Service names the prepare created and deleted (pm_online_apply.cpp).
void pm_config_note_service(int created, const char *name);
// 0, or 17 when a created service name is taken (twice in the
// transaction, or in the database and not deleted by it).
int pm_config_verify_service(void);
void pm_config_free_service_lists(void);

// ---- rules (pm_online_rules.cpp)

// The configuration-check state of the package. Stops the daemon on a
// global state or type that cannot be.
uint32_t pm_config_get_p_state(const pm_package *pkg);
// 0 allowed, 16 not in this state, 22 wrong type, 809 unknown kind.
int pm_config_validate_op(pm_package *pkg, const pm_config_op *op);

// ---- the transaction (pm_online_trans.cpp)

// The handler of CL_CONFIG_EVENT; owns the event and answers it.
void pm_config_event(cl_event *event);
// The phases (the event's data).
int pm_config_prepare(cl_config_event *ev);
void pm_config_commit(void);
void pm_config_rollback(void);
// Moves the parked events back to the head of "Package manager Main", in
// the order they were parked, ahead of events already waiting.
void pm_config_putback_postponed_events(const char *label);
// On the coordinator, after a change of the package: inquire about its
// owner and hold its placement until the answer.
void pm_config_inquire_and_check_command(pm_package *pkg, int begin_commands);
// Forgets the open transaction (end of the daemon, tests): copies and new
// packages are destroyed, deleted packages return to the package list.
void pm_config_drop_trans(void);
// The record of the open transaction (none between transactions).
trans_obj *pm_config_current_trans(void);
