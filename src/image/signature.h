// The signature file apkg.sign: the package name enciphered by openssl.
#ifndef ADDONSMITH_SIGNATURE_H
#define ADDONSMITH_SIGNATURE_H

#include <cstddef>
#include <string>

#include "build/build_record.h"

constexpr const char *SIGNATURE_FILE = "apkg.sign";
// Where the signature is written before it is renamed into place.
constexpr const char *SIGNATURE_TEMP_FILE = "apkg.sign.tmp";
constexpr const char *SIGNING_PASSPHRASE = "Tarvu.pqe7R2x";

// Shell text that sets "$@" to the provider options openssl needs for Blowfish (none
// before OpenSSL 3, the legacy provider from 3 on); whoever deciphers uses the same probe.
std::string cipher_provider_probe();

// The shell command that enciphers `package_name` and a line feed onto its standard output. It asks
// openssl quietly first whether Blowfish needs the legacy provider, as OpenSSL 3 does. With a
// `salt_hex` (SALT_LENGTH bytes in hexadecimal) openssl takes that salt instead of random bytes
// and writes no "Salted__" frame.
std::string signature_command(const std::string &package_name, const std::string &salt_hex = "");

// The bytes of openssl's salt.
constexpr size_t SALT_LENGTH = 8;

// Writes apkg.sign in the current directory; 0 when no non-empty signature results.
int write_signature(build_record &record);

#endif
