// The descriptor reader: trimming, keys found anywhere, values by position, numbers, safety.
#include "descriptor/descriptor.h"

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

// Tests run inside a scratch working directory. read_text writes apkg.rc there, then reads it into
// the record.
class DescriptorTest : public InScratchDirectoryTest {
protected:
    void SetUp() override
    {
        InScratchDirectoryTest::SetUp();
        // Fields may be filled to their full width without a terminator, so the record starts
        // zeroed and any field the reader never writes reads back as empty.
        std::memset(&record, 0, sizeof record);
    }
    int read_text(const std::string &text)
    {
        write_file("apkg.rc", text);
        return read_descriptor(record);
    }
    static std::string field(const char *text, size_t width)
    {
        // field_length stops at the first zero byte or at width, whichever comes first, so a full
        // field with no terminator can still be compared.
        return std::string(text, field_length(text, width));
    }

    build_record record;
};

TEST_F(DescriptorTest, BlankIsControlAndSpaceButNeverHighBytes)
{
    for (int byte = 0; byte < 256; ++byte) {
        // Blank bytes are 0x01 through 0x20, plus 0x7F. Zero and every byte from 0x80 up are not
        // blank, so UTF-8 text and 0xA0 survive.
        int expected = (byte >= 0x01 && byte <= 0x20) || byte == 0x7F;
        EXPECT_EQ(is_blank(static_cast<unsigned char>(byte)), expected) << byte;
    }
}

TEST_F(DescriptorTest, TrimsBlankBytesAtTheEndOnly)
{
    // The trailing space, 0x01, 0x7F, carriage return and newline are all removed, while the
    // leading space and tab stay.
    char text[] = " \tvalue \x01\x7f\r\n";
    trim_line_end(text);
    EXPECT_STREQ(text, " \tvalue");
    // The trailing 0xA0 is not blank, so trimming stops there and the space before it stays as
    // well.
    char high[] = "caf\xc3\xa9 \xa0";
    trim_line_end(high);
    EXPECT_STREQ(high, "caf\xc3\xa9 \xa0");
    char empty[] = " \r\n";
    trim_line_end(empty);
    EXPECT_STREQ(empty, "");
    EXPECT_STREQ(skip_blank(" \t\x01x y"), "x y");
    EXPECT_STREQ(skip_blank("\x80x"), "\x80x");
    EXPECT_STREQ(skip_blank("  "), "");
}

TEST_F(DescriptorTest, ValueIsTakenByPositionAndCutToItsWidth)
{
    char field_bytes[8];
    value_after_key("Version: \t 1.02", "Version:", field_bytes, sizeof field_bytes);
    EXPECT_EQ(field(field_bytes, 8), "1.02");
    // The value starts at the key's length counted from the start of the line. The two leading
    // spaces shift that offset 5 onto "n: a.png", which does not begin with a blank.
    value_after_key("  Icon: a.png", "Icon:", field_bytes, sizeof field_bytes);
    EXPECT_EQ(field(field_bytes, 8), "n: a.png");
    // Ten digits fill the 8-byte field with 01234567 and leave no terminator.
    value_after_key("Key: 0123456789", "Key:", field_bytes, sizeof field_bytes);
    EXPECT_EQ(std::string(field_bytes, 8), "01234567");
    std::memset(field_bytes, 'x', sizeof field_bytes);
    // An empty value, or a line shorter than the key, clears the whole field to zero bytes.
    value_after_key("Key:", "Key:", field_bytes, sizeof field_bytes);
    EXPECT_EQ(std::string(field_bytes, 8), std::string(8, '\0'));
    value_after_key("Ke", "Key:", field_bytes, sizeof field_bytes);
    EXPECT_EQ(std::string(field_bytes, 8), std::string(8, '\0'));
}

TEST_F(DescriptorTest, FirstKeyOfTheTableDecides)
{
    // The key that comes earliest in the table wins, not the key that comes earliest in the line.
    // Matching is case-sensitive, so "package:" finds nothing and gives -1.
    EXPECT_EQ(find_descriptor_key("Description: needs Version: 3"), 1);
    EXPECT_EQ(find_descriptor_key("Packager: Ann"), 2);
    EXPECT_EQ(find_descriptor_key("MaxFWVer: 3 MinFWVer: 2"), 17);
    EXPECT_EQ(find_descriptor_key("package: lower case"), -1);
    ASSERT_EQ(read_text("Package: p\nVersion: 1\nPackager: a\nAddonShowName: s\n"
                        "Description: needs Version: 3\n"),
              1);
    // The reader takes the line as Version, the first key in the table, and cuts it 8 bytes in,
    // after "Descript". Description is left empty.
    EXPECT_EQ(field(record.version, sizeof record.version), "ion: needs Version: 3");
    EXPECT_EQ(field(record.description, sizeof record.description), "");
}

