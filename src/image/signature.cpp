// Signing: apkg.sign written through the openssl command.
#include "image/signature.h"

#include <string>
#include <sys/stat.h>

#include "build/build_record.h"
#include "image/shell_command.h"

std::string cipher_provider_probe()
{
    return "if printf '' | openssl bf-cbc -provider legacy -provider default -k " +
           shell_quote(SIGNING_PASSPHRASE) +
           " -out /dev/null >/dev/null 2>&1; then set -- -provider legacy -provider default; "
           "else set --; fi; ";
}

std::string signature_command(const std::string &package_name)
{
    return cipher_provider_probe() + "printf '%s\\n' " + shell_quote(package_name) +
           " | openssl bf-cbc \"$@\" -out " + SIGNATURE_FILE + " -k " +
           shell_quote(SIGNING_PASSPHRASE);
}

int write_signature(build_record &record)
{
    std::string name(record.package_name,
                     field_length(record.package_name, sizeof record.package_name));
    int status = run_shell_command(signature_command(name));
    struct stat signature;
    if (!command_succeeded(status) || lstat(SIGNATURE_FILE, &signature) != 0 ||
        !S_ISREG(signature.st_mode) || signature.st_size == 0) {
        return 0;
    }
    return 1;
}
