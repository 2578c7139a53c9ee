// The command line, the stage sequence, the usage text and the summary.
#ifndef ADDONSMITH_DRIVER_H
#define ADDONSMITH_DRIVER_H

#include <cstdio>

#include "build/build_record.h"
#include "program/program_name.h"

void print_usage(FILE *out);
void print_banner(FILE *out);
void print_summary(const build_record &record, FILE *out);

// One whole run: options, model, banner, stages, summary. Returns the exit status.
int run_addonsmith(int argc, char **argv);

#endif
