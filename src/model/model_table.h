// The device models an output image can be built for, compiled in.
#ifndef ADDONSMITH_MODEL_TABLE_H
#define ADDONSMITH_MODEL_TABLE_H

#include <cstdint>
#include <cstdio>

constexpr int MODEL_COUNT = 9;

struct model_entry {
    unsigned char platform_tag[8];  // not zero-terminated; bytes 0-6 code name, byte 7 'Z'
    char model_name[20];
    int32_t product_id;
    int32_t custom_id;
    int32_t model_id;
    int32_t enabled;
};

extern const model_entry model_table[MODEL_COUNT];

// Row index of the enabled row named exactly `name`, or -1.
int find_model(const char *name);

// One "\t\t%s\n" line per enabled row, in row order.
void print_model_list(FILE *out);

#endif
