// The package environment file $HMRUN/pkgenv/<package>.env: the text made
// of the package's attribute map and prefixes, sourced by its control
// scripts. Written whole through the file-assist link for each package of
// a configuration transaction (its prepare phase). See pm_dep.h.
//
// The package name becomes a file name here, so a name that could leave
// the directory ("/", "..") is refused before anything is read.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "cdb/cl_config.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_load_util.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "dfa/dfa.h"
#include "pkg/pm_dep.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace {

const int kEnvFileMode = 0644;
const int kEnvDirMode = 0755;
const size_t kPathSize = 820;

bool usable_name(const char *name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

bool refuse_name(const char *name)
{
    if (usable_name(name))
        return false;
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Package name \"%s\" cannot name an environment file; none is written.\n",
            name != nullptr ? name : "");
    return true;
}

// The map of path: 1 with *map, 0 when the object is missing or has no
// value, -1 (logged) when it cannot be read as a map.
int read_map(cl_config_handle *h, const std::string &path, yo **map)
{
    cdbd::objset set;
    int rc = cdbd::lookup(h, path, 0, set, nullptr);
    const cl_config_object *o = rc == 0 ? set.first() : nullptr;
    if (o == nullptr || cl_config_get_value(o) == nullptr || cl_config_get_value_size(o) <= 0)
        return 0;
    yo *y = cf_object_yo(o);
    if (y == nullptr || !yo_is_map(y)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The value of %s (%d bytes) is no map.\n", path.c_str(),
                cl_config_get_value_size(o));
        if (y != nullptr)
            yo_delete(&y);
        return -1;
    }
    *map = y;
    return 1;
}

struct maps {
    yo *attributes = nullptr;
    yo *prefixes = nullptr;
    ~maps()
    {
        if (attributes != nullptr)
            yo_delete(&attributes);
        if (prefixes != nullptr)
            yo_delete(&prefixes);
    }
};

} // namespace

// The one place that turns the maps into the file's text: 1 with *text,
// -1 when the converter gives nothing (it logs why). No package id and no
// cluster record: the text holds no process-id lines.
int pm_pkg_env_text(yo *attributes, yo *prefixes, std::string *text)
{
    char *made = cf_package_config_to_shell_env(attributes, prefixes, 0, nullptr, nullptr);
    if (made == nullptr)
        return -1;
    text->assign(made);
    hm_free(made);
    return 1;
}

int pm_write_pkg_env_file(const char *package_name, const std::string &text)
{
    if (refuse_name(package_name))
        return -1;
    char dir[kPathSize];
    if (expand_platform_vars("$HMRUN/pkgenv", dir, sizeof dir) != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to expand $HMRUN/pkgenv; no environment file for package %s.\n",
                package_name);
        return -1;
    }
    PKG_LOG(CL_LOG_ACTION, 2, "dirname: %s \n", dir);
    std::string file = std::string(dir) + "/" + package_name + ".env";
    PKG_LOG(CL_LOG_ACTION, 2, "filename: %s \n", file.c_str());
    // The run directory may be new; a failure shows in the write's own log.
    struct stat st;
    if (stat(dir, &st) != 0 && mkdir(dir, kEnvDirMode) != 0 && errno != EEXIST)
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to create directory %s: %s\n", dir, strerror(errno));
    void *data = hm_alloc(text.size() + 1);
    memcpy(data, text.data(), text.size());
    // Only queued; refused while hxfiled is not up yet and once the node
    // halts.
    if (dfa_write(file.c_str(), data, (int)text.size(), kEnvFileMode) != 0) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The environment file %s of package %s was not written.\n", file.c_str(),
                package_name);
        hm_free(data);
    }
    return 0;
}

int pm_read_pkg_env_text(const char *package_name, std::string *text)
{
    if (refuse_name(package_name))
        return -1;
    cdbd::conn c;
    if (int rc = c.open(nullptr, nullptr)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to connect to the configuration database: %s\n", strerror(rc));
        return -1;
    }
    std::string base = std::string("/pkgs/") + package_name;
    maps m;
    int rc = read_map(c.h, base + "/config", &m.attributes);
    if (rc <= 0)
        return rc;
    std::string prefixes = base + "/prefixes";
    PKG_LOG(CL_LOG_ACTION, 2, "pathname: %s \n", prefixes.c_str());
    rc = read_map(c.h, prefixes, &m.prefixes);
    if (rc <= 0)
        return rc;
    if (pm_pkg_env_text(m.attributes, m.prefixes, text) < 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Couldn't get package environment\n");
        return -1;
    }
    c.close(0);
    return 1;
}

int pm_write_pkg_env_info(const char *package_name)
{
    std::string text;
    int rc = pm_read_pkg_env_text(package_name, &text);
    if (rc <= 0)
        return rc;
    return pm_write_pkg_env_file(package_name, text);
}
