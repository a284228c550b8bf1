// Kernel module tools: modprobe, depmod, insmod, rmmod, lsmod and modinfo,
// with the helpers they share (modutils.h).
#include "modutils.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../archivers/unpack/unpack.h"
#include "applet.h"
#include "config.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "replace.h"
#include "treewalk.h"
#include "wrappers.h"

// ---- Shared helpers -------------------------------------------------------------

char *module_name_from_path(const char *file_name, char *buffer)
{
    // Copies up to the first dot and turns dashes into underscores, so "snd-hda.ko.xz" gives
    // "snd_hda". Directories are not removed, so callers pass the last path component. At most 255
    // characters are kept, and a caller's buffer therefore needs 256 bytes. With a null buffer the
    // result is a heap copy that the caller frees.
    char local[256];
    char *out = buffer ? buffer : local;
    size_t n = 0;
    for (const char *p = file_name; *p && *p != '.' && n < 255; p++)
        out[n++] = *p == '-' ? '_' : *p;
    out[n] = '\0';
    return buffer ? buffer : str_dup_or_die(local);
}

uint8_t module_name_hash(const char *name)
{
    // Arithmetic wraps modulo 256, so the result is directly a bucket index. For "ab" it is 97 *
    // 33 + 98 = 3299, which wraps to 227.
    uint8_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = uint8_t(h * 33 + *p);
    return h;
}

ModuleEntry *module_table_find(ModuleTable *table, const char *name)
{
    // The comparison is exact, so names must already have underscores in place of dashes, or the
    // same module would be missed.
    for (ModuleEntry *e = table->buckets[module_name_hash(name)]; e; e = e->chain)
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

ModuleEntry *module_table_get(ModuleTable *table, const char *name)
{
    if (ModuleEntry *e = module_table_find(table, name))
        return e;
    // A new entry starts with zeroed flags and lists. Its ring links point to itself, which is the
    // empty ring; dm_ring_unlink and dm_order rely on these links never being null.
    auto *e = static_cast<ModuleEntry *>(mem_alloc_zeroed_or_die(sizeof(ModuleEntry)));
    e->name = str_dup_or_die(name);
    e->ring_next = e->ring_prev = e;
    const uint8_t h = module_name_hash(name);
    e->chain = table->buckets[h];
    table->buckets[h] = e;
    return e;
}

void module_table_free(ModuleTable *table)
{
    // head is a reference to the bucket slot itself, so each slot ends up null and the table is
    // left empty rather than dangling.
    for (ModuleEntry *&head : table->buckets) {
        while (head) {
            // The chain link has to be saved before its entry is freed.
            ModuleEntry *next = head->chain;
            free(head->name);
            free(head->path);
            free(head->given_name);
            free(head->options);
            list_free_each(head->deps, free);
            list_free_each(head->aliases, free);
            list_free_each(head->symbols, free);
            list_free_each(head->real_names, free);
            free(head);
            head = next;
        }
    }
}

char *module_options_from_args(char **args, bool quote)
{
    std::string text;
    for (; *args; args++) {
        const char *arg = *args;
        const char *eq = strchr(arg, '=');
        // A value with a space is quoted so that it survives as one parameter: the argument name=a
        // b becomes name="a b". An argument without '=' is copied as it is.
        if (quote && eq && strchr(eq, ' ')) {
            text.append(arg, size_t(eq - arg + 1));
            text += '"';
            text += eq + 1;
            text += '"';
        } else {
            text += arg;
        }
        // Each argument is followed by a space, the last one too; no arguments give an empty
        // string.
        text += ' ';
    }
    return str_dup_or_die(text.c_str());
}

int module_load(const char *path, const char *options)
{
    // Tries to hand the kernel an open descriptor first, and falls back to reading the image into
    // memory. Returns 0 on success, a positive errno when the kernel refused the module, and a
    // negative errno when the file could not be read; module_error_text tells the two signs apart.
    const char *opts = options ? options : "";
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        long r = -1;
        // The attempt with flags 4 is made only for names that do not end in .ko; if it fails, the
        // same descriptor is tried with flags 0.
        if (!str_at_suffix(path, ".ko"))
            r = syscall(SYS_finit_module, fd, opts, 4);
        if (r != 0)
            r = syscall(SYS_finit_module, fd, opts, 0);
        close(fd);
        if (r == 0)
            return 0;
    }
    // Reached after any failure above, whose error is dropped: the code reported comes from this
    // second route.
    size_t length = 0x7ffff000;
    // Preset so that a null image yields a nonzero result even if the reader leaves errno alone.
    errno = ENOMEM;
    char *image = file_read_maybe_compressed(path, &length);
    if (!image)
        return -errno;
    errno = 0;
    const long r = syscall(SYS_init_module, image, length, opts);
    // Save errno before free, which might change it.
    const int error = r == 0 ? 0 : errno;
    free(image);
    return error;
}

int module_unload(const char *name, unsigned flags)
{
    // Returns a positive errno, not -1, so callers can store it back into errno for their
    // messages.
    return syscall(SYS_delete_module, name, flags) == 0 ? 0 : errno;
}

const char *module_error_text(int code)
{
    // The sign matters: positive ENOENT came from the kernel and means an unknown symbol or
    // parameter, while -ENOENT means the file is missing and falls through to strerror.
    switch (code) {
    case ENOENT: return "unknown symbol in module, or unknown parameter";
    case ESRCH: return "module has wrong symbol version";
    case ENOEXEC: return "invalid module format";
    case ENOSYS: return "kernel does not support requested operation";
    case -1: return "no such module";
    default: return strerror(code < 0 ? -code : code);
    }
}

