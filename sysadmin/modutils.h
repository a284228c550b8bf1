// The module tools' shared pieces: the module name rule, the table of
// module entries, loading and unloading through the kernel, error texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "strutil.h"

constexpr const char MODULE_DIR[] = "/lib/modules";
constexpr unsigned MODULE_BUCKETS = 256;

// modprobe's flags of an entry.
constexpr uint32_t MODULE_LOADED = 0x01;
constexpr uint32_t MODULE_WANTED = 0x02;
constexpr uint32_t MODULE_FOUND = 0x04;
constexpr uint32_t MODULE_BLACKLISTED = 0x08;
constexpr uint32_t MODULE_BUILTIN = 0x10;

struct ModuleEntry {
    ModuleEntry *chain;      // next in the bucket
    char *name;              // normalised
    char *path;              // depmod: the file, relative to the release directory
    ListLink *deps;          // names (depmod) or paths (modprobe)
    ModuleEntry *ring_next;  // depmod's ordering ring
    ModuleEntry *ring_prev;
    ListLink *aliases;
    ListLink *symbols;
    uint32_t flags;
    uint32_t visiting;       // depmod: the line being ordered walks through it
    char *given_name;
    ListLink *real_names;
    char *options;
};

struct ModuleTable {
    ModuleEntry *buckets[MODULE_BUCKETS];
};

// The name of a module file: up to the first '.', '-' as '_' (at most 255
// characters).  Into buffer (256 bytes), or a new string when it is NULL.
char *module_name_from_path(const char *file_name, char *buffer);
uint8_t module_name_hash(const char *name);
ModuleEntry *module_table_find(ModuleTable *table, const char *name);
ModuleEntry *module_table_get(ModuleTable *table, const char *name);
void module_table_free(ModuleTable *table);
char *module_options_from_args(char **args, bool quote);
// 0, an error number, or minus an error number when the file could not be read.
int module_load(const char *path, const char *options);
int module_unload(const char *name, unsigned flags);
const char *module_error_text(int code);
void str_replace_char(char *text, char from, char to);
void str_split_into_list(char *text, const char *delimiters, ListLink **list);
// The running kernel's release.
const char *module_release();
