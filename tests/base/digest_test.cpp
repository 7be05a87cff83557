/*
 * Checks hash and keyed-hash helpers against known digests. The functions return raw bytes, which
 * hexEncode turns into lowercase text for comparison, and md5Base64 gives Base64 text directly.
 * The line variants are checked against the plain functions on text joined by hand.
 */
#include "base/Digest.h"

#include <gtest/gtest.h>

namespace {

// FIPS 180-2 appendix B (SHA-256), RFC 4231 (HMAC-SHA-256), RFC 2202
// (HMAC-SHA-1) and RFC 1321 (MD5) test vectors.
TEST(Digest, Sha256Vectors)
{
    EXPECT_EQ(hexEncode(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexEncode(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // These 56 bytes leave no room for the padding byte and 8-byte length in one 64-byte block, so
    // a second block is hashed.
    EXPECT_EQ(hexEncode(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 32 raw bytes, not the 64 characters of the hex form.
    EXPECT_EQ(sha256("abc").size(), 32u);

    // Newlines stand between the lines but not after the last, and an empty line still counts.
    EXPECT_EQ(sha256Lines({"GET", "/", "", "host:x"}), sha256("GET\n/\n\nhost:x"));
    EXPECT_EQ(sha256Lines({"abc"}), sha256("abc"));
    EXPECT_EQ(sha256Lines({}), sha256(""));
}

TEST(Digest, HmacVectors)
{
    EXPECT_EQ(hexEncode(hmacSHA256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hexEncode(hmacSHA256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 4231 case 6: a key longer than the block size.
    EXPECT_EQ(hexEncode(hmacSHA256(std::string(131, '\xaa'),
                                   "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(hmacSHA256Lines("k", {"a", "b", "c"}), hmacSHA256("k", "a\nb\nc"));
    EXPECT_EQ(hmacSHA256("", "x").size(), 32u);

    EXPECT_EQ(hexEncode(hmacSHA1("Jefe", "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Digest, Md5AndHex)
{
    EXPECT_EQ(hexEncode(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hexEncode(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // Encodes the 16 raw bytes, giving 24 characters, and not the hex text.
    EXPECT_EQ(md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(md5Base64("abc"), "kAFQmDzST7DWlj99KOF/cg==");
    // The explicit length keeps the leading NUL, which must come out as two digits.
    EXPECT_EQ(hexEncode(std::string("\x00\xab", 2)), "00ab");
    EXPECT_EQ(hexEncode(""), "");
}

}  // namespace
