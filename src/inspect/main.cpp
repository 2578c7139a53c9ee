// Entry point of addonsmith-inspect.
#include <cstdio>

#include "inspect/cli/inspect_cli.h"

int main(int argc, char **argv)
{
    int status = run_inspect(argc, argv);
    std::fflush(stdout);
    return status;
}
