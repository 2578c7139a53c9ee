// Checks of the manifest and the signature that travel inside the payload.
#include "inspect/rules/content_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "build/build_record.h"
#include "image/shell_command.h"
#include "image/signature.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/device_rules.h"
#include "manifest/xml_text.h"

// Returns the first direct element child with that name, without descending further. A null parent
// yields null, so chained lookups need no checks between them.
static xmlNode *child_element(xmlNode *parent, const char *name)
{
    for (xmlNode *node = parent ? parent->children : nullptr; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0)
            return node;
    }
    return nullptr;
}

// Takes the text of the element and all of its descendants as one string. A null result from
// libxml2 is read as empty.
static std::string element_text(xmlNode *element)
{
    xmlChar *content = xmlNodeGetContent(element);
    std::string text = content ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return text;
}

// Keeps a multi-line libxml2 message to the one line of a finding.
static std::string first_line(std::string text)
{
    size_t end = text.find('\n');
    if (end != std::string::npos)
        text.erase(end);
    return text;
}

// The text a manifest element holds for a header value: the build cleans the value with
// xml_content_from_bytes and hands it to xmlNewChild, which resolves the references in it,
// so "&amp;" in a package name is "&" in the manifest.
static std::string manifest_value_of(const std::string &header_value)
{
    // Builds a throwaway document so the header value passes through the same cleaning and
    // reference handling as the build's. The comparison in check_manifest then sets like against
    // like instead of raw header bytes.
    const std::string content = xml_content_from_bytes(header_value.data(), header_value.size());
    xmlDoc *document = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    xmlNode *item = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("item"));
    xmlDocSetRootElement(document, item);
    xmlNode *element = xmlNewChild(item, nullptr, reinterpret_cast<const xmlChar *>("value"),
                                   reinterpret_cast<const xmlChar *>(content.c_str()));
    std::string text = element_text(element);
    xmlFreeDoc(document);
    return text;
}

static std::string element_text_or_empty(xmlNode *item, const char *name)
{
    xmlNode *element = child_element(item, name);
    return element ? element_text(element) : std::string();
}

// Values the build lets through but the device needs: a packager, a name to show, and
// firmware bounds it can compare.
static void check_manifest_values(image_inspection &inspection, xmlNode *item)
{
    // Only an element that is present but empty is flagged here; an absent packager or show
    // element gives no finding.
    const struct {
        const char *element, *key;
    } required[] = {{"packager", "Packager:"}, {"show", "AddonShowName:"}};
    for (const auto &value : required) {
        xmlNode *element = child_element(item, value.element);
        if (element && element_text(element).empty())
            add_image_finding(inspection, FINDING_MISSING_KEY, std::string("manifest ") + value.element +
                                                                   " is empty: apkg.rc had no " + value.key + " line");
    }
    const std::string where = inspection.top_directory + "/apkg.xml";
    check_firmware_bounds({element_text_or_empty(item, "MinFWVer"), where, 0},
                          {element_text_or_empty(item, "MaxFWVer"), where, 0}, inspection.findings);
}

// Called where a document type begins: the parse stops before any declaration in it is read.
static void refuse_document_type(void *context, const xmlChar * /*name*/, const xmlChar * /*public_id*/,
                                 const xmlChar * /*system_id*/)
{
    // Hooked in as the DOCTYPE callback in parse_manifest. Stopping here makes errNo
    // XML_ERR_USER_STOP, which parse_manifest tests for.
    xmlStopParser(static_cast<xmlParserCtxt *>(context));
}

xmlDoc *parse_manifest(const std::string &text, std::string &problem)
{
    xmlParserCtxt *parser = xmlNewParserCtxt();
    if (!parser) {
        problem = "manifest does not parse: no memory";
        return nullptr;
    }
    // Replacing the context's internal-subset handler is what makes any DOCTYPE that libxml2 reads
    // end the parse.
    parser->sax->internalSubset = refuse_document_type;
    // No network, no entity substitution: the manifest is untrusted text.
    xmlDoc *document = xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), "apkg.xml", nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A document type that libxml2 cannot even read stops the parse before the callback; the
    // build never writes one, so its mere mention is the finding.
    if (parser->errNo == XML_ERR_USER_STOP || (!document && text.find("<!DOCTYPE") != std::string::npos)) {
        // A stopped parse may still leave a partial document; it is dropped so the caller gets
        // null with the document-type problem.
        xmlFreeDoc(document);
        document = nullptr;
        problem = "manifest declares a document type, which the build never writes; nothing in it is expanded";
    } else if (!document) {
        // The message is libxml2's last recorded error. It goes through printable because it can
        // quote bytes of the manifest.
        const xmlError *error = xmlGetLastError();
        std::string reason = error && error->message ? first_line(error->message) : "not well-formed";
        problem = "manifest does not parse: " + printable(reason);
    }
    // The context is freed on every path, while a returned document stays valid for the caller to
    // free.
    xmlFreeParserCtxt(parser);
    return document;
}