TEST_F(DescriptorTest, ReadsEveryKeyIntoItsField)
{
    ASSERT_EQ(read_text(standard_descriptor() + "InstDepend: a b\nInstConflict: c\n"
                                                "StartDepend: d\nStartConflict: e\n"),
              1);
    // The field widths are 68, 36, 20, 132 and 260 bytes.
    EXPECT_EQ(field(record.package_name, 68), "myaddon");
    EXPECT_EQ(field(record.module_name, 68), "myaddon");
    EXPECT_EQ(field(record.version, 36), "1.00");
    EXPECT_EQ(field(record.packager, 36), "Ann Example");
    EXPECT_EQ(field(record.email, 68), "ann@example.org");
    EXPECT_EQ(field(record.homepage, 68), "https://example.org/myaddon");
    EXPECT_EQ(field(record.show_name, 68), "My Addon");
    EXPECT_EQ(field(record.index_page, 68), "index.html");
    EXPECT_EQ(field(record.used_port, 20), "8080");
    EXPECT_EQ(field(record.inst_depend, 132), "a b");
    EXPECT_EQ(field(record.inst_conflict, 132), "c");
    EXPECT_EQ(field(record.start_depend, 132), "d");
    EXPECT_EQ(field(record.start_conflict, 132), "e");
    EXPECT_EQ(field(record.description, 260), "Serves a page & more");
    EXPECT_EQ(field(record.icon, 260), "myaddon.png");
    EXPECT_EQ(record.center_type, 1);
    EXPECT_EQ(record.user_control, 1);
    EXPECT_EQ(record.individual_flag, 0);
    EXPECT_EQ(field(record.min_fw_version, 36), "2.10");
    EXPECT_EQ(field(record.max_fw_version, 36), "3.00");
    EXPECT_EQ(field(record.header.package_name, 68), "myaddon");
    EXPECT_EQ(field(record.header.version, 36), "1.00");
    // A successful read sets format_version to 2 and copies the package name and version into the
    // header.
    EXPECT_EQ(record.header.format_version, 2u);
}

TEST_F(DescriptorTest, CutsLongValuesAndFillsFieldsWithoutTerminator)
{
    std::string name(70, 'n'), packager(40, 'p');
    ASSERT_EQ(read_text("Package: " + name + "\nVersion: 1\nPackager: " + packager +
                        "\nAddonShowName: s\n"),
              1);
    // The 70-byte name fills all 68 bytes in both the record and the header.
    EXPECT_EQ(std::string(record.package_name, 68), std::string(68, 'n'));
    EXPECT_EQ(std::string(record.header.package_name, 68), std::string(68, 'n'));
    EXPECT_EQ(std::string(record.packager, 36), std::string(36, 'p'));
}

TEST_F(DescriptorTest, EmptyMandatoryValueFailsButKeepsEarlierFields)
{
    // Reading stops at the empty Version line. Package and Email are kept, the later Packager is
    // never read, and format_version stays 0.
    EXPECT_EQ(read_text("Package: p\nEmail: e@x\nVersion: \t \r\nPackager: a\n"), 0);
    EXPECT_EQ(field(record.package_name, 68), "p");
    EXPECT_EQ(field(record.email, 68), "e@x");
    EXPECT_EQ(field(record.packager, 36), "");
    EXPECT_EQ(record.header.format_version, 0u);
    for (const char *key : {"Package:", "Version:", "Packager:", "AddonShowName:"}) {
        std::memset(&record, 0, sizeof record);
        EXPECT_EQ(read_text(std::string(key) + "\n"), 0) << key;
    }
    std::memset(&record, 0, sizeof record);
    // Empty optional keys are accepted.
    EXPECT_EQ(read_text("Email:\nHomepage:\nIcon:\nCenterType:\n"), 1);
}

