// Look-up and listing of the target model table.
#include "model/model_table.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(ModelTableTest, FindsEveryNameAtItsRow)
{
    const char *names[MODEL_COUNT] = {"KorvanaQ4",    "KorvanaQ2",    "KorvanaDuo",
                                      "Korvana",      "KorvanaQ4100", "KorvanaR4100",
                                      "KorvanaQ2100", "KorvanaR2100", "KorvanaDuoG2"};
    // find_model must return the row index of each exact name.
    for (int row = 0; row < MODEL_COUNT; ++row)
        EXPECT_EQ(find_model(names[row]), row) << names[row];
}

TEST(ModelTableTest, MatchesWholeNamesCaseSensitively)
{
    // A lower-case form, a prefix, a longer name and the empty string all give -1, while the exact
    // short name still finds its row even though longer names start with it.
    EXPECT_EQ(find_model("korvanaq4"), -1);
    EXPECT_EQ(find_model("KorvanaQ"), -1);
    EXPECT_EQ(find_model("KorvanaQ41"), -1);
    EXPECT_EQ(find_model(""), -1);
    EXPECT_EQ(find_model("Korvana"), 3);
}

TEST(ModelTableTest, RowsCarryTheirTagsAndIdentifiers)
{
    // Each tag is compared as all eight bytes, NUL padding included.
    EXPECT_EQ(std::memcmp(model_table[0].platform_tag, "BrisaneZ", 8), 0);
    EXPECT_EQ(std::memcmp(model_table[4].platform_tag, "Ferlin\0Z", 8), 0);
    EXPECT_EQ(std::memcmp(model_table[7].platform_tag, "Isella\0Z", 8), 0);
    // model_id is not the row number: row 5 carries 5, but row 6 carries 4.
    EXPECT_EQ(model_table[5].model_id, 5);
    EXPECT_EQ(model_table[6].model_id, 4);
    // Rows 1 and 2 are told apart only by their names.
    EXPECT_EQ(std::memcmp(model_table[1].platform_tag, model_table[2].platform_tag, 8), 0);
    EXPECT_EQ(model_table[1].model_id, model_table[2].model_id);
    for (const model_entry &entry : model_table) {
        EXPECT_EQ(entry.platform_tag[7], 'Z');
        EXPECT_EQ(entry.custom_id, 20);
        EXPECT_EQ(entry.enabled, 1);
    }
}

TEST(ModelTableTest, ListsEveryEnabledRowInOrder)
{
    char *text = nullptr;
    size_t size = 0;
    // open_memstream collects what print_model_list writes; text and size are valid only after
    // fclose, and text must then be freed by the caller.
    FILE *out = open_memstream(&text, &size);
    print_model_list(out);
    std::fclose(out);
    // Each row is printed as two tabs, its name and a newline, in table order.
    EXPECT_EQ(std::string(text, size),
              "\t\tKorvanaQ4\n\t\tKorvanaQ2\n\t\tKorvanaDuo\n\t\tKorvana\n\t\tKorvanaQ4100\n"
              "\t\tKorvanaR4100\n\t\tKorvanaQ2100\n\t\tKorvanaR2100\n\t\tKorvanaDuoG2\n");
    std::free(text);
}
