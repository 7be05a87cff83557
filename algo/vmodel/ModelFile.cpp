/*
 * Converts between JSON text and a sealed model file. Saving compresses the JSON, encrypts it for
 * an RSA public key, encodes the result as Base64 and writes it below the header; loading undoes
 * those steps in reverse with the private key. The binary envelope in between has a fixed order:
 * key length in four little-endian bytes, encrypted session key, IV, ciphertext. seal builds that
 * layout and openSealed parses it, so the two must change together. Key paths arrive in a
 * ModelKeys, which the shorter overloads fill from the environment on each call.
 */
#include "algo/vmodel/ModelFile.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/Base64.h"
#include "base/Error.h"
#include "readdata/io/IOHandle.h"

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Also the AES block size, so seal and openSealed use it a second time as room for one block of
// padding.
constexpr int kIvSize = 16;
constexpr size_t kChunk = 4096;

// Appends to out, which may hold part of the file when the result is false. A read of 0 means the
// end and a negative one an error, hence the final test.
bool readFile(const std::string& path, std::string& out)
{
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "r"));
    if (!h) return false;
    char buf[kChunk];
    int64_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return n == 0;
}

// The BIO reads straight from bytes without copying, so the string must outlive it and stay
// unchanged.
Bio memoryBio(const std::string& bytes)
{
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool isRsa(const Pkey& key)
{
    return key && EVP_PKEY_is_a(key.get(), "RSA");
}

// PEM or DER private key.
Pkey loadPrivateKey(const std::string& path)
{
    std::string bytes;
    if (path.empty() || !readFile(path, bytes)) return nullptr;
    // Each parse attempt gets a new BIO because a failed one has already consumed its input.
    Pkey key(PEM_read_bio_PrivateKey(memoryBio(bytes).get(), nullptr, nullptr, nullptr));
    if (!key) key.reset(d2i_PrivateKey_bio(memoryBio(bytes).get(), nullptr));
    // A failed PEM attempt leaves entries in OpenSSL's error queue even when the DER attempt then
    // succeeds.
    ERR_clear_error();
    return isRsa(key) ? std::move(key) : nullptr;
}

// PEM or DER certificate or public key.
Pkey loadPublicKey(const std::string& path)
{
    std::string bytes;
    if (path.empty() || !readFile(path, bytes)) return nullptr;
    // The certificate forms are tried first, then a bare public key, each as PEM before DER.
    Cert cert(PEM_read_bio_X509(memoryBio(bytes).get(), nullptr, nullptr, nullptr));
    if (!cert) cert.reset(d2i_X509_bio(memoryBio(bytes).get(), nullptr));
    Pkey key;
    // X509_get_pubkey returns a reference of its own, so the key stays valid after cert is freed.
    if (cert) key.reset(X509_get_pubkey(cert.get()));
    if (!key) key.reset(PEM_read_bio_PUBKEY(memoryBio(bytes).get(), nullptr, nullptr, nullptr));
    if (!key) key.reset(d2i_PUBKEY_bio(memoryBio(bytes).get(), nullptr));
    ERR_clear_error();
    return isRsa(key) ? std::move(key) : nullptr;
}

// Runs a zlib stream whose input is set up to its end, appending what it
// produces to out; step is one inflate or deflate call.
template <typename Step>
bool pumpStream(z_stream& zs, Step step, std::string& out)
{
    unsigned char buf[kChunk];
    int r;
    // Z_OK means there is more to do, so the buffer is emptied and offered again: 10000 bytes of
    // output arrive as 4096, 4096 and 1808. Truncated input ends in an error code once no progress
    // is possible, which stops the loop and gives false.
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        r = step(&zs);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    } while (r == Z_OK);
    return r == Z_STREAM_END;
}

bool inflateText(const unsigned char* data, size_t size, std::string& out)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(size);
    bool ok = pumpStream(zs, [](z_stream* z) { return inflate(z, Z_NO_FLUSH); }, out);
    inflateEnd(&zs);
    return ok;
}

bool deflateText(const std::string& text, std::string& out)
{
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    // Z_FINISH is right from the first call because the whole input is already in place.
    bool ok = pumpStream(zs, [](z_stream* z) { return deflate(z, Z_FINISH); }, out);
    deflateEnd(&zs);
    return ok;
}

