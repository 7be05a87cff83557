/*
 * Computes SHA-256, MD5 and HMAC digests with OpenSSL's EVP interface. The public hash functions
 * are thin wrappers that pass either one string, as an array of length one, or a whole vector to
 * digestJoined or hmacJoined. Those feed the items piece by piece into a context of their own, so
 * no joined copy is built. An OpenSSL call that reports failure ends in an exception through fail,
 * never in a partial digest.
 */
#include "base/Digest.h"

#include "base/Base64.h"
#include "base/Error.h"

#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

// These deleters let unique_ptr release the OpenSSL objects, so a throw from fail leaks no
// context.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};

[[noreturn]] void fail(const char* what)
{
    throw RuntimeError(format_message("%s failed in the TLS library", what));
}

// Digest of the items joined with sep (sep is ignored for a single item).
std::string digestJoined(const EVP_MD* md, const char* name, const std::string* items, size_t n)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        fail(name);
    for (size_t i = 0; i < n; ++i) {
        // The separator goes in before every item but the first: {"a", "b"} hashes the three bytes
        // a, newline, b. An empty list hashes the empty message.
        if ((i > 0 && EVP_DigestUpdate(ctx.get(), "\n", 1) != 1) ||
            EVP_DigestUpdate(ctx.get(), items[i].data(), items[i].size()) != 1)
            fail(name);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        fail(name);
    // The length is passed explicitly because a raw digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The HMAC algorithm object is fetched once and shared; it is immutable.
EVP_MAC* hmacAlgorithm()
{
    // Initialisation of a local static is thread-safe. If the fetch fails, the null result is kept
    // as well, so every later call throws without trying again.
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        fail("HMAC");
    return mac.get();
}

std::string hmacJoined(const char* digestName, const std::string& key, const std::string* items,
                       size_t n)
{
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx)
        fail("HMAC");
    // The digest is chosen by name at init. The parameter type wants a non-const pointer, hence
    // the cast; size 0 makes OpenSSL measure the string itself, and the end marker must close the
    // array.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_end(),
    };
    // A zero-length key still needs a valid pointer.
    static const unsigned char kEmpty = 0;
    const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1)
        fail("HMAC");
    for (size_t i = 0; i < n; ++i) {
        if ((i > 0 && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>("\n"), 1) != 1) ||
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(items[i].data()),
                           items[i].size()) != 1)
            fail("HMAC");
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1)
        fail("HMAC");
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha256(const std::string& data)
{
    return digestJoined(EVP_sha256(), "SHA-256", &data, 1);
}

std::string sha256Lines(const std::vector<std::string>& lines)
{
    return digestJoined(EVP_sha256(), "SHA-256", lines.data(), lines.size());
}

std::string hmacSHA256(const std::string& key, const std::string& message)
{
    return hmacJoined("SHA256", key, &message, 1);
}

std::string hmacSHA256Lines(const std::string& key, const std::vector<std::string>& lines)
{
    return hmacJoined("SHA256", key, lines.data(), lines.size());
}

std::string hmacSHA1(const std::string& key, const std::string& message)
{
    return hmacJoined("SHA1", key, &message, 1);
}

std::string md5(const std::string& data)
{
    return digestJoined(EVP_md5(), "MD5", &data, 1);
}

std::string md5Base64(const std::string& data)
{
    // The Base64 text encodes the 16 raw bytes, not their hexadecimal form.
    const std::string d = md5(data);
    return base64Encode(d.data(), static_cast<uint32_t>(d.size()), true);
}

std::string hexEncode(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes must be read as unsigned: with a signed char, values from 0x80 up would turn
    // negative and index before the table. 0xA7 gives "a" (10) and then "7".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}