void str_replace_char(char *text, char from, char to)
{
    for (; *text; text++)
        if (*text == from)
            *text = to;
}

void str_split_into_list(char *text, const char *delimiters, ListLink **list)
{
    // strtok_r writes into text and skips runs of delimiters, so no empty words are listed. The
    // words are copied, so the caller may free text afterwards.
    for (char *save = nullptr, *w = strtok_r(text, delimiters, &save); w;
         w = strtok_r(nullptr, delimiters, &save))
        list_append_node(list, str_dup_or_die(w));
}

const char *module_release()
{
    // Static storage keeps the returned pointer valid for callers such as depmod, which holds on
    // to it; they must not free it.
    static struct utsname uts;
    uname(&uts);
    return uts.release;
}

namespace {

// A delimited file's lines: path ":" rest (modules.dep).
template <typename Fn>
void module_read_dep_file(const char *name, Fn &&line_fn)
{
    FILE *f = stdio_open_read_or_die(name);
    while (char *line = stdio_read_line(f)) {
        char *colon = strchr(line, ':');
        if (colon) {
            *colon = '\0';
            // Both arguments point into the line buffer, which is freed right after the call, so
            // line_fn must copy whatever it wants to keep. Lines without a colon are skipped.
            line_fn(line, colon + 1);
        }
        free(line);
    }
    fclose(f);
}

}  // namespace

// ---- modprobe --------------------------------------------------------------------