TEST_F(DescriptorTest, MissingFileFailsAndNoKeysSucceedsEmpty)
{
    // No apkg.rc exists yet in the fresh directory. The mandatory keys are only enforced when they
    // appear, so a file with no keys succeeds with empty fields.
    EXPECT_EQ(read_descriptor(record), 0);
    EXPECT_EQ(read_text("no keys here\n\n"), 1);
    EXPECT_EQ(field(record.package_name, 68), "");
    EXPECT_EQ(record.header.format_version, 2u);
}

TEST_F(DescriptorTest, NumbersReadLikeStrtolClampedTo32Bits)
{
    EXPECT_EQ(read_number("12abc"), 12);
    EXPECT_EQ(read_number("yes"), 0);
    EXPECT_EQ(read_number("-1"), -1);
    EXPECT_EQ(read_number("+7"), 7);
    // Values outside the 32-bit range clamp to INT32_MAX or INT32_MIN.
    EXPECT_EQ(read_number("2147483648"), INT32_MAX);
    EXPECT_EQ(read_number("-2147483649"), INT32_MIN);
    EXPECT_EQ(read_number("99999999999999999999"), INT32_MAX);
    // Only the first twelve bytes take part.
    EXPECT_EQ(read_number("000000000012345"), 12);
    ASSERT_EQ(read_text("CenterType: 12abc\nUserControl: yes\nIndividualFlag: -1\n"), 1);
    EXPECT_EQ(record.center_type, 12);
    EXPECT_EQ(record.user_control, 0);
    EXPECT_EQ(record.individual_flag, -1);
}

TEST_F(DescriptorTest, LongLinesAreReadInBufferSizedPieces)
{
    // The piece after the first 1023 bytes is a line of its own and sets the icon.
    std::string line = "Description: " + std::string(1023 - 13, 'd') + "Icon: tail.png\n";
    // The 13 bytes of "Description: " plus 1010 'd's fill one 1023-byte piece. The description is
    // cut to 260 bytes, and "Icon: tail.png" is read as the next line.
    ASSERT_EQ(read_text(line), 1);
    EXPECT_EQ(field(record.description, 260), std::string(260, 'd'));
    EXPECT_EQ(field(record.icon, 260), "tail.png");
}

TEST_F(DescriptorTest, ZeroByteEndsTheLine)
{
    std::string text = "Package: abc";
    text += '\0';
    // The text after the zero byte, including its Version key, is ignored. The later Version line
    // supplies 1.
    text += "def Version: 9\nVersion: 1\nPackager: a\nAddonShowName: s\n";
    ASSERT_EQ(read_text(text), 1);
    EXPECT_EQ(field(record.package_name, 68), "abc");
    EXPECT_EQ(field(record.version, 36), "1");
}

TEST_F(DescriptorTest, CarriageReturnsAndLaterLinesOverwrite)
{
    // The later Package line overwrites the earlier one. A value with no space after the colon is
    // read, and its trailing spaces and carriage return are trimmed.
    ASSERT_EQ(read_text("Package: first\r\nPackage: second\r\nVersion:1.02  \r\n"), 1);
    EXPECT_EQ(field(record.package_name, 68), "second");
    EXPECT_EQ(field(record.version, 36), "1.02");
}

TEST_F(DescriptorTest, FirmwareBoundsAreEchoed)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(read_text("MinFWVer: 2.10\nMaxFWVer:\n"), 1);
    // Both bounds are echoed in brackets, even when empty.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MinFWVer: [2.10]\nMaxFWVer: []\n");
}

TEST_F(DescriptorTest, RefusesNamesThatLeaveTheirFolder)
{
    // A Package or Version value containing a slash, or equal to "." or "..", is refused and
    // format_version stays 0. Names that merely contain dots are accepted.
    for (const char *value : {"a/b", "/", "..", ".", "../x"}) {
        std::memset(&record, 0, sizeof record);
        EXPECT_EQ(read_text(std::string("Package: ") + value + "\n"), 0) << value;
        std::memset(&record, 0, sizeof record);
        EXPECT_EQ(read_text(std::string("Version: ") + value + "\n"), 0) << value;
        EXPECT_EQ(record.header.format_version, 0u);
    }
    for (const char *value : {"...", ".hidden", "a..b", "1.0"}) {
        std::memset(&record, 0, sizeof record);
        EXPECT_EQ(read_text(std::string("Package: ") + value + "\n"), 1) << value;
    }
}
