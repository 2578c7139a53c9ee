// Signing: apkg.sign written through the openssl command.
#include "image/signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "build/build_record.h"
#include "build/own_file.h"
#include "image/shell_command.h"

std::string cipher_provider_probe()
{
    return "if printf '' | openssl bf-cbc -provider legacy -provider default -k " +
           shell_quote(SIGNING_PASSPHRASE) +
           " -out /dev/null >/dev/null 2>&1; then set -- -provider legacy -provider default; "
           "else set --; fi; ";
}

std::string signature_command(const std::string &package_name, const std::string &salt_hex)
{
    std::string salt = salt_hex.empty() ? "" : "-S " + shell_quote(salt_hex) + " ";
    return cipher_provider_probe() + "printf '%s\\n' " + shell_quote(package_name) + " | openssl bf-cbc \"$@\" " +
           salt + "-k " + shell_quote(SIGNING_PASSPHRASE);
}

// openssl salts with random bytes unless told a salt; a reproducible build derives one from
// the start of a SHA-256, here rather than through more commands whose failure would pass
// unseen into the salt. Given a salt, OpenSSL 3 leaves out the "Salted__" frame that a
// decipherer reads the salt from, so the frame is written first. Returns the salt in
// hexadecimal for openssl's -S, or "" when the frame cannot be written.
static std::string write_derived_salt(int signature, const std::string &salt_source)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(salt_source.data(), salt_source.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1)
        return "";
    std::string frame = std::string("Salted__") + std::string(reinterpret_cast<const char *>(digest), SALT_LENGTH);
    if (write(signature, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
        return "";
    std::string hex;
    for (size_t index = 0; index < SALT_LENGTH; ++index) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[index]);
        hex += pair;
    }
    return hex;
}

int write_signature(build_record &record)
{
    std::string name(record.package_name,
                     field_length(record.package_name, sizeof record.package_name));
    int signature = create_own_file(SIGNATURE_TEMP_FILE);
    if (signature < 0) {
        report_own_file_failure("create", SIGNATURE_TEMP_FILE);
        return 0;
    }
    std::string salt_hex;
    if (record.reproducible) {
        salt_hex = write_derived_salt(
            signature, name + "\n" + std::string(record.version, field_length(record.version, sizeof record.version)) +
                           "\n" + std::to_string(record.source_date_epoch));
    }
    struct stat written;
    int enciphered = (!record.reproducible || !salt_hex.empty()) &&
                     command_succeeded(run_shell_command(signature_command(name, salt_hex), {{signature, 1}})) &&
                     fstat(signature, &written) == 0 && written.st_size > 0;
    int made = enciphered && put_own_file_in_place(signature, SIGNATURE_TEMP_FILE, SIGNATURE_FILE);
    // openssl has said nothing when what stops the signature is what stands at its name (a
    // directory, say), as for the manifest.
    if (enciphered && !made)
        report_build_problem(std::string("cannot write ") + SIGNATURE_FILE + ": " + std::strerror(errno));
    if (made) {
        record.signature_identity = own_file_identity(signature);
        close(signature);
    } else {
        remove_own_file(signature, SIGNATURE_TEMP_FILE);
    }
    return made;
}
