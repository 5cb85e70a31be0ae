// hxpkgenv: what the master control script needs of the cluster to run a
// package's module scripts. Installed in $HMLBIN; run as root on a node.
//
//   hxpkgenv PACKAGE
//       Prints the package's control-script environment as this node's
//       configuration database holds it: the shell assignments its
//       scripts source, the text the package manager writes into the
//       package's environment file. Exit 0 with the text; 1 (a line on
//       standard error) when the package has no configuration here or the
//       database cannot be read.
//   hxpkgenv -s MODULE...
//       Prints the scripts of the modules (with the modules they include),
//       one a line, platform variables expanded, in the order a package of
//       these modules runs them: the operation sequence the package
//       template writes. For a package file written without one. The
//       module files are read from $HMCONF/modules as the configuration
//       commands read them. Exit 0 (nothing printed when no module has a
//       script); 1 when a module cannot be read or the order is refused,
//       the reasons printed as "ERROR: " lines (the validation protocol of
//       the master control script).
// Exit status 2 for a wrong call.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/pkgconf/cf_pkgconf.h"
#include "pkg/pm_dep.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: hxpkgenv PACKAGE\n       hxpkgenv -s MODULE...\n");
    return 2;
}

// Errors of the module reader as ERROR lines on standard output; the
// lines of a message after its first continue it.
void error_lines(void *, int category, int level, int, const char *format, va_list ap)
{
    if (level > 1 || (category != CL_LOG_EXTERNAL_ERROR && category != CL_LOG_INTERNAL_ERROR))
        return;
    char text[4096];
    vsnprintf(text, sizeof text, format, ap);
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    if (n > 0)
        printf("ERROR: %s\n", text);
}

// A module name as a package file may name it: a path below the modules
// directory, no way out of it.
bool plain_module_name(const char *name)
{
    if (name[0] == '\0' || name[0] == '/' || strstr(name, "..") != nullptr)
        return false;
    for (const char *s = name; *s != '\0'; s++)
        if (!(isalnum((unsigned char)*s) || strchr("_./-", *s) != nullptr))
            return false;
    return true;
}

int sequence(int count, char **names)
{
    cl_clog_output out{};
    cl_clog_output_setup(&out, nullptr, nullptr, error_lines);
    cl_clogh log{};
    cl_clogh_init(&log, nullptr, nullptr, &out);
    cl_list2 *modules = cl_list2_create();
    int errors = 0;
    for (int i = 0; i < count; i++) {
        if (!plain_module_name(names[i])) {
            printf("ERROR: Invalid module name \"%s\"\n", names[i]);
            errors++;
            continue;
        }
        adf_module *m = nullptr;
        if (cf_read_adf_file(names[i], modules, &m, nullptr, &errors, 0, 0, &log) < 0) {
            printf("ERROR: The module file of %s cannot be read on this node\n", names[i]);
            errors++;
        }
    }
    std::string text;
    if (errors == 0) {
        cl_list2 *seq = build_operation_sequence(modules, &errors, &log);
        for (cl_list2_element *e = seq != nullptr ? cl_list2_first(seq) : nullptr; e != nullptr && errors == 0;
             e = cl_list2_next(e)) {
            const char *script = static_cast<config_value *>(e->data)->value;
            char path[PLATFORM_VAR_BUF_SIZE];
            if (expand_platform_vars(script, path, sizeof path) != 0 || strchr(path, '\n') != nullptr) {
                printf("ERROR: The module script %s cannot be expanded with this node's platform variables\n",
                       script);
                errors++;
                break;
            }
            text += path;
            text += '\n';
        }
        if (seq != nullptr)
            cl_list2_delete_deep(&seq, cf_adf_delete_value_fn);
    }
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    cl_clogh_destroy(&log);
    if (errors != 0)
        return 1;
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "-s") == 0) {
        int rc = sequence(argc - 2, argv + 2);
        return fflush(stdout) == 0 && !ferror(stdout) ? rc : 1;
    }
    if (argc != 2 || argv[1][0] == '-')
        return usage();
    std::string text;
    if (pm_read_pkg_env_text(argv[1], &text) <= 0) {
        fprintf(stderr, "hxpkgenv: no configuration of package %s on this node\n", argv[1]);
        return 1;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