// Opens the envelope and inflates the JSON; false on any failure.
bool openSealed(const unsigned char* sealed, size_t size, EVP_PKEY* key, std::string& json)
{
    if (size < 4) return false;
    // Assembled unsigned so that shifting the top byte cannot overflow a signed int. A length with
    // its top bit set turns negative here and is rejected below.
    int32_t k = static_cast<int32_t>(static_cast<uint32_t>(sealed[0]) | (static_cast<uint32_t>(sealed[1]) << 8) |
                                     (static_cast<uint32_t>(sealed[2]) << 16) |
                                     (static_cast<uint32_t>(sealed[3]) << 24));
    // The sealed key length comes from the file: it must fit in the data.
    if (size < 4 + kIvSize || k <= 0 || static_cast<size_t>(k) > size - 4 - kIvSize) return false;
    // What remains is ciphertext: with size 308 and k 256, c is 308 - 4 - 256 - 16 = 32.
    size_t c = size - 4 - static_cast<size_t>(k) - kIvSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_OpenInit(ctx.get(), EVP_aes_128_cbc(), sealed + 4, k, sealed + 4 + k, key) != 1) return false;
    // Decryption may need up to one block more than its input.
    std::vector<unsigned char> plain(c + kIvSize);
    int n = 0, tail = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed + 4 + k + kIvSize, static_cast<int>(c)) != 1)
        return false;
    // Checks and strips the padding; tail counts the bytes added after the first n.
    if (EVP_OpenFinal(ctx.get(), plain.data() + n, &tail) != 1) return false;
    std::string text;
    if (!inflateText(plain.data(), static_cast<size_t>(n + tail), text)) return false;
    // Assigned last because sealed may point into json itself, as it does when loadModelFile
    // passes an undecoded body.
    json = std::move(text);
    return true;
}

bool seal(const std::string& compressed, EVP_PKEY* key, std::string& out)
{
    int key_size = EVP_PKEY_get_size(key);
    if (key_size <= 0) return false;
    // Sized for the worst case and trimmed at the end. With a 256-byte key and 100 compressed
    // bytes this is 392; padding makes the ciphertext 112, so 388 remain. ek, iv and cipher point
    // into buf, so it must not be resized before encryption is done.
    std::vector<unsigned char> buf(4 + static_cast<size_t>(key_size) + kIvSize + compressed.size() + kIvSize);
    for (int i = 0; i < 4; ++i) buf[static_cast<size_t>(i)] = static_cast<unsigned char>(key_size >> (8 * i));
    unsigned char* ek = buf.data() + 4;
    unsigned char* iv = buf.data() + 4 + key_size;
    int ekl = 0;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // Generates a random session key and IV, writing the encrypted key to ek and the IV to iv. The
    // IV's position and the length prefix already assume key_size, so any other ekl is refused.
    if (EVP_SealInit(ctx.get(), EVP_aes_128_cbc(), &ek, &ekl, iv, &key, 1) != 1 || ekl != key_size)
        return false;
    unsigned char* cipher = iv + kIvSize;
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), cipher, &n, reinterpret_cast<const unsigned char*>(compressed.data()),
                          static_cast<int>(compressed.size())) != 1)
        return false;
    if (EVP_SealFinal(ctx.get(), cipher + n, &tail) != 1) return false;
    buf.resize(4 + static_cast<size_t>(key_size) + kIvSize + static_cast<size_t>(n + tail));
    out.assign(reinterpret_cast<char*>(buf.data()), buf.size());
    return true;
}

} // namespace

ModelKeys ModelKeys::fromEnvironment()
{
    ModelKeys keys;
    // getenv gives null for an unset variable, which a std::string cannot be built from; the path
    // then stays empty and the key loaders reject it.
    if (const char* p = std::getenv(kPrivateKeyEnv)) keys.private_key = p;
    if (const char* p = std::getenv(kPublicKeyEnv)) keys.public_key = p;
    return keys;
}

std::string modelFileHeader()
{
    char buf[128];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    size_t n = std::strftime(buf, sizeof buf, "##Created on %F by Pelorath Inc\n", &local);
    return std::string(buf, n);
}

bool loadModelFile(const std::string& path, std::string* header, std::string* json)
{
    return loadModelFile(path, header, json, ModelKeys::fromEnvironment());
}

