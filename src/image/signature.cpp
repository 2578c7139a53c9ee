// Signing: apkg.sign written through the openssl command.
#include "image/signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include "build/own_file.h"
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
           " | openssl bf-cbc \"$@\" -k " + shell_quote(SIGNING_PASSPHRASE);
}

int write_signature(build_record &record)
{
    std::string name(record.package_name,
                     field_length(record.package_name, sizeof record.package_name));
    int signature = create_own_file(SIGNATURE_TEMP_FILE);
    if (signature < 0)
        return 0;
    int status = run_shell_command(signature_command(name), {{signature, 1}});
    struct stat written;
    int made = command_succeeded(status) && fstat(signature, &written) == 0 && written.st_size > 0 &&
               put_own_file_in_place(signature, SIGNATURE_TEMP_FILE, SIGNATURE_FILE);
    close(signature);
    if (!made)
        unlink(SIGNATURE_TEMP_FILE);
    return made;
}
