// Map of string keys to string values, in insertion order, with a text form
// that crosses processes (the configuration daemon's authentication
// exchange, the network-setting command and its daemon, module-version
// records).
//
// Text form: each entry is the key, then '=' and the value when it has one,
// then an empty line ("\n\n"). No header, no trailer. The writer refuses
// entries that could not be read back as written (a key that is empty or
// holds '=' or a newline, a value holding an empty line), so one entry can
// never inject another. The reader takes any text and never fails except
// for memory.
//
// A map is used by one thread at a time. Keys are compared exactly.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct cl_map cl_map;

// A new empty map; NULL with errno ENOMEM when memory runs out.
cl_map *cl_map_create(void);

// Frees every entry and the map; sets *map to NULL. Accepts NULL.
void cl_map_delete(cl_map **map);

// Replaces the value of an existing key (value must then be non-NULL), or
// appends a new entry (a NULL value gives an entry without value). The map
// keeps copies. 0, or -1 with errno ENOMEM and the map unchanged. A NULL key
// is an assertion failure.
int cl_map_set_value(cl_map *map, const char *key, const char *value);
int cl_map_set_uint_value(cl_map *map, const char *key, uint32_t value);
int cl_map_set_uint64_value(cl_map *map, const char *key, uint64_t value);

// The value of the first entry of that key (owned by the map) and errno 0;
// NULL with errno 0 for an entry without value; NULL with errno ENOENT when
// the key is absent.
const char *cl_map_get_value(const cl_map *map, const char *key);

// 1 when cl_map_get_value returns a text, else 0.
int cl_map_does_value_exist(const cl_map *map, const char *key);

// The value read with atoi and errno 0; -1 and errno EINVAL without value.
uint32_t cl_map_get_uint_value(const cl_map *map, const char *key);

// The value read with strtoull base 0 ("0x10" is 16) and errno 0; 0 and
// errno EINVAL without value.
uint64_t cl_map_get_uint64_value(const cl_map *map, const char *key);

// Binary values are not supported: both calls end the process.
int cl_map_set_binary_value(cl_map *map, const char *key, const void *data, size_t len);
void *cl_map_get_binary_value(const cl_map *map, const char *key, size_t *len);

// Calls fn(key, value or NULL, arg) for each entry in order, duplicates
// included.
void cl_map_each(const cl_map *map, void (*fn)(const char *key, const char *value, void *arg),
                 void *arg);

// Number of entries.
size_t cl_map_size(const cl_map *map);

// The text form in a new block (freed with free) and *len = its length plus
// the NUL; an empty map gives an empty text with *len 0. NULL with errno
// EINVAL when an entry cannot be written safely (see above), ENOMEM when
// memory runs out.
char *cl_map_serialize(const cl_map *map, size_t *len);

// A new map read from a NUL-terminated text (len is not used; the text ends
// at its NUL). NULL with errno ENOMEM when memory runs out.
cl_map *cl_map_unserialize(const char *text, size_t len);
