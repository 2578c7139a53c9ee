// The manifest: 28 item elements built and saved with libxml2.
#include "manifest/manifest.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlstring.h>

#include "build/build_record.h"
#include "build/own_file.h"
#include "manifest/xml_text.h"

// C++ division truncates toward zero, so each remainder has the sign of `rest` and lies in -9..9.
// The table has '0' at index 35, so remainder -3 picks '3' just as 3 does. For -123 the loop
// writes "321", then appends "-". Eleven characters plus the NUL is the most any value needs, well
// within the 32 bytes.
const char *int_to_decimal(int32_t value)
{
    static char text[32];
    static const char digits[] =
        "zyxwvutsrqponmlkjihgfedcba9876543210123456789abcdefghijklmnopqrstuvwxyz";
    // Negative remainders index below the middle '0', so INT32_MIN needs no negation.
    char *end = text;
    int32_t rest = value;
    do {
        int32_t quotient = rest / 10;
        *end++ = digits[35 + (rest - quotient * 10)];
        rest = quotient;
    } while (rest != 0);
    if (value < 0)
        *end++ = '-';
    *end = '\0';
    // Digits come out least significant first, so the whole text is reversed in place, sign
    // included; "321-" becomes "-123".
    for (char *left = text, *right = end - 1; left < right; ++left, --right) {
        char swap = *left;
        *left = *right;
        *right = swap;
    }
    return text;
}

// width is the field's array size. Before xmlNewChild, which reads its content as text that may
// hold entity references, xml_content_from_bytes turns a bare "&" into "&amp;" and bytes that are
// not strict UTF-8 into U+FFFD.
static void add_text_item(xmlNodePtr item, const char *name, const char *field, size_t width)
{
    std::string content = xml_content_from_bytes(field, field_length(field, width));
    xmlNewChild(item, nullptr, reinterpret_cast<const xmlChar *>(name),
                reinterpret_cast<const xmlChar *>(content.c_str()));
}

// The static buffer is handed to xmlNewChild at once, before any later call can overwrite it.
static void add_number_item(xmlNodePtr item, const char *name, int32_t value)
{
    xmlNewChild(item, nullptr, reinterpret_cast<const xmlChar *>(name),
                reinterpret_cast<const xmlChar *>(int_to_decimal(value)));
}

// The document goes to a file of this run's own and is renamed over apkg.xml, so that a
// link standing at apkg.xml (to a shared template, say) is replaced, never written through.
static int save_manifest(build_record &record, xmlDocPtr document)
{
    // The text is made in memory and written by the tool itself, since the library takes a
    // short write (a file size limit, a full disk) as a whole one.
    xmlChar *text = nullptr;
    int size = 0;
    // The text is indented UTF-8. When the dump gives no text or zero bytes, no file is made and
    // the save fails.
    xmlDocDumpFormatMemoryEnc(document, &text, &size, "UTF-8", 1);
    int file = text && size > 0 ? create_own_file(MANIFEST_TEMP_FILE) : -1;
    int saved = 0;
    if (file >= 0) {
        // The temporary file is renamed over apkg.xml only after every byte is written. The file's
        // identity is recorded only on success, and on any failure the temporary is removed.
        saved = write_whole(file, text, static_cast<size_t>(size)) &&
                put_own_file_in_place(file, MANIFEST_TEMP_FILE, MANIFEST_FILE);
        if (saved)
            record.manifest_identity = own_file_identity(file);
    }
    if (!saved) {
        report_build_problem(std::string("cannot write ") + MANIFEST_FILE + ": " + std::strerror(errno));
        if (file >= 0)
            unlink(MANIFEST_TEMP_FILE);
    }
    xmlFree(text);
    // A failing close turns the result into 0 even when the file is by then in place.
    if (file >= 0 && close(file) != 0)
        saved = 0;
    return saved;
}

// The macro expects a build_record named record in scope; sizeof passes the field's fixed width to
// add_text_item.
#define ADD_TEXT(item, name, field) add_text_item(item, name, record.field, sizeof record.field)

// Builds config, then apkg, then item, and gives item one child element per field, 28 in all. The
// elements appear in apkg.xml in the order of the calls below.
int write_manifest(build_record &record)
{
    xmlDocPtr document = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    document->encoding = xmlStrdup(reinterpret_cast<const xmlChar *>("UTF-8"));
    xmlNodePtr config = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("config"));
    xmlDocSetRootElement(document, config);
    xmlNodePtr apkg = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("apkg"));
    xmlAddChild(config, apkg);
    xmlNodePtr item = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("item"));
    xmlAddChild(apkg, item);

    add_number_item(item, "procudt_id", record.product_id);
    add_number_item(item, "custom_id", record.custom_id);
    add_number_item(item, "model_id", record.model_id);
    add_number_item(item, "user_control", record.user_control);
    add_number_item(item, "center_type", record.center_type);
    add_number_item(item, "individual_flag", record.individual_flag);
    ADD_TEXT(item, "name", package_name);
    ADD_TEXT(item, "show", show_name);
    add_number_item(item, "enable", record.enable);
    ADD_TEXT(item, "version", version);
    ADD_TEXT(item, "date", build_date);
    ADD_TEXT(item, "inst_date", inst_date);
    ADD_TEXT(item, "path", path);
    ADD_TEXT(item, "ps_name", ps_name);
    ADD_TEXT(item, "url", index_page);
    ADD_TEXT(item, "url_port", used_port);
    add_number_item(item, "apkg_version", record.apkg_version);
    ADD_TEXT(item, "packager", packager);
    ADD_TEXT(item, "email", email);
    ADD_TEXT(item, "homepage", homepage);
    ADD_TEXT(item, "inst_depend", inst_depend);
    ADD_TEXT(item, "inst_conflict", inst_conflict);
    ADD_TEXT(item, "start_depend", start_depend);
    ADD_TEXT(item, "start_conflict", start_conflict);
    ADD_TEXT(item, "description", description);
    ADD_TEXT(item, "icon", icon);
    ADD_TEXT(item, "MinFWVer", min_fw_version);
    ADD_TEXT(item, "MaxFWVer", max_fw_version);

    // The document is freed whether or not the save succeeded; only then is the library's global
    // parser state released.
    int saved = save_manifest(record, document);
    xmlFreeDoc(document);
    xmlCleanupParser();
    xmlMemoryDump();
    return saved;
}