namespace {

// These bits follow the positions of the letters in modprobe's option string "vqsalrDb": q is bit
// 1 and b is bit 7. Reordering that string means changing them too.
constexpr uint32_t MP_QUIET = 1 << 1;
constexpr uint32_t MP_SYSLOG = 1 << 2;
constexpr uint32_t MP_ALL = 1 << 3;
constexpr uint32_t MP_LIST = 1 << 4;
constexpr uint32_t MP_REMOVE = 1 << 5;
constexpr uint32_t MP_SHOW = 1 << 6;
constexpr uint32_t MP_BLACKLIST = 1 << 7;

// State of one modprobe run. Operands become entries in table and are queued in probes;
// configuration and modules.dep then fill in their targets, options and dependencies.
struct Modprobe {
    ModuleTable table;
    uint32_t opts;
    ListLink *probes;   // ModuleEntry pointers, in order
    int wanted;         // entries with MODULE_WANTED
    // Set when an operand starts with "symbol:", which makes the run read modules.symbols as well.
    bool need_symbols;
    char *args_text;    // parameters from the command line
    char *cmdline;      // /proc/cmdline
};
// Points at a local of modprobe_applet, which sets it before calling the mp_ functions; they all
// depend on it.
Modprobe *g_mp;

void mp_set_wanted(ModuleEntry *e, bool on)
{
    // The count changes only when the flag does, so naming a module twice does not skew it.
    // mp_read_modules_dep stops reading when the count reaches zero, so the flag should not be
    // changed elsewhere.
    if (on && !(e->flags & MODULE_WANTED)) {
        e->flags |= MODULE_WANTED;
        g_mp->wanted++;
    } else if (!on && (e->flags & MODULE_WANTED)) {
        e->flags &= ~MODULE_WANTED;
        g_mp->wanted--;
    }
}

ModuleEntry *mp_get(const char *name)
{
    // Unlike module_name_from_path, this keeps dots and everything after them, since operands may
    // be aliases rather than file names.
    char normal[256];
    str_copy_bounded(normal, name, sizeof(normal));
    str_replace_char(normal, '-', '_');
    return module_table_get(&g_mp->table, normal);
}

// Declared ahead because an "include" line leads from the file reader back into the tree walk.
void mp_read_config_file(const char *path);

int mp_config_visit(TreeWalk *walk, const char *path, const struct stat *)
{
    const char *name = path_last_component(path);
    // Depth 0 is the path that was asked for, which is read whatever its name. Inside a directory,
    // only files directly in it that end in .conf and are not hidden are read.
    if (walk->depth > 0) {
        if (name[0] == '.' || walk->depth > 1 || !str_at_suffix(name, ".conf"))
            return 1;
    }
    mp_read_config_file(path);
    return 1;
}

int mp_config_dir_visit(TreeWalk *walk, const char *path, const struct stat *)
{
    // Hidden directories below the starting point get a different result from the others; the
    // starting directory itself is exempt.
    return walk->depth > 0 && path_last_component(path)[0] == '.' ? 2 : 1;
}

void mp_read_config(const char *path)
{
    path_walk_tree(path, WALK_RECURSE | WALK_FOLLOW_TOP | WALK_QUIET, mp_config_visit,
                   mp_config_dir_visit, nullptr);
}

void mp_read_config_file(const char *path)
{
    ConfigReader *reader = cfg_reader_open_with(path, stdio_open_read);
    char *tokens[3];
    // A line has two or three tokens, the third being optional, hence the tests of tokens[2]
    // before it is used.
    while (cfg_read_tokens(reader, tokens, CFG_NORMAL | cfg_token_counts(2, 3), "# \t")) {
        if (strcmp(tokens[0], "alias") == 0 && tokens[2]) {
            char pattern[256];
            str_copy_bounded(pattern, tokens[1], sizeof(pattern));
            str_replace_char(pattern, '-', '_');
            // An alias is matched against the requested names only, so probes must be complete
            // before any configuration is read. One probe can collect several real modules from
            // different lines.
            for (ListLink *l = g_mp->probes; l; l = l->next) {
                auto *probe = static_cast<ModuleEntry *>(l->data);
                if (fnmatch(pattern, probe->name, 0) != 0)
                    continue;
                ModuleEntry *real = mp_get(tokens[2]);
                // The same alias may occur in more than one file; a real name is listed once so
                // that it is not handled twice.
                if (!list_find_text(probe->real_names, real->name))
                    list_append_node(&probe->real_names, str_dup_or_die(real->name));
                // The search moves from the alias to the module behind it. Clearing comes before
                // setting so that an alias naming itself still ends up wanted.
                mp_set_wanted(probe, false);
                mp_set_wanted(real, true);
            }
        } else if (strcmp(tokens[0], "options") == 0 && tokens[2]) {
            ModuleEntry *e = mp_get(tokens[1]);
            // Options from several lines add up, separated by spaces. The old text is an input to
            // the new one, so it is freed afterwards.
            char *joined = e->options ? str_format_alloc_or_die("%s %s", e->options, tokens[2])
                                      : str_dup_or_die(tokens[2]);
            free(e->options);
            e->options = joined;
        } else if (strcmp(tokens[0], "include") == 0) {
            char *inc = str_dup_or_die(tokens[1]);
            mp_read_config(inc);
            free(inc);
        } else if (strcmp(tokens[0], "blacklist") == 0) {
            // This only marks the entry; modprobe_applet decides whether the mark counts.
            mp_get(tokens[1])->flags |= MODULE_BLACKLISTED;
        }
    }
    cfg_reader_close(reader);
}

void mp_read_modules_dep()
{
    // Loaded modules are normally passed over, but removal and showing need their dependencies as
    // well.
    const bool take_loaded = g_mp->opts & (MP_REMOVE | MP_SHOW);
    FILE *f = stdio_open_read_or_die("modules.dep");
    // Stops as soon as nothing is wanted any more. Each call opens the file anew, so a second pass
    // after reading aliases sees it from the top.
    while (g_mp->wanted > 0) {
        char *line = stdio_read_line(f);
        if (!line)
            break;
        char *colon = strchr(line, ':');
        if (colon) {
            *colon = '\0';
            char name[256];
            module_name_from_path(path_last_component(line), name);
            // Uses find rather than get, so the many modules nobody asked about do not fill the
            // table.
            ModuleEntry *e = module_table_find(&g_mp->table, name);
            if (e && (!(e->flags & MODULE_LOADED) || take_loaded)) {
                e->flags |= MODULE_FOUND;
                if ((e->flags & MODULE_WANTED) && !e->deps) {
                    // The module's own path goes first, then its dependencies. The line "a.ko:
                    // b.ko c.ko" gives a, b, c: the order for unloading, and in reverse the order
                    // for loading.
                    list_append_node(&e->deps, str_dup_or_die(line));
                    str_split_into_list(colon + 1, " \t", &e->deps);
                    mp_set_wanted(e, false);
                }
            }
        }
        free(line);
    }
    fclose(f);
}

// The parameters for module name on the kernel command line.
std::string mp_cmdline_options(const char *name)
{
    std::string out;
    const size_t n = strlen(name);
    const char *p = g_mp->cmdline;
    while (p && *p) {
        // Splits at blanks outside double quotes. For snd_hda, the token snd-hda.model="a b"
        // yields model="a b", quotes included.
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        const char *start = p;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t' && *p != '\n'))) {
            if (*p == '"')
                quoted = !quoted;
            p++;
        }
        std::string token(start, size_t(p - start));
        // Only the part before the first dot is normalised; the parameter text itself is passed on
        // unchanged.
        std::string normal = token.substr(0, token.find('.'));
        for (char &c : normal)
            if (c == '-')
                c = '_';
        const size_t dot = token.find('.');
        // The token needs a dot and an '=' somewhere after it, so a bare "name.flag" is not picked
        // up.
        if (dot != std::string::npos && normal.size() == n && normal == name &&
            token.find('=', dot) != std::string::npos) {
            if (!out.empty())
                out += ' ';
            out += token.substr(dot + 1);
        }
    }
    return out;
}

void mp_blacklist_from_cmdline()
{
    const char *p = g_mp->cmdline;
    while (p && (p = strstr(p, "modprobe.blacklist=")) != nullptr) {
        // The match must begin a word. A hit inside a longer word is stepped over by one byte, and
        // the search goes on from there.
        if (p != g_mp->cmdline && p[-1] != ' ' && p[-1] != '\t') {
            p++;
            continue;
        }
        p += strlen("modprobe.blacklist=");
        // The value ends at the next blank and may hold several names: "a,b" marks both a and b.
        const size_t n = strcspn(p, " \t\n");
        char *list = str_dup_n_or_die(p, n);
        for (char *save = nullptr, *w = strtok_r(list, ",", &save); w;
             w = strtok_r(nullptr, ",", &save))
            mp_get(w)->flags |= MODULE_BLACKLISTED;
        free(list);
        p += n;
    }
}

