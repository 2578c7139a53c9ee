// The manifest: decimal text, value cleaning and the saved document read back with libxml2.
#include "manifest/manifest.h"

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "manifest/xml_text.h"
#include "test_support.h"

TEST(IntToDecimalTest, WritesSignedDecimalText)
{
    // INT32_MIN is included because its magnitude has no positive int32 counterpart; its text is
    // eleven characters with the sign, against ten for INT32_MAX.
    EXPECT_STREQ(int_to_decimal(0), "0");
    EXPECT_STREQ(int_to_decimal(20), "20");
    EXPECT_STREQ(int_to_decimal(-1), "-1");
    EXPECT_STREQ(int_to_decimal(1000000), "1000000");
    EXPECT_STREQ(int_to_decimal(INT32_MAX), "2147483647");
    EXPECT_STREQ(int_to_decimal(INT32_MIN), "-2147483648");
}

static std::string clean(const std::string &text)
{
    // Passing an explicit size lets embedded NUL bytes and unterminated fields through, both of
    // which the record's fixed-size fields can hold.
    return xml_content_from_bytes(text.data(), text.size());
}

TEST(XmlContentTest, KeepsReferencesTheLibraryResolves)
{
    EXPECT_EQ(clean("plain text"), "plain text");
    EXPECT_EQ(clean("a &amp; b &lt;&gt;&quot;&apos;"), "a &amp; b &lt;&gt;&quot;&apos;");
    // Decimal references and lower-case x hexadecimal references are kept, while the upper-case X
    // form is not and its ampersand becomes a literal.
    EXPECT_EQ(clean("&#65;&#x42;&#X43;"), "&#65;&#x42;&amp;#X43;");
    EXPECT_EQ(clean("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac");
}

TEST(XmlContentTest, TurnsOtherAmpersandsIntoLiterals)
{
    EXPECT_EQ(clean("a & b"), "a &amp; b");
    EXPECT_EQ(clean("&bogus;"), "&amp;bogus;");
    EXPECT_EQ(clean("&amp"), "&amp;amp");
    EXPECT_EQ(xml_content_from_bytes("a &#65;", 6), "a &amp;#65");  // the ';' lies past the field
    // References to code point zero, to a control character, to a surrogate, to a value past the
    // Unicode range, and ones with no digits at all are each made literal, as is a lone ampersand
    // at the end.
    EXPECT_EQ(clean("&#0;&#1;&#xD800;&#99999999;&#;&#x;&"),
              "&amp;#0;&amp;#1;&amp;#xD800;&amp;#99999999;&amp;#;&amp;#x;&amp;");
}

TEST(XmlContentTest, ReplacesWhatXmlCannotCarry)
{
    const std::string replacement = "\xef\xbf\xbd";
    // Each byte that XML cannot carry becomes one replacement sequence, so the two-byte input on
    // the next line yields two of them.
    EXPECT_EQ(clean("a\x01" "b"), "a" + replacement + "b");
    EXPECT_EQ(clean("\xff\xfe"), replacement + replacement);
    // A multibyte sequence cut off by the end of the text is replaced as well.
    EXPECT_EQ(clean("cut \xc3"), "cut " + replacement);
    EXPECT_EQ(clean(std::string("nul\0x", 5)), "nul" + replacement + "x");
    EXPECT_EQ(clean("\xef\xbf\xbe"), replacement);  // U+FFFE is not an XML character
    // Tab is one of the control characters XML allows, and it passes through unchanged.
    EXPECT_EQ(clean("tab\there"), "tab\there");
}

TEST(XmlContentTest, ReplacesEveryByteOfNonShortestUtf8)
{
    // libxml2's decoder takes overlong forms as the character they spell, and a
    // continuation byte followed by another as one character; copied through, they once
    // made the manifest unreadable.
    const std::string replacement = "\xef\xbf\xbd";
    for (const std::string &bytes :
         {std::string("\xC0\xAF"), std::string("\xC0\xBC"), std::string("\xC0\x80"),
          std::string("\xE0\x80\xAF"), std::string("\xE0\x83\xA9"), std::string("\xF0\x80\x80\xAF"),
          std::string("\xF0\x8F\xBF\xBD"), std::string("\x83\xA9"), std::string("\x80\xBC"),
          std::string("\xF8\x88\x80\x80\x80")}) {
        // The expected text holds one replacement per input byte, whatever the length of the bad
        // sequence, so a five-byte sequence gives five replacements.
        std::string expected = "a";
        for (size_t index = 0; index < bytes.size(); ++index)
            expected += replacement;
        EXPECT_EQ(clean("a" + bytes + "b"), expected + "b") << testing::PrintToString(bytes);
    }
    // One character of each encoded length, at the lowest and highest code of that length.
    const std::string valid = "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    // Boundary characters of every length come through untouched, which shows the replacements
    // above are not a blanket rule on high bytes.
    EXPECT_EQ(clean(valid), valid);
}

class ManifestTest : public InScratchDirectoryTest {
protected:
    void SetUp() override
    {
        InScratchDirectoryTest::SetUp();
        // Zeroing the record makes every text field it does not set empty and every number 0, and
        // the blank items in the expected list rely on that.
        std::memset(&record, 0, sizeof record);
    }

    // The item elements of the saved manifest as name and text pairs.
    std::vector<std::pair<std::string, std::string>> saved_items()
    {
        std::vector<std::pair<std::string, std::string>> items;
        // XML_PARSE_NONET keeps the parser off the network; a file that cannot be read yields an
        // empty list, which the callers' comparisons then report.
        xmlDocPtr document = xmlReadFile(MANIFEST_FILE, nullptr, XML_PARSE_NONET);
        if (!document)
            return items;
        xmlNodePtr config = xmlDocGetRootElement(document);
        EXPECT_STREQ(reinterpret_cast<const char *>(config->name), "config");
        xmlNodePtr apkg = xmlFirstElementChild(config);
        xmlNodePtr item = xmlFirstElementChild(apkg);
        EXPECT_STREQ(reinterpret_cast<const char *>(apkg->name), "apkg");
        EXPECT_STREQ(reinterpret_cast<const char *>(item->name), "item");
        for (xmlNodePtr child = xmlFirstElementChild(item); child;
             child = xmlNextElementSibling(child)) {
            // xmlNodeGetContent returns the decoded text, so a saved &amp; reads back as a bare
            // ampersand; the returned copy belongs to the caller and is freed right after.
            xmlChar *text = xmlNodeGetContent(child);
            items.emplace_back(reinterpret_cast<const char *>(child->name),
                               reinterpret_cast<const char *>(text));
            xmlFree(text);
        }
        xmlFreeDoc(document);
        return items;
    }

    build_record record;
};

TEST_F(ManifestTest, WritesTheTwentyEightItemsInOrder)
{
    record.product_id = 0;
    record.custom_id = 20;
    record.model_id = 3;
    record.user_control = -5;
    record.center_type = 1;
    record.individual_flag = INT32_MIN;
    record.enable = 1;
    record.apkg_version = 2;
    // set_field is given each field's byte size: 68 for the name fields, 36 for the versions and
    // packager, 20 for the date and port, 260 for the description.
    set_field(record.package_name, 68, "myaddon");
    set_field(record.show_name, 68, "Show <b>");
    set_field(record.version, 36, "1.00");
    set_field(record.build_date, 20, "20261208");
    set_field(record.index_page, 68, "index.html");
    set_field(record.used_port, 20, "8080");
    set_field(record.packager, 36, "Ann");
    // The description already holds a reference; it must be saved as written and read back as a
    // single ampersand, not escaped a second time.
    set_field(record.description, 260, "Tom &amp; Jerry");
    // The icon is filled to its last byte with no terminator, and the expected item of exactly 260
    // characters shows the writer stops at the field's size.
    std::memset(record.icon, 'i', sizeof record.icon);
    set_field(record.min_fw_version, 36, "2.10");
    ASSERT_EQ(write_manifest(record), 1);

    // Names, spelling and order are checked exactly as the writer produces them, including the
    // items the record leaves empty.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"procudt_id", "0"},     {"custom_id", "20"},
        {"model_id", "3"},       {"user_control", "-5"},
        {"center_type", "1"},    {"individual_flag", "-2147483648"},
        {"name", "myaddon"},     {"show", "Show <b>"},
        {"enable", "1"},         {"version", "1.00"},
        {"date", "20261208"},    {"inst_date", ""},
        {"path", ""},            {"ps_name", ""},
        {"url", "index.html"},   {"url_port", "8080"},
        {"apkg_version", "2"},   {"packager", "Ann"},
        {"email", ""},           {"homepage", ""},
        {"inst_depend", ""},     {"inst_conflict", ""},
        {"start_depend", ""},    {"start_conflict", ""},
        {"description", "Tom & Jerry"}, {"icon", std::string(260, 'i')},
        {"MinFWVer", "2.10"},    {"MaxFWVer", ""},
    };
    EXPECT_EQ(saved_items(), expected);
    std::string text = read_file(MANIFEST_FILE);
    // rfind at position 0 is a prefix test: the file must start with the XML declaration followed
    // by the config and apkg opening lines.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <apkg>\n", 0), 0u);
    EXPECT_NE(text.find("<show>Show &lt;b&gt;</show>"), std::string::npos);
    EXPECT_NE(text.find("<description>Tom &amp; Jerry</description>"), std::string::npos);
    // An empty item is saved as a self-closing element.
    EXPECT_NE(text.find("<email/>"), std::string::npos);
}

TEST_F(ManifestTest, HostileBytesStillSaveWellFormedXml)
{
    set_field(record.package_name, 68, "a & b &bogus; &#1; \x01\xff\xfe");
    // The description is one repeated byte from end to end with no terminator, and the document
    // must still parse.
    std::memset(record.description, 0xC3, sizeof record.description);
    set_field(record.show_name, 68, "\xED\xA0\x80 surrogate \xC0\xAF overlong");
    set_field(record.icon, 260, "\xF4\x90\x80\x80 beyond U+10FFFF");
    ASSERT_EQ(write_manifest(record), 1);
    std::vector<std::pair<std::string, std::string>> items = saved_items();
    // Reading back all 28 items shows the document parsed whole; index 6 is the name item, whose
    // ampersands come back as plain text and whose last three bytes each became a replacement.
    ASSERT_EQ(items.size(), 28u);
    EXPECT_EQ(items[6].second, "a & b &bogus; &#1; \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(ManifestTest, FailedSaveIsReported)
{
    // A directory in place of the file stops any user, root included.
    ASSERT_EQ(mkdir(MANIFEST_FILE, 0755), 0);
    // A failed save is reported as 0, against the 1 returned on success.
    EXPECT_EQ(write_manifest(record), 0);
}
