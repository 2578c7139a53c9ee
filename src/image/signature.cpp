// Signing: apkg.sign written through the openssl command.
#include "image/signature.h"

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

std::string signature_command(const std::string &package_name, const std::string &salt_source)
{
    // openssl salts with random bytes unless told a salt; a reproducible build derives one
    // from the start of a SHA-256. Given a salt, OpenSSL 3 leaves out the "Salted__" frame
    // that a decipherer reads the salt from, so the command writes it first.
    std::string salt;
    if (!salt_source.empty()) {
        std::string digest = "printf '%s' " + shell_quote(salt_source) + " | openssl dgst -sha256 -binary";
        salt = "printf 'Salted__' && " + digest + R"( | head -c 8 && set -- "$@" -S "$()" + digest +
               R"cmd( | od -An -tx1 -N8 | tr -d ' \n')" && )cmd";
    }
    return cipher_provider_probe() + salt + "printf '%s\\n' " + shell_quote(package_name) +
           " | openssl bf-cbc \"$@\" -k " + shell_quote(SIGNING_PASSPHRASE);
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
    std::string salt_source;
    if (record.reproducible) {
        salt_source = name + "\n" + std::string(record.version, field_length(record.version, sizeof record.version)) +
                      "\n" + std::to_string(record.source_date_epoch);
    }
    int status = run_shell_command(signature_command(name, salt_source), {{signature, 1}});
    struct stat written;
    int made = command_succeeded(status) && fstat(signature, &written) == 0 && written.st_size > 0 &&
               put_own_file_in_place(signature, SIGNATURE_TEMP_FILE, SIGNATURE_FILE);
    close(signature);
    if (!made)
        unlink(SIGNATURE_TEMP_FILE);
    return made;
}