int mp_do_module(ModuleEntry *m)
{
    // Returns 0 on success and 1 on failure, so that callers can OR the results. Messages use the
    // name as the user typed it when there is one.
    const char *shown = m->given_name ? m->given_name : m->name;
    if (!(m->flags & MODULE_FOUND)) {
        if (!(g_mp->opts & MP_QUIET)) {
            if (m->flags & MODULE_BUILTIN)
                msg_print_error("module %s is builtin", shown);
            else
                msg_print_error("module %s not found in modules.dep", shown);
        }
        return 1;
    }
    if (g_mp->opts & MP_REMOVE) {
        bool first = true;
        // Unloads in stored order, the module before what it depends on. The step that clears
        // first also runs on continue, so a module that is not loaded still has its dependencies
        // tried.
        for (ListLink *l = m->deps; l; l = l->next, first = false) {
            char name[256];
            module_name_from_path(path_last_component(static_cast<char *>(l->data)), name);
            ModuleEntry *e = module_table_get(&g_mp->table, name);
            if (!(e->flags & MODULE_LOADED))
                continue;
            const int r = module_unload(name, O_NONBLOCK | O_EXCL);
            if (r == 0) {
                // Only a failure on the module itself is an error. A dependency may still be used
                // by something else, so its failure is passed over and it stays loaded.
                e->flags &= ~MODULE_LOADED;
            } else if (first) {
                errno = r;
                msg_print_error_errno("can't unload module '%s'", name);
                return 1;
            }
        }
        return 0;
    }
    // Dependencies first, the module itself last.
    ListLink *order = nullptr;
    // Prepending reverses the list: a, b, c becomes c, b, a. The nodes are new but share their
    // strings with m->deps.
    for (ListLink *l = m->deps; l; l = l->next)
        list_prepend_node(&order, l->data);
    int result = 0;
    for (ListLink *l = order; l; l = l->next) {
        const char *path = static_cast<char *>(l->data);
        char name[256];
        module_name_from_path(path_last_component(path), name);
        ModuleEntry *e = module_table_get(&g_mp->table, name);
        // Parameters are joined in the order configuration, kernel command line, modprobe
        // operands.
        std::string options = e->options ? e->options : "";
        const std::string from_cmdline = mp_cmdline_options(name);
        if (!from_cmdline.empty()) {
            if (!options.empty())
                options += ' ';
            options += from_cmdline;
        }
        // Parameters typed by the user belong to the requested module, not to its dependencies.
        if (e == m && g_mp->args_text && *g_mp->args_text) {
            if (!options.empty())
                options += ' ';
            options += g_mp->args_text;
        }
        // Showing comes before the loaded test, so modules already in the kernel are listed too,
        // and nothing is loaded.
        if (g_mp->opts & MP_SHOW) {
            if (options.empty())
                printf("insmod %s/%s/%s\n", MODULE_DIR, module_release(), path);
            else
                printf("insmod %s/%s/%s %s\n", MODULE_DIR, module_release(), path, options.c_str());
            continue;
        }
        if (e->flags & MODULE_LOADED)
            continue;
        const int r = module_load(path, options.c_str());
        // EEXIST means the module is already in the kernel, which is as good as having loaded it.
        if (r != 0 && r != EEXIST) {
            msg_print_error("can't load module %s (%s): %s", shown, path, module_error_text(r));
            result = 1;
            // The modules that follow may need this one, so the rest of the chain is given up.
            break;
        }
        // Remembered so that a later probe sharing this dependency does not load it again.
        e->flags |= MODULE_LOADED;
    }
    // Frees the nodes alone; the path strings still belong to m->deps.
    while (order)
        list_pop_front(&order);
    return result;
}

}  // namespace