// A missing manifest gives no finding here. A manifest that does not parse gives one
// FINDING_MANIFEST_INVALID and stops the other manifest checks.
void check_manifest(image_inspection &inspection)
{
    if (!inspection.manifest_present)
        return;
    std::string problem;
    xmlDoc *document = parse_manifest(inspection.manifest_text, problem);
    if (!document) {
        add_image_finding(inspection, FINDING_MANIFEST_INVALID, problem);
        return;
    }
    xmlNode *root = xmlDocGetRootElement(document);
    xmlNode *item = nullptr;
    // The expected shape is config, then apkg, then item. child_element passing null through means
    // any missing level leaves item null.
    if (root && std::strcmp(reinterpret_cast<const char *>(root->name), "config") == 0)
        item = child_element(child_element(root, "apkg"), "item");
    if (!item) {
        add_image_finding(inspection, FINDING_MANIFEST_INVALID, "manifest lacks config/apkg/item");
        xmlFreeDoc(document);
        return;
    }

    // Identifiers are compared as decimal text, so a product_id of 7 must read "7" in the
    // manifest. The element names are taken exactly as the build writes them.
    const image_header &header = inspection.header;
    const struct {
        const char *element;
        std::string header_value;
    } expected[] = {
        {"name", header_text(header.package_name, sizeof header.package_name)},
        {"version", header_text(header.version, sizeof header.version)},
        {"procudt_id", std::to_string(header.product_id)},
        {"custom_id", std::to_string(header.custom_id)},
        {"model_id", std::to_string(header.model_id)},
    };
    for (const auto &field : expected) {
        xmlNode *element = child_element(item, field.element);
        if (!element) {
            add_image_finding(inspection, FINDING_MANIFEST_INVALID, std::string("manifest lacks the element ") + field.element);
            // A missing element is reported and the remaining fields are still checked.
            continue;
        }
        std::string value = element_text(element);
        if (value != manifest_value_of(field.header_value))
            add_image_finding(inspection, FINDING_MANIFEST_MISMATCH, std::string("manifest ") + field.element +
                                          " differs from the header: manifest says \"" +
                                          printable(value) + "\", header says \"" +
                                          printable(field.header_value) + "\"");
    }
    // The packager, show-name and firmware checks run only once config/apkg/item has been found.
    check_manifest_values(inspection, item);
    xmlFreeDoc(document);
}

// O_EXCL refuses a path that already exists, and 0600 keeps the file to its owner. Returns 1 only
// when every byte was written and close succeeds. A write returning 0 ends the loop rather than
// spinning, and that counts as failure.
static int write_file(const std::string &path, const std::string &bytes)
{
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
        return 0;
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = write(file, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<size_t>(count);
    }
    return close(file) == 0 && written == bytes.size();
}

int decipher_signature(const std::string &signature, std::string &text, std::string &error)
{
    // mkdtemp rewrites the XXXXXX in place, so after it succeeds, pattern names the new folder
    // that all three files live in.
    std::string pattern = temporary_folder() + "/addonsmith-inspect.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return 0;
    }
    const std::string input = pattern + "/apkg.sign", output = pattern + "/deciphered",
                      messages = pattern + "/messages";
    // Stays 0 unless openssl succeeds and its output can be read back.
    int deciphered = 0;
    if (write_file(input, signature)) {
        // openssl's error output goes to the messages file, so a failure can be explained without
        // reaching the terminal.
        int status = run_shell_command(cipher_provider_probe() + "openssl bf-cbc -d \"$@\" -in " +
                                       shell_quote(input) + " -out " + shell_quote(output) + " -k " +
                                       shell_quote(SIGNING_PASSPHRASE) + " 2>" + shell_quote(messages));
        if (command_succeeded(status)) {
            deciphered = read_whole_file(output, text);
        } else {
            // openssl 3 warns about its key derivation before any real error; skip such lines.
            std::string all, reason;
            read_whole_file(messages, all);
            // Takes the first non-empty line without "WARNING". For example, a warning line
            // followed by "bad decrypt" gives the reason "bad decrypt"; if every line is skipped,
            // the error is just "openssl fails".
            size_t start = 0;
            while (start < all.size() && reason.empty()) {
                size_t end = all.find('\n', start);
                std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!line.empty() && line.find("WARNING") == std::string::npos)
                    reason = line;
                // A last line without a line feed moves start to the end, which ends the loop.
                start = end == std::string::npos ? all.size() : end + 1;
            }
            error = "openssl fails" + (reason.empty() ? std::string() : ": " + printable(reason));
        }
    } else {
        error = "cannot write a temporary file";
    }
    // Cleanup runs on every path once the folder exists. Removing a file that was never created
    // simply fails, and the folder is emptied before rmdir.
    unlink(input.c_str());
    unlink(output.c_str());
    unlink(messages.c_str());
    rmdir(pattern.c_str());
    return deciphered;
}

void check_signature(image_inspection &inspection)
{
    const image_header &header = inspection.header;
    const std::string member = printable(inspection.top_directory + "/" + SIGNATURE_FILE);
    // is_signed is compared against exactly 1 and exactly 0. Any other value raises neither
    // presence finding, yet a present signature is still deciphered below.
    if (header.is_signed == 1 && !inspection.signature_present)
        add_image_finding(inspection, FINDING_SIGNATURE_MISSING, "header says signed, but the payload holds no " + member);
    if (header.is_signed == 0 && inspection.signature_present)
        add_image_finding(inspection, FINDING_SIGNATURE_UNEXPECTED, "header says unsigned, but the payload holds " + member);
    if (!inspection.signature_present)
        return;

    std::string error;
    if (!decipher_signature(inspection.signature_bytes, inspection.signature_text, error)) {
        add_image_finding(inspection, FINDING_SIGNATURE_INVALID, "signature cannot be deciphered: " + error);
        return;
    }
    // Set before the name comparison, so a signature that deciphers to the wrong text still counts
    // as deciphered.
    inspection.signature_deciphered = 1;
    std::string name = header_text(header.package_name, sizeof header.package_name);
    // For a package "demo", only "demo\n" matches; "demo" or "demo\r\n" is a mismatch.
    if (inspection.signature_text != name + "\n")
        add_image_finding(inspection, FINDING_SIGNATURE_MISMATCH, "signature is not of this package: it deciphers to \"" +
                                      printable(inspection.signature_text) + "\", not to \"" +
                                      printable(name) + "\" and a line feed");
}
