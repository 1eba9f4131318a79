/*
 * Checks the on-disk encodings: little-endian byte order, directory record lengths, and the
 * pairing of type codes with modes.
 */
#include "ext2/OnDisk.h"

#include <gtest/gtest.h>

using namespace ext2bridge;

TEST(OnDisk, LittleEndianFieldsRoundTrip) {
    Le32 v{};
    v.set(0x12345678u);
    EXPECT_EQ(v.b[0], 0x78);
    EXPECT_EQ(v.b[3], 0x12);
    EXPECT_EQ(v.get(), 0x12345678u);
    Le16 h{};
    h.set(0xEF53);
    EXPECT_EQ(h.b[0], 0x53);
    EXPECT_EQ(h.get(), 0xEF53);
}

TEST(OnDisk, RecordLengthRoundsHeaderAndNameUpToFour) {
    EXPECT_EQ(dirRecordLength(1), 12);
    EXPECT_EQ(dirRecordLength(4), 12);
    // 8 header bytes plus 5 of name make 13, rounded up to 16; 255 gives 263, so 264.
    EXPECT_EQ(dirRecordLength(5), 16);
    EXPECT_EQ(dirRecordLength(255), 264);
}

TEST(OnDisk, TypeCodesAndModesCorrespond) {
    for (int code = 1; code <= 7; ++code)
        EXPECT_EQ(typeCodeForMode(modeForTypeCode(code)), code);
    EXPECT_EQ(modeForTypeCode(0), 0u);
}