int modprobe_applet(int, char **argv)
{
    Modprobe state = {};
    g_mp = &state;
    state.opts = opt_parse_with_longopts(argv, "^vqsalrDb" "\0" "q-v:v-q:l--arD:r--alD:a--lr:D--rl",
                                         OPT_LONG_NO_ARG("show-depends", "D"));
    if (state.opts & MP_SYSLOG) {
        openlog(g_rt.applet_name, LOG_PID, LOG_DAEMON);
        g_rt.output_mode |= 2;
    }
    argv += optind;
    // From here on, modules.dep, the other lists and the module paths in them are opened relative
    // to the running kernel's module directory.
    path_change_dir_or_die(MODULE_DIR);
    path_change_dir_or_die(module_release());

    if (state.opts & MP_LIST) {
        // Names taken from paths have underscores, so the patterns must as well. Without patterns
        // every path is printed.
        for (char **a = argv; *a; a++)
            str_replace_char(*a, '-', '_');
        module_read_dep_file("modules.dep", [&](char *path, char *) {
            char name[256];
            module_name_from_path(path_last_component(path), name);
            if (!*argv)
                puts(path);
            for (char **a = argv; *a; a++)
                if (fnmatch(*a, name, 0) == 0)
                    puts(path);
        });
        stdio_check_stdout_or_die();
        return 0;
    }
    if (!*argv) {
        if ((state.opts & MP_REMOVE) && syscall(SYS_delete_module, nullptr, O_NONBLOCK | O_EXCL) != 0)
            msg_die_errno_only();
        return 0;
    }

    // These marks must be in place before the operands are examined below, since loaded and
    // built-in modules are skipped there.
    if (FILE *f = fopen("/proc/modules", "re")) {
        while (char *line = stdio_read_line(f)) {
            line[strcspn(line, " \t")] = '\0';
            mp_get(line)->flags |= MODULE_LOADED;
            free(line);
        }
        fclose(f);
    }
    if (FILE *f = fopen("modules.builtin", "re")) {
        while (char *line = stdio_read_line(f)) {
            char name[256];
            module_name_from_path(path_last_component(line), name);
            if (*name)
                module_table_get(&state.table, name)->flags |= MODULE_BUILTIN;
            free(line);
        }
        fclose(f);
    }
    const bool take_all = state.opts & (MP_REMOVE | MP_SHOW);
    // With -a or -r every operand is a module name; otherwise the first is the module and the rest
    // are its parameters.
    char **names_end = (state.opts & (MP_ALL | MP_REMOVE)) ? argv + str_array_length(argv) : argv + 1;
    // Also true for -a with a single name. The text is then empty, which mp_do_module checks for.
    if (names_end == argv + 1)
        state.args_text = module_options_from_args(argv + 1, true);
    for (char **a = argv; a < names_end; a++) {
        ModuleEntry *e = mp_get(*a);
        // Nothing to do for a module that is already present, and that counts as success: the
        // status stays 0.
        if ((e->flags & (MODULE_LOADED | MODULE_BUILTIN)) && !take_all)
            continue;
        mp_set_wanted(e, true);
        free(e->given_name);
        e->given_name = str_dup_or_die(*a);
        list_append_node(&state.probes, e);
        if (strncmp(*a, "symbol:", 7) == 0)
            state.need_symbols = true;
    }
    if (state.wanted > 0) {
        // Configuration goes first because its aliases change which modules are wanted. The larger
        // modules.alias is consulted only if something is still unresolved after modules.dep,
        // which is then read again for the new targets.
        mp_read_config("/etc/modprobe.conf");
        mp_read_config("/etc/modprobe.d");
        if (state.need_symbols)
            mp_read_config_file("modules.symbols");
        mp_read_modules_dep();
        if (state.wanted > 0) {
            mp_read_config_file("modules.alias");
            mp_read_modules_dep();
        }
    }
    size_t limit = 4096;
    // Needed before the loop below: it supplies both the extra blacklist entries and the
    // parameters looked up by mp_do_module.
    state.cmdline = file_read_whole_alloc("/proc/cmdline", &limit);
    mp_blacklist_from_cmdline();

    int status = 0;
    for (ListLink *l = state.probes; l; l = l->next) {
        auto *probe = static_cast<ModuleEntry *>(l->data);
        if (probe->real_names) {
            // Every module behind an alias is tried, even after one fails. Blacklisted targets are
            // skipped here regardless of -b, whereas a module requested by its own name is held
            // back only with -b.
            for (ListLink *r = probe->real_names; r; r = r->next) {
                ModuleEntry *real = module_table_get(&state.table, static_cast<char *>(r->data));
                if (real->flags & MODULE_BLACKLISTED)
                    continue;
                if ((real->flags & MODULE_LOADED) && !take_all)
                    continue;
                status |= mp_do_module(real);
            }
        } else if (!((state.opts & MP_BLACKLIST) && (probe->flags & MODULE_BLACKLISTED))) {
            status |= mp_do_module(probe);
        }
    }
    stdio_check_stdout_or_die();
    return status;
}

// ---- depmod ----------------------------------------------------------------------

