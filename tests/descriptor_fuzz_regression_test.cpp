// Inputs the descriptor fuzzer found: each must still give a well-formed manifest.
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "build/build_record.h"
#include "manifest/manifest.h"
#include "manifest/xml_text.h"

namespace {

// The text of <value> after `content` has gone through the library's create-child call,
// a save and a strict parse; "<malformed>" when the saved document does not parse.
std::string round_trip(const std::string &content)
{
    xmlDocPtr document = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    xmlNodePtr root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("root"));
    xmlDocSetRootElement(document, root);
    xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar *>("value"),
                reinterpret_cast<const xmlChar *>(content.c_str()));
    xmlChar *saved = nullptr;
    int saved_size = 0;
    xmlDocDumpMemoryEnc(document, &saved, &saved_size, "UTF-8");
    xmlFreeDoc(document);

    xmlDocPtr parsed = xmlReadMemory(reinterpret_cast<const char *>(saved), saved_size, nullptr,
                                     nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                  XML_PARSE_NOWARNING);
    xmlFree(saved);
    if (!parsed)
        return "<malformed>";
    xmlChar *text = xmlNodeGetContent(xmlDocGetRootElement(parsed)->children);
    std::string result = text ? reinterpret_cast<const char *>(text) : "";
    xmlFree(text);
    xmlFreeDoc(parsed);
    return result;
}

std::string cleaned(const std::string &bytes)
{
    return xml_content_from_bytes(bytes.data(), bytes.size());
}

const std::string replacement = "\xEF\xBF\xBD";

// The library's UTF-8 decoder takes overlong forms as the character they spell, and a
// continuation byte followed by another as a two-byte character, so these bytes were once
// copied into the manifest unchanged and made it unreadable.
struct invalid_utf8_case {
    const char *name;
    std::string bytes;
};

void PrintTo(const invalid_utf8_case &param, std::ostream *out)
{
    *out << param.name;
}

class InvalidUtf8 : public ::testing::TestWithParam<invalid_utf8_case> {};

TEST_P(InvalidUtf8, BecomesReplacementCharactersAndStaysWellFormed)
{
    const std::string &bytes = GetParam().bytes;
    std::string text = round_trip(cleaned("a" + bytes + "b"));
    ASSERT_NE(text, "<malformed>");
    std::string expected = "a";
    for (size_t index = 0; index < bytes.size(); ++index)
        expected += replacement;
    expected += "b";
    EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptor, InvalidUtf8,
    ::testing::Values(invalid_utf8_case{"slash_in_two_bytes", "\xC0\xAF"},
                      invalid_utf8_case{"less_than_in_two_bytes", "\xC0\xBC"},
                      invalid_utf8_case{"nul_in_two_bytes", "\xC0\x80"},
                      invalid_utf8_case{"slash_in_three_bytes", "\xE0\x80\xAF"},
                      invalid_utf8_case{"e_acute_in_three_bytes", "\xE0\x83\xA9"},
                      invalid_utf8_case{"slash_in_four_bytes", "\xF0\x80\x80\xAF"},
                      invalid_utf8_case{"u_ffff_in_four_bytes", "\xF0\x8F\xBF\xBD"},
                      invalid_utf8_case{"two_continuation_bytes", "\x83\xA9"},
                      invalid_utf8_case{"continuation_bytes_spelling_lt", "\x80\xBC"},
                      invalid_utf8_case{"lead_byte_beyond_four_bytes", "\xF8\x88\x80\x80\x80"}),
    [](const ::testing::TestParamInfo<invalid_utf8_case> &param_info) {
        return std::string(param_info.param.name);
    });

TEST(ShortestUtf8, EveryLengthOfValidUtf8IsKept)
{
    // One character of each encoded length, at the lowest and highest code of that length.
    const std::string valid = "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80"
                              "\xF4\x8F\xBF\xBF";
    const std::string kept = valid.substr(1);  // 0x7F is kept too, but is tested as text below
    EXPECT_EQ(round_trip(cleaned(kept)), kept);
    EXPECT_EQ(round_trip(cleaned("x\x7Fy")), "x\x7Fy");
}

class ManifestInWorkDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/addonsmith_regression_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_directory = pattern;
        ASSERT_NE(getcwd(start_directory, sizeof start_directory), nullptr);
        ASSERT_EQ(chdir(work_directory.c_str()), 0);
    }
    void TearDown() override
    {
        unlink(MANIFEST_FILE);
        ASSERT_EQ(chdir(start_directory), 0);
        rmdir(work_directory.c_str());
    }
    std::string work_directory;
    char start_directory[4096] = {};
};

TEST_F(ManifestInWorkDirectory, OverlongBytesInEveryTextFieldStillParse)
{
    build_record record;
    std::memset(&record, 0, sizeof record);
    // The descriptor line the fuzzer found, as the reader leaves it in the record.
    set_field(record.description, sizeof record.description,
              "\xF4\x90\x80\x80 beyond U+10FFFF and \xC0\xAF overlong");
    set_field(record.package_name, sizeof record.package_name, "caf\xE9");
    set_field(record.show_name, sizeof record.show_name, "\xED\xA0\x80 surrogate");
    ASSERT_EQ(write_manifest(record), 1);

    xmlDocPtr document =
        xmlReadFile(MANIFEST_FILE, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    ASSERT_NE(document, nullptr) << "apkg.xml is not well-formed";
    xmlFreeDoc(document);
}

}  // namespace
