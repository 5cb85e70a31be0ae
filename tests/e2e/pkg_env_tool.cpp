// pkg_env PACKAGE: prints the environment text of a package as the node's
// configuration database holds it: the shell assignments its control
// scripts source, the text the package manager writes into the package's
// environment file. Run on a node (the node's /etc names its $HMCONF).
// Exit status 0 with the text; 1 when the package has no configuration or
// the database cannot be read (a message on standard error); 2 on a usage
// error.
#include <stdio.h>

#include <string>

#include "pkg/pm_dep.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pkg_env PACKAGE\n");
        return 2;
    }
    std::string text;
    if (pm_read_pkg_env_text(argv[1], &text) <= 0) {
        fprintf(stderr, "pkg_env: no configuration of package %s\n", argv[1]);
        return 1;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