namespace {

struct Depmod {
    ModuleTable table;
    ListLink *files;   // the operands, when given
};
// Points at depmod_applet's local state; set it before adding files or ordering dependencies.
Depmod *g_dm;

// The texts depmod looks for in a module image, each to be followed by at
// least one byte.
constexpr struct {
    // The index of a key is its kind in dm_scan_image: 0 for dependencies, 1 for aliases, 2 for
    // symbols. Each length leaves out the terminating NUL and must match its text.
    const char *text;
    size_t length;
} DM_KEYS[] = {{"depends=", 8}, {"alias=", 6}, {"__ksymtab_", 10}};

// The first key k at or after from, or NULL.
const char *dm_find_key(unsigned k, const char *from, const char *end)
{
    const size_t n = DM_KEYS[k].length;
    const auto *hit = static_cast<const char *>(
        memmem(from, size_t(end - from), DM_KEYS[k].text, n));
    // A key at the very end of the image has no value byte after it and is treated as absent.
    return hit && size_t(end - hit) > n ? hit : nullptr;
}

// Every key in the image, in order: its value (up to a NUL or the end)
// becomes a dependency list, an alias or an exported symbol; the search
// goes on from the value's start.
void dm_scan_image(ModuleEntry *e, const char *image, size_t length)
{
    const char *end = image + length;
    // Holds the nearest pending hit for each key, so a key is searched for again only once the
    // scan has passed its hit.
    const char *next[3];
    for (unsigned k = 0; k < 3; k++)
        next[k] = dm_find_key(k, image, end);
    // Keeping a pointer to the last link makes each append cheap, where walking a long alias or
    // symbol list every time would not be. Starting at the current tail also preserves entries
    // from an earlier file of the same name.
    ListLink **alias_tail = &e->aliases;
    while (*alias_tail)
        alias_tail = &(*alias_tail)->next;
    ListLink **symbol_tail = &e->symbols;
    while (*symbol_tail)
        symbol_tail = &(*symbol_tail)->next;
    for (;;) {
        unsigned kind = 3;
        // Picks the earliest hit, which keeps the values in image order.
        for (unsigned k = 0; k < 3; k++)
            if (next[k] && (kind == 3 || next[k] < next[kind]))
                kind = k;
        if (kind == 3)
            break;
        const char *value = next[kind] + DM_KEYS[kind].length;
        const size_t n = strnlen(value, size_t(end - value));
        if (kind == 0) {
            char *deps = str_dup_n_or_die(value, n);
            // Dependencies are looked up by normalised name, so "a-b,c" is stored as a_b and c. An
            // empty value adds nothing.
            str_replace_char(deps, '-', '_');
            str_split_into_list(deps, ",", &e->deps);
            free(deps);
        } else if (kind == 1) {
            alias_tail = &list_append_node(alias_tail, str_dup_n_or_die(value, n))->next;
        } else if (strncmp(value, "gpl", 3) != 0 && !(n == 7 && memcmp(value, "strings", 7) == 0)) {
            symbol_tail = &list_append_node(symbol_tail, str_dup_n_or_die(value, n))->next;
        }
        for (unsigned k = 0; k < 3; k++)
            if (next[k] && next[k] < value)
                next[k] = dm_find_key(k, value, end);
    }
}

void dm_add_file(const char *path)
{
    const char *last = path_last_component(path);
    // The test looks for ".ko" anywhere in the name, so that compressed modules such as x.ko.gz
    // are included.
    if (!strstr(last, ".ko"))
        return;
    size_t length = 67104768;
    // When the reader sets this, the image is not ours to free. The scan copies every string it
    // keeps, so the image can go afterwards in either case.
    bool borrowed = false;
    char *image = file_read_maybe_compressed_borrow(path, &length, &borrowed);
    if (!image)
        return;
    char name[256];
    module_name_from_path(last, name);
    ModuleEntry *e = module_table_get(&g_dm->table, name);
    // A second file with the same module name replaces the path of the first.
    free(e->path);
    // Walking "." yields names like "./kernel/a.ko"; the lists hold them without the "./",
    // relative to the module directory.
    e->path = str_dup_or_die(strncmp(path, "./", 2) == 0 ? path + 2 : path);
    dm_scan_image(e, image, length);
    if (!borrowed)
        free(image);
}

int dm_visit(TreeWalk *, const char *path, const struct stat *)
{
    dm_add_file(path);
    return 1;
}

void dm_ring_unlink(ModuleEntry *e)
{
    // On an entry that is alone in its ring this changes nothing, so dm_order can call it without
    // checking.
    e->ring_prev->ring_next = e->ring_next;
    e->ring_next->ring_prev = e->ring_prev;
    e->ring_next = e->ring_prev = e;
}

// Moves each dependency of e that names a scanned module to the end of
// head's ring, then orders its own dependencies the same way: a module
// ends up after every module that needs it.  A module already being
// ordered further up (a dependency cycle) is not entered again.
void dm_order(ModuleEntry *head, ModuleEntry *e)
{
    // Marks the modules on the current path of the recursion; it is cleared on return, so a module
    // can still be moved again by another branch.
    e->visiting = 1;
    for (ListLink *l = e->deps; l; l = l->next) {
        ModuleEntry *d = module_table_find(&g_dm->table, static_cast<char *>(l->data));
        // Dependencies that were not scanned are left out of the list without a message.
        if (!d || !d->path || d == head || d->visiting)
            continue;
        // A module already in the ring is moved, not added twice. If a needs c and b, and b needs
        // c, then c is entered, b follows, and c is moved behind b: the result is b, c.
        dm_ring_unlink(d);
        d->ring_prev = head->ring_prev;
        d->ring_next = head;
        head->ring_prev->ring_next = d;
        head->ring_prev = d;
        dm_order(head, d);
    }
    e->visiting = 0;
}

// Each list is written beside its old file and renamed over it only once
// whole (modprobe must never find a list cut short); the one written
// before is committed first, and a failure ends depmod with a message.
void dm_reopen_stdout(const char *name, bool dry_run, FileReplace *previous, FileReplace *next)
{
    // In a dry run standard output is left as it is, so the lists are printed there one after
    // another.
    if (dry_run)
        return;
    if (previous)
        file_replace_stdout_commit_or_die(previous);
    file_replace_stdout_or_die(next, name);
}

}  // namespace

