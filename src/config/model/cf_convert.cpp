// The environment of a remote start and the conversion tool on a node (see
// cf_convert.h).
#include "config/model/cf_convert.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/model/cf_rexec.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define CNF CL_MOD_CNF

int add_str(char **envp, int *index, const char *text)
{
    envp[*index] = hm_strdup(text);
    (*index)++;
    return 0;
}

int get_env_var(const char *name, char **envp, int capacity, int *index)
{
    const char *value = getenv(name);
    if (value == nullptr || value[0] == '\0')
        return 0;
    std::string text = std::string(name) + "=" + value;
    if (text.size() > CF_ENV_TEXT_MAX)
        return 0;
    if (*index + 1 >= capacity)
        return -1;
    return add_str(envp, index, text.c_str());
}

void free_env(char **envp)
{
    for (int i = 0; envp != nullptr && envp[i] != nullptr; i++) {
        hm_free(envp[i]);
        envp[i] = nullptr;
    }
}

int gather_env(void *, char **envp, int capacity, cl_clogh *log)
{
    if (envp == nullptr || capacity < 1) {
        errno = EINVAL;
        return -1;
    }
    int index = 0;
    envp[0] = nullptr;
    for (const char *name : {"TZ", "LANG"}) {
        if (get_env_var(name, envp, capacity, &index) != 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "envp array is too small (%d) in cf_start_cluster\n",
                    capacity);
            envp[index] = nullptr;
            free_env(envp);
            errno = ENOSPC;
            return -1;
        }
        envp[index] = nullptr;
    }
    return 0;
}

int convert_cdb_file(char *const argv[], const char *node, cl_clogh *log)
{
    if (argv == nullptr || argv[0] == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "argv is null\n");
        errno = EINVAL;
        return -1;
    }
    if (node == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "convert_cdb_file: node_name is null\n");
        errno = EINVAL;
        return -1;
    }
    int status = 127;
    std::string output;
    if (cf_rexec_node_cmd(node, argv, &status, &output, log) != 0) {
        int err = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Invoking convert tool, to convert the CDB format,  on node: %s failed errno: %d \n", node, err);
        errno = err;
        return -1;
    }
    if (status == 0)
        return 0;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "Failed to execute %s on node %s \n Check system log on node %s for more information. \n", argv[0],
            node, node);
    if (!output.empty())
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s: %s\n", argv[0], output.c_str());
    errno = EIO;
    return -1;
}