bool loadModelFile(const std::string& path, std::string* header, std::string* json, const ModelKeys& keys)
{
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "r"));
    if (!h) {
        std::fprintf(stderr, errorFormat("Failed to open model file %s: %s\n"), path.c_str(), std::strerror(errno));
        return false;
    }
    // The caller's json doubles as the buffer for the body, so after a failure it can still hold
    // the encoded text. The header is only appended to, not cleared.
    std::string& body = *json;
    body.clear();
    char line[4096];
    bool line_start = true;
    bool in_header = false;
    for (;;) {
        int64_t n = h->read_until(line, sizeof line - 1, '\n');
        if (n < 0) {
            std::fprintf(stderr, errorFormat("Failed to read model file %s: %s\n"), path.c_str(), h->errorText());
            (void)h->close();
            return false;
        }
        if (n == 0) break;
        // A long line arrives in pieces; its first piece decides where it goes.
        if (line_start) in_header = line[0] == '#' && body.empty();
        (in_header ? *header : body).append(line, static_cast<size_t>(n));
        line_start = line[n - 1] == '\n';
    }
    (void)h->close();
    h.reset();

    // A body that does not decode to at least one byte is tried as a raw binary envelope instead.
    std::vector<uint8_t> decoded;
    int32_t count = base64Decode(body, decoded);
    const unsigned char* sealed = reinterpret_cast<const unsigned char*>(body.data());
    size_t sealed_size = body.size();
    if (count > 0) {
        sealed = decoded.data();
        sealed_size = static_cast<size_t>(count);
    }
    Pkey key = loadPrivateKey(keys.private_key);
    if (!key) {
        std::fprintf(stderr, errorFormat("Cannot load the model private key \"%s\"; set %s to an RSA key file\n"),
                     keys.private_key.c_str(), ModelKeys::kPrivateKeyEnv);
        return false;
    }
    if (!openSealed(sealed, sealed_size, key.get(), *json)) {
        std::fputs(errorFormat("Failed to decode model data\n"), stderr);
        return false;
    }
    return true;
}

bool saveModelFile(const std::string& path, const std::string& header, const std::string& json)
{
    return saveModelFile(path, header, json, ModelKeys::fromEnvironment());
}

bool saveModelFile(const std::string& path, const std::string& header, const std::string& json,
                   const ModelKeys& keys)
{
    std::string compressed;
    if (!deflateText(json, compressed)) {
        std::fputs(errorFormat("Failed to encode model data\n"), stderr);
        return false;
    }
    Pkey key = loadPublicKey(keys.public_key);
    if (!key) {
        std::fprintf(stderr,
                     errorFormat("Cannot load the model public key \"%s\"; set %s to an RSA public key or "
                                 "certificate file\n"),
                     keys.public_key.c_str(), ModelKeys::kPublicKeyEnv);
        return false;
    }
    std::string sealed;
    if (!seal(compressed, key.get(), sealed)) {
        std::fputs(errorFormat("Failed to encode model data\n"), stderr);
        return false;
    }
    std::string text = base64Encode(sealed.data(), static_cast<uint32_t>(sealed.size()), false);

    // Opened only once the complete text is ready, so a failure with the key or the encryption
    // leaves an existing file untouched.
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "w"));
    if (!h) {
        std::fprintf(stderr, errorFormat("Failed to create model file %s: %s\n"), path.c_str(),
                     std::strerror(errno));
        return false;
    }
    auto put = [&](const std::string& s) {
        return s.empty() || h->write(s.data(), s.size()) == static_cast<int64_t>(s.size());
    };
    // The added newline matters for loading: without it the Base64 text would continue the last
    // "#" line and be read as header.
    bool ok = put(header) && (header.empty() || header.back() == '\n' || put("\n")) && put(text);
    // The buffered bytes reach the file only at close, so its result counts.
    ok = h->close() == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, errorFormat("Failed to write to model file %s: %s\n"), path.c_str(), h->errorText());
        h.reset();
        // Leave no truncated model behind; never remove a device or the like.
        struct stat st;
        // lstat looks at the path itself, so a symbolic link is not a regular file here and stays
        // in place.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
        return false;
    }
    return true;
}