int depmod_applet(int, char **argv)
{
    Depmod state = {};
    g_dm = &state;
    const char *base = "/";
    char *ignored = nullptr;
    // The arguments of -F and -C are accepted but not used. The dry-run bit below is the position
    // of n in this string.
    const uint32_t opts = opt_parse_argv(argv, "aAb:eF:nruqC:", &base, &ignored, &ignored);
    const bool dry_run = opts & (1 << 5);
    argv += optind;
    path_change_dir_or_die(base);
    const char *release = module_release();
    unsigned a, b, c;
    // The first operand is a release only if it starts with three dotted numbers, such as
    // 6.1.0-rc1; anything else is taken as a module file.
    if (*argv && sscanf(*argv, "%u.%u.%u", &a, &b, &c) == 3)
        release = *argv++;
    char *dir = str_format_alloc_or_die("lib/modules/%s", release);
    path_change_dir_or_die(dir);
    free(dir);

    if (*argv) {
        // The directory has already been changed, so relative operands are resolved inside the
        // module directory.
        for (; *argv; argv++)
            dm_add_file(*argv);
    } else {
        // A directory that cannot be read ends depmod before any list is
        // written: lists without its modules would replace complete ones.
        if (!path_walk_tree(".", WALK_RECURSE, dm_visit, nullptr, nullptr))
            msg_die_silently();
    }

    FileReplace lists[3];
    // Opened only after all modules are scanned, so a failed scan leaves the old lists alone.
    dm_reopen_stdout("modules.dep", dry_run, nullptr, &lists[0]);
    for (ModuleEntry *head : state.table.buckets) {
        for (ModuleEntry *e = head; e; e = e->chain) {
            if (!e->path)
                continue;
            printf("%s:", e->path);
            dm_order(e, e);
            // Empties the ring while printing. Every entry must be alone again before the next
            // module builds its own list from the same links.
            while (e->ring_next != e) {
                ModuleEntry *d = e->ring_next;
                printf(" %s", d->path);
                dm_ring_unlink(d);
            }
            putchar('\n');
        }
    }
    dm_reopen_stdout("modules.alias", dry_run, &lists[0], &lists[1]);
    // Written in the "alias pattern module" form that mp_read_config_file parses.
    for (ModuleEntry *head : state.table.buckets)
        for (ModuleEntry *e = head; e; e = e->chain)
            for (ListLink *l = e->aliases; l; l = l->next)
                printf("alias %s %s\n", static_cast<char *>(l->data), e->name);
    dm_reopen_stdout("modules.symbols", dry_run, &lists[1], &lists[2]);
    // The "symbol:" prefix lets modprobe resolve an operand such as symbol:name through the same
    // alias matching.
    for (ModuleEntry *head : state.table.buckets)
        for (ModuleEntry *e = head; e; e = e->chain)
            for (ListLink *l = e->symbols; l; l = l->next)
                printf("alias symbol:%s %s\n", static_cast<char *>(l->data), e->name);
    file_replace_stdout_commit_or_die(&lists[2]);
    stdio_check_stdout_or_die();
    return 0;
}

// ---- insmod, rmmod, lsmod -----------------------------------------------------------

int insmod_applet(int, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "-1");
    argv += optind;
    // Parameters are joined without added quotes, so the kernel sees them as the user passed them.
    char *options = module_options_from_args(argv + 1, false);
    const int r = module_load(argv[0], options);
    free(options);
    if (r != 0)
        msg_print_error("can't insert '%s': %s", argv[0], module_error_text(r));
    // Keeps the low byte as exit status: a missing file gives -2, which becomes 254, and a kernel
    // error keeps its positive number.
    return r & 0xff;
}

int rmmod_applet(int, char **argv)
{
    const uint32_t opts = opt_parse_argv(argv, "wfas");
    // -w drops O_NONBLOCK and -f adds O_TRUNC, which asks the kernel to force the removal.
    const unsigned flags = O_EXCL | ((opts & 1) ? 0 : O_NONBLOCK) | ((opts & 2) ? O_TRUNC : 0);
    argv += optind;
    if (opts & 4) {
        // A kernel that insists on a module name answers the null pointer with EFAULT; that is not
        // reported as an error.
        if (syscall(SYS_delete_module, nullptr, flags) != 0 && errno != EFAULT)
            msg_die_errno("rmmod");
        return 0;
    }
    if (!*argv)
        applet_print_usage_exit();
    for (; *argv; argv++) {
        char name[256];
        // Accepts a plain name or a file path: "/tmp/snd-hda.ko" unloads snd_hda.
        module_name_from_path(path_last_component(*argv), name);
        const int r = module_unload(name, flags);
        if (r != 0) {
            errno = r;
            // The first failure ends the run, so the operands after it are not tried.
            msg_die_errno("can't unload module '%s'", name);
        }
    }
    return 0;
}

int lsmod_applet(int, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=0");
    FILE *f = stream_open_with_warning("/proc/modules", "r");
    // Size ends in column 28 here (24 + 4), as it does in the rows below (19 for the name, a
    // space, 8 for the size).
    printf("%-24sSize  Used by", "Module");
    char taint[32] = "";
    size_t limit = sizeof(taint) - 1;
    char *text = file_read_whole_alloc("/proc/sys/kernel/tainted", &limit);
    // An unreadable file counts as not tainted.
    const unsigned long tainted = text ? strtoul(text, nullptr, 10) : 0;
    free(text);
    if (tainted)
        printf("    Tainted: %c%c%c\n", (tainted & 1) ? 'P' : 'G', (tainted & 2) ? 'F' : ' ',
               (tainted & 4) ? 'S' : ' ');
    else
        puts("    Not tainted");
    // If the list could not be opened, the header is still printed and the loop is skipped.
    while (f) {
        char *line = stdio_read_line(f);
        if (!line)
            break;
        char *words[4] = {};
        char *save = nullptr;
        int n = 0;
        for (char *w = strtok_r(line, " \t", &save); w && n < 4; w = strtok_r(nullptr, " \t", &save))
            words[n++] = w;
        // Lines with fewer than four fields are ignored; fields after the fourth are not looked
        // at.
        if (n == 4) {
            const size_t len = strlen(words[3]);
            // The fourth field ends in a comma or is a lone "-", so dropping its last character
            // turns "a,b," into "a,b" and "-" into nothing.
            if (len > 0)
                words[3][len - 1] = '\0';
            const int width = int(strlen(words[0]));
            printf("%s%*s %8s %2s %s\n", words[0], width < 19 ? 19 - width : 0, "", words[1],
                   words[2], words[3]);
        }
        free(line);
    }
    if (f)
        fclose(f);
    stdio_check_stdout_or_die();
    return 0;
}

