/*
 * Checks encoding and decoding against published vectors, then against round trips of generated
 * data. The encoder's last argument picks one flat line (true) or lines of 64 characters (false),
 * and both forms go back through decodeToString. The decoder reports the data length by its return
 * value alone, so a caller has to cut the buffer to that count.
 */
#include "base/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string decodeToString(const std::string& text)
{
    std::vector<uint8_t> out;
    const int32_t n = base64Decode(text, out);
    EXPECT_EQ(out.size(), text.size());  // sized to the text, never shrunk
    // A zero or negative count becomes an empty string, so a failed decode shows up as a mismatch
    // with the expected text.
    return n > 0 ? std::string(out.begin(), out.begin() + n) : std::string();
}

// RFC 4648 section 10 test vectors.
TEST(Base64, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const std::string p(plain);
        EXPECT_EQ(base64Encode(p.data(), static_cast<uint32_t>(p.size()), true), encoded) << p;
        // Empty input is checked only in single-line mode.
        if (!p.empty()) {
            EXPECT_EQ(base64Encode(p.data(), static_cast<uint32_t>(p.size()), false),
                      std::string(encoded) + "\n")
                << p;
            EXPECT_EQ(decodeToString(encoded), p) << encoded;
        }
    }
}

TEST(Base64, LineBreaksEvery64Characters)
{
    std::string data;
    for (int i = 0; i < 200; ++i)
        data += static_cast<char>(i * 37 + 11);
    // 48 bytes fill exactly one line of 64 characters.
    const std::string one = base64Encode(data.data(), 48, false);
    ASSERT_EQ(one.size(), 65u);
    EXPECT_EQ(one.back(), '\n');
    EXPECT_EQ(one.substr(0, 64), base64Encode(data.data(), 48, true));

    const std::string lines = base64Encode(data.data(), 200, false);
    const std::string flat = base64Encode(data.data(), 200, true);
    ASSERT_EQ(flat.size(), 268u);  // 4 * ceil(200 / 3)
    std::string expect;
    // 268 characters make four full lines and one of 12, and that short last line ends in a
    // newline too.
    for (size_t i = 0; i < flat.size(); i += 64)
        expect += flat.substr(i, 64) + "\n";
    EXPECT_EQ(lines, expect);

    // Line mode decodes across the breaks; single-line mode the flat text.
    EXPECT_EQ(decodeToString(lines), data);
    EXPECT_EQ(decodeToString(flat), data);
    std::vector<uint8_t> out;
    EXPECT_EQ(base64DecodeSingleLine(flat, out), 200);
}

TEST(Base64, LargeRoundTrip)
{
    // 100000 is 3 * 33333 + 1, so the text ends in two padding characters.
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (bool noNl : {true, false}) {
        const std::string text = base64Encode(data.data(), static_cast<uint32_t>(data.size()), noNl);
        EXPECT_EQ(decodeToString(text), data) << "noNl " << noNl;
    }
}

TEST(Base64, InvalidInputGivesShortCount)
{
    std::vector<uint8_t> out;
    EXPECT_LE(base64Decode("!!!!", out), 0);
    EXPECT_EQ(base64Decode("", out), 0);
    // The count, not the vector, tells the data length.
    out.assign(3, 0xFF);
    EXPECT_EQ(base64Decode("Zg==", out), 1);
    // The three bytes put in beforehand are gone: the vector now has the text's length of 4,
    // though only out[0] is data.
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], 'f');
}

}  // namespace
