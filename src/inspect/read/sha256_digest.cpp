// SHA-256 through OpenSSL's EVP interface, in lower-case hexadecimal.
#include "inspect/read/sha256_digest.h"

#include <openssl/evp.h>
#include <string>

// Building a new context replaces any earlier one, so a digest can be started again; `failed`
// records whether this start worked, and every later call checks it.
int start_sha256(sha256_digest &digest)
{
    digest.context = {EVP_MD_CTX_new(), EVP_MD_CTX_free};
    // The null check comes first, so EVP_DigestInit_ex is never given a context that could not be
    // made; either failure marks the digest failed.
    digest.failed = !digest.context || EVP_DigestInit_ex(digest.context.get(), EVP_sha256(), nullptr) != 1;
    return !digest.failed;
}

void add_to_sha256(sha256_digest &digest, const void *bytes, size_t size)
{
    // Empty additions are skipped, and a digest that has failed once stays failed, so
    // finish_sha256 then returns "".
    if (digest.context && !digest.failed && size > 0)
        digest.failed = EVP_DigestUpdate(digest.context.get(), bytes, size) != 1;
}

std::string finish_sha256(sha256_digest &digest)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!digest.context || digest.failed || EVP_DigestFinal_ex(digest.context.get(), value, &length) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes two digits, high nibble first: 0xA5 gives "a5", so SHA-256's 32 bytes give
    // 64 characters.
    for (unsigned int index = 0; index < length; ++index) {
        text += digits[value[index] >> 4];
        text += digits[value[index] & 0x0F];
    }
    // Freeing the context here makes a second finish on the same digest return "" rather than
    // finalize it twice.
    digest.context.reset();
    return text;
}