// ---- modinfo ----------------------------------------------------------------------

namespace {

// This order is also the output order, whichever order the option letters were given in.
constexpr const char *MODINFO_FIELDS[] = {"filename", "author", "description", "license",
                                          "parm", "version", "alias", "srcversion",
                                          "depends", "uts_release", "intree", "vermagic",
                                          "firmware"};

struct Modinfo {
    // Must hold the whole table above plus one field from -F: 13 + 1 fit in 16.
    const char *fields[16];
    int count;
    char end;
};

void modinfo_show_value(const Modinfo &mi, const char *keyword, const char *value, size_t n)
{
    // A single field is printed bare, which suits scripts; labels appear once there are several to
    // tell apart.
    if (mi.count > 1) {
        char label[64];
        snprintf(label, sizeof(label), "%s:", keyword);
        printf("%-16s", label);
    }
    // The value may run to the end of the image without a NUL, so it is written by length.
    fwrite(value, 1, n, stdout);
    putchar(mi.end);
}

// 0 when shown, 1 when the module could not be read.
int modinfo_show(const Modinfo &mi, const char *path)
{
    size_t length = 0x7fffffff;
    const char *shown = path;
    char *longer = nullptr;
    char *image = file_read_maybe_compressed(path, &length);
    // A relative name is tried as given first and then below the running kernel's module
    // directory.
    if (!image && path[0] != '/') {
        longer = str_format_alloc_or_die("%s/%s/%s", MODULE_DIR, module_release(), path);
        // The reader takes the length by pointer, so the limit is set again before the second
        // attempt.
        length = 0x7fffffff;
        image = file_read_maybe_compressed(longer, &length);
        shown = longer;
        if (!image) {
            msg_print_error("module '%s' not found", longer);
            free(longer);
            return 1;
        }
    }
    if (!image)
        return 1;
    for (int i = 0; i < mi.count; i++) {
        const char *keyword = mi.fields[i];
        // The file name is not stored in the image; it is the path that was actually opened.
        if (strcmp(keyword, "filename") == 0) {
            modinfo_show_value(mi, keyword, shown, strlen(shown));
            continue;
        }
        const size_t kn = strlen(keyword);
        // Starts at 1 because the byte before each candidate is examined; the bound keeps the byte
        // after the keyword, where '=' must be, inside the image.
        for (size_t at = 1; at + kn < length; at++) {
            // The preceding byte must be zero apart from its top bit, so "version" does not match
            // inside "srcversion=". The '=' test likewise keeps "parm" from matching "parmtype=".
            if (image[at] != keyword[0] || (image[at - 1] & 0x7f) != 0 ||
                memcmp(image + at, keyword, kn) != 0 || image[at + kn] != '=')
                continue;
            const char *value = image + at + kn + 1;
            const size_t n = strnlen(value, length - (at + kn + 1));
            modinfo_show_value(mi, keyword, value, n);
            // Together with the loop's own increment this lands on the byte that ended the value,
            // so an entry directly behind it is still found. A field such as alias can therefore
            // be printed many times.
            at += kn + n;
        }
    }
    free(image);
    free(longer);
    return 0;
}

}  // namespace

int modinfo_applet(int, char **argv)
{
    char *field = nullptr;
    const uint32_t opts = opt_parse_argv(argv, "^0F:nadlp" "\0" "-1", &field);
    argv += optind;
    Modinfo mi = {};
    mi.end = (opts & 1) ? '\0' : '\n';
    if (field)
        mi.fields[mi.count++] = field;
    // The bits follow the option string "0F:nadlp", where 0 is bit 0 and F is bit 1.
    static const struct {
        uint32_t bit;
        const char *name;
    } letters[] = {{1 << 2, "filename"}, {1 << 3, "author"}, {1 << 4, "description"},
                   {1 << 5, "license"}, {1 << 6, "parm"}};
    // The -0 option changes only the separator, so on its own it still selects all fields; -F or
    // any field letter turns the full list off.
    if (!(opts & ~1u)) {
        for (const char *f : MODINFO_FIELDS)
            mi.fields[mi.count++] = f;
    } else {
        for (const char *f : MODINFO_FIELDS)
            for (const auto &l : letters)
                if ((opts & l.bit) && strcmp(l.name, f) == 0)
                    mi.fields[mi.count++] = f;
    }

    int status = 0;
    char *dep = str_format_alloc_or_die("%s/%s/%s", MODULE_DIR, module_release(), "modules.dep");
    module_read_dep_file(dep, [&](char *path, char *) {
        char name[256];
        module_name_from_path(path_last_component(path), name);
        for (char **a = argv; *a; a++) {
            // An operand is blanked once it has matched, so it is shown for its first match in
            // modules.dep and not taken for a file name below.
            if (!**a)
                continue;
            char wanted[256];
            str_copy_bounded(wanted, *a, sizeof(wanted));
            str_replace_char(wanted, '-', '_');
            if (fnmatch(wanted, name, 0) == 0) {
                status |= modinfo_show(mi, path);
                (*a)[0] = '\0';
            }
        }
    });
    free(dep);
    // Operands that matched no known module are tried as file paths.
    for (; *argv; argv++)
        if (**argv)
            status |= modinfo_show(mi, *argv);
    stdio_check_stdout_or_die();
    // A module that was not found or not readable makes the status 1.
    return status;
}
