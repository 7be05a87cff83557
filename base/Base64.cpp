/*
 * Converts between bytes and Base64 text by running them through an OpenSSL filter stacked on a
 * memory BIO. Both decoders share one routine and differ only in how they choose line mode.
 */
#include "base/Base64.h"

#include "base/Error.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>

namespace {

struct BioChainFree {
    // Frees the filter and the memory BIO below it.
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioChain = std::unique_ptr<BIO, BioChainFree>;

// A Base64 filter on top of the given memory BIO; the chain owns both.
BioChain base64Over(BIO* mem, bool noLineBreaks)
{
    if (!mem)
        throw RuntimeError(format_message("Base64: cannot allocate a memory stream"));
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64) {
        // No chain owns mem yet, so it is released by hand before the throw.
        BIO_free(mem);
        throw RuntimeError(format_message("Base64: cannot allocate the Base64 filter"));
    }
    if (noLineBreaks)
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    return BioChain(BIO_push(b64, mem));
}

int32_t decode(const std::string& text, std::vector<uint8_t>& out, bool noLineBreaks)
{
    out.resize(text.size());
    // BIO lengths are int, so longer text is refused; out has been resized even then.
    if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return 0;
    BioChain chain = base64Over(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                noLineBreaks);
    // The filter may hand out long input in several pieces.
    int total = 0;
    const int capacity = static_cast<int>(out.size());
    while (total < capacity) {
        const int n = BIO_read(chain.get(), out.data() + total, capacity - total);
        if (n <= 0) {
            // Passes on the 0 or negative result only if nothing was decoded; a later failure
            // returns the bytes so far.
            if (total == 0)
                return n;
            break;
        }
        total += n;
    }
    return total;
}

}  // namespace

std::string base64Encode(const void* data, uint32_t length, bool noLineBreaks)
{
    BioChain chain = base64Over(BIO_new(BIO_s_mem()), noLineBreaks);
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t left = length;
    while (left > 0) {
        // Capped at 2^30 to fit BIO_write's int length.
        const int chunk = static_cast<int>(std::min<uint32_t>(left, 1u << 30));
        const int n = BIO_write(chain.get(), p, chunk);
        if (n <= 0)
            throw RuntimeError(format_message("Base64: encoding of %u bytes failed", length));
        p += n;
        left -= static_cast<uint32_t>(n);
    }
    // Writes the last incomplete group with its padding: one byte "M" comes out as "TQ==".
    if (BIO_flush(chain.get()) != 1)
        throw RuntimeError(format_message("Base64: encoding of %u bytes failed", length));
    char* text = nullptr;
    // The text belongs to the memory BIO, so it is copied before the chain is freed.
    const long n = BIO_get_mem_data(BIO_next(chain.get()), &text);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

int32_t base64Decode(const std::string& text, std::vector<uint8_t>& out)
{
    return decode(text, out, text.find('\n') == std::string::npos);
}

int32_t base64DecodeSingleLine(const std::string& text, std::vector<uint8_t>& out)
{
    return decode(text, out, true);
}
