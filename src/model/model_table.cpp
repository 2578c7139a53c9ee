// The target model table and its look-up.
#include "model/model_table.h"

#include <cstdio>
#include <cstring>

// Rows are looked up by index, and each name is searched by find_model. By the header's field
// order the four numbers are product_id, custom_id, model_id and enabled. Several rows share a tag
// and model_id; for example KorvanaQ2, KorvanaDuo and KorvanaDuoG2 all carry CoraltoZ and 1.
// Six-letter code names put a zero byte before the 'Z'.
const model_entry model_table[MODEL_COUNT] = {
    {{'B', 'r', 'i', 's', 'a', 'n', 'e', 'Z'}, "KorvanaQ4", 0, 20, 0, 1},
    {{'C', 'o', 'r', 'a', 'l', 't', 'o', 'Z'}, "KorvanaQ2", 0, 20, 1, 1},
    {{'C', 'o', 'r', 'a', 'l', 't', 'o', 'Z'}, "KorvanaDuo", 0, 20, 1, 1},
    {{'D', 'u', 'n', 'm', 'o', 'r', 'e', 'Z'}, "Korvana", 0, 20, 2, 1},
    {{'F', 'e', 'r', 'l', 'i', 'n', 0, 'Z'}, "KorvanaQ4100", 0, 20, 3, 1},
    {{'G', 'a', 'v', 'l', 'i', 'n', 0, 'Z'}, "KorvanaR4100", 0, 20, 5, 1},
    {{'H', 'o', 'l', 'm', 'i', 'r', 'a', 'Z'}, "KorvanaQ2100", 0, 20, 4, 1},
    {{'I', 's', 'e', 'l', 'l', 'a', 0, 'Z'}, "KorvanaR2100", 0, 20, 6, 1},
    {{'J', 'a', 's', 'p', 'e', 'r', 'i', 'Z'}, "KorvanaDuoG2", 0, 20, 1, 1},
};

int find_model(const char *name)
{
    // This is a linear scan in row order, so the first enabled match wins. `name` must be
    // zero-terminated, and the match is exact and case-sensitive.
    for (int row = 0; row < MODEL_COUNT; ++row) {
        // A row whose enabled field is anything other than 1 is never returned, even when its name
        // matches.
        if (model_table[row].enabled == 1 && std::strcmp(model_table[row].model_name, name) == 0)
            return row;
    }
    // -1 covers both unknown names and names of disabled rows; "korvanaq4", for instance, gives
    // -1.
    return -1;
}

void print_model_list(FILE *out)
{
    // This follows the same enabled == 1 rule as find_model, so every name printed here is one
    // that find_model accepts.
    for (const model_entry &entry : model_table) {
        if (entry.enabled == 1)
            std::fprintf(out, "\t\t%s\n", entry.model_name);
    }
}
