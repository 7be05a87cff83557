// The sv_type selection list.
#include <gtest/gtest.h>

#include <string>

#include "algo/sv/detect/SvTypes.h"

namespace {

// Bits are DEL 1, INV 2, DUP 4 and FUS 8, so "del,DUP" gives 1 + 4 = 5. Case is ignored, and an
// unknown name is reported in capitals and skipped. Exclusions win wherever they stand: "-INV,ALL"
// equals "ALL,-INV".
TEST(SvTypes, SelectionList)
{
    struct Case {
        const char* list;
        uint32_t mask;
        const char* messages;
    };
    const Case cases[] = {
        {"del,DUP", 5, ""},
        {"Inv", 2, ""},
        {"ALL", ~0u, ""},
        {"ALL,-INV", ~2u, ""},
        {"-INV,ALL", ~2u, ""},
        {"-INV", 0, ""},
        {"DEL,-INV", 1, ""},
        {"DEL,bogus", 1, "Error: unrecognized SV Type: BOGUS\n"},
        {"-ALL", ~0u, ""},
        {"ALL,-DUP,FUS", ~4u, ""},
        {"fus,xx,dup", 12, "Error: unrecognized SV Type: XX\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(sv::parseSVTypes(c.list), c.mask) << c.list;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.list;
    }
}

// A result of -1 has all bits set, which matches the ~0u mask for ALL, while 0 marks an
// unrecognized name.
TEST(SvTypes, NameBits)
{
    EXPECT_EQ(sv::svTypeBit("DELETE", 3), 1); // only the first len characters
    EXPECT_EQ(sv::svTypeBit("all", 3), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sv::svTypeBit("INS", 3), 0); // insertions have no bit
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unrecognized SV Type: INS\n");
}

} // namespace
