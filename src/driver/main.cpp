// Entry point of addonsmith.
#include <cstdio>

#include "driver/driver.h"

int main(int argc, char **argv)
{
    int status = run_addonsmith(argc, argv);
    std::fflush(stdout);
    return status;
}
