// Test program: prints its host name and arguments, then exits with the
// status given as first argument. Lets the harness test check that test
// programs run on a node.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    printf("%s", host);
    for (int i = 2; i < argc; i++)
        printf(" %s", argv[i]);
    printf("\n");
    return argc > 1 ? atoi(argv[1]) : 0;
}
