// SHA-256 taken of bytes as they stream by, for --diff and for telling two payloads apart.
#ifndef ADDONSMITH_SHA256_DIGEST_H
#define ADDONSMITH_SHA256_DIGEST_H

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

struct sha256_digest {
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st *)> context{nullptr, nullptr};
    int failed = 0;
};

// Starts a digest; 0 when OpenSSL cannot.
int start_sha256(sha256_digest &digest);

// Adds bytes to a started digest; does nothing to one never started.
void add_to_sha256(sha256_digest &digest, const void *bytes, size_t size);

// The digest in lower-case hexadecimal; "" when it was never started or failed.
std::string finish_sha256(sha256_digest &digest);

#endif
