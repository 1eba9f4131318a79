// Directory records over byte spans built in the test: the rec_len codec, the chain rules
// a walk applies, the checksum tail, and the edits (place, clear, the ".." rewrite).
#include "ext2/DirRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ext2bridge;

namespace {

/// A span of `size` bytes with records laid down in order: {inode, rec_len as stored, name, type}.
struct Rec {
    // Zero makes the record empty: walkText then prints "-" and ignores any name bytes still
    // stored there.
    std::uint32_t inode;
    // Raw 16-bit field value, not the length: 0xFFFF in a 65536-byte span stands for 65536.
    std::uint32_t stored;
    std::string name;
    std::uint8_t type = 1;
    // Lets a case store a name_len that disagrees with its bytes: 50 for "x" in a 52-byte record
    // needs 8 + 50 = 58 and breaks the chain.
    int nameLength = -1; ///< name_len when it differs from the name's size
};

// Nothing here checks bounds, so a record with a bad length has to come last in its list; bytes
// after the last record stay zero.
std::vector<std::uint8_t> spanOf(std::uint32_t size, const std::vector<Rec>& records) {
    std::vector<std::uint8_t> bytes(size, 0);
    std::uint32_t at = 0;
    for (const Rec& r : records) {
        storeLe32(&bytes[at], r.inode);
        storeLe16(&bytes[at + 4], std::uint16_t(r.stored));
        bytes[at + 6] = std::uint8_t(r.nameLength >= 0 ? r.nameLength : int(r.name.size()));
        bytes[at + 7] = r.type;
        std::copy(r.name.begin(), r.name.end(), bytes.begin() + at + 8);
        // Advancing by the decoded length keeps the builder in step with the walk.
        at += recordLength(std::uint16_t(r.stored), size);
    }
    return bytes;
}

/// What a walk sees: one "name@offset/length" per record ("-" for an empty one, "tail"),
/// then "broken@offset" when the chain breaks.
std::string walkText(std::vector<std::uint8_t>& bytes) {
    const RecordSpan span{bytes.data(), std::uint32_t(bytes.size())};
    std::string text;
    const SpanWalk w = walkRecords(span, [&](const DirRecord& r) {
        // The tail is tested first because its inode is 0 too and it would otherwise print as "-".
        // Names carry no terminator, so the length bounds the copy.
        const std::string name = r.tail ? "tail" : r.used() ? std::string(reinterpret_cast<const char*>(span.name(r)), r.nameLength) : "-";
        text += name + "@" + std::to_string(r.offset) + "/" + std::to_string(r.length) + " ";
        return unsigned(visitNext);
    });
    // The offending record is never handed to the visitor; only its offset is reported.
    if (w.broken)
        text += "broken@" + std::to_string(w.brokenAt);
    return text;
}

TEST(DirRecordCodec, LengthsOfTheLargestBlocks) {
    struct Case {
        std::uint16_t stored;
        std::uint32_t span;
        std::uint32_t length;
    };
    // 0 and 0xFFFF mean a whole block only when the span is 65536 bytes. In smaller spans they
    // stay literal, which leaves 0 and 65535 for the walk to reject.
    const Case cases[] = {{12, 1024, 12},       {1024, 1024, 1024},   {0, 1024, 0},
                          {0xFFFF, 4096, 0xFFFF}, {0xFFFF, 65536, 65536}, {0, 65536, 65536},
                          {65532, 65536, 65532}, {12, 65536, 12}};
    for (const Case& c : cases)
        EXPECT_EQ(recordLength(c.stored, c.span), c.length) << c.stored << " in " << c.span;
    // 65536 does not fit in 16 bits; of the two values that read back as 65536, the writer uses
    // 0xFFFF.
    EXPECT_EQ(storedLength(65536), 0xFFFF);
    EXPECT_EQ(storedLength(65532), 65532);
    EXPECT_EQ(storedLength(12), 12);
}

TEST(DirRecordWalk, ChainRulesAndTheChecksumTail) {
    struct Case {
        const char* what;
        std::uint32_t size;
        std::vector<Rec> records;
        std::string expected;
    };
    // The tail cases change one property at a time: position, type, length. A tail must start at
    // size - 12, here 52; a near miss is an ordinary empty record, not a break. In "pastTheSpan"
    // the record would end at 12 + 56 = 68, beyond 64.
    const std::vector<Case> cases = {
        {"whole", 64, {{2, 12, "."}, {2, 12, ".."}, {0, 40, ""}}, ".@0/12 ..@12/12 -@24/40 "},
        {"tail", 64, {{2, 12, "."}, {2, 40, "..", 2}, {0, 12, "", checksumTailType}},
         ".@0/12 ..@12/40 tail@52/12 "},
        {"tailTypeOnlyAtTheEnd", 64, {{2, 12, "."}, {0, 12, "", checksumTailType}, {0, 40, ""}},
         ".@0/12 -@12/12 -@24/40 "},
        {"tailNeedsItsType", 64, {{2, 12, "."}, {2, 40, ".."}, {0, 12, ""}}, ".@0/12 ..@12/40 -@52/12 "},
        {"tailNeedsLength12", 64, {{2, 12, "."}, {2, 36, ".."}, {0, 16, "", checksumTailType}},
         ".@0/12 ..@12/36 -@48/16 "},
        {"wholeBlockOf64k", 65536, {{0, 0xFFFF, ""}}, "-@0/65536 "},
        {"zeroIsWholeOn64k", 65536, {{0, 0, ""}}, "-@0/65536 "},
        {"zeroOnSmallBlocks", 64, {{2, 12, "."}, {0, 0, ""}}, ".@0/12 broken@12"},
        {"shorterThanOneName", 64, {{2, 8, ""}}, "broken@0"},
        {"notMultipleOf4", 64, {{2, 14, "ab"}}, "broken@0"},
        {"pastTheSpan", 64, {{2, 12, "."}, {2, 56, "x"}}, ".@0/12 broken@12"},
        {"nameLongerThanRecord", 64, {{2, 12, "."}, {3, 52, "x", 1, 50}}, ".@0/12 broken@12"},
        {"usedWithoutName", 64, {{2, 12, "."}, {3, 52, "", 1}}, ".@0/12 broken@12"},
        {"headerCutByTheEnd", 16, {{2, 12, "."}}, ".@0/12 broken@12"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = spanOf(c.size, c.records);
        EXPECT_EQ(walkText(bytes), c.expected) << c.what;
    }
}

TEST(DirRecordWalk, StopAndChangedAnswers) {
    std::vector<std::uint8_t> bytes = spanOf(64, {{2, 12, "."}, {2, 12, ".."}, {5, 40, "x"}});
    const RecordSpan span{bytes.data(), 64};
    int seen = 0;
    SpanWalk w = walkRecords(span, [&](const DirRecord& r) {
        ++seen;
        // Stopping at ".." leaves "x" unvisited, hence two calls for three records.
        return span.names(r, "..", 2) ? unsigned(visitStop) : unsigned(visitNext);
    });
    EXPECT_TRUE(w.stopped);
    EXPECT_FALSE(w.changed);
    EXPECT_EQ(seen, 2);
    w = walkRecords(span, [&](const DirRecord&) { return unsigned(visitChanged); });
    EXPECT_TRUE(w.changed);
    EXPECT_FALSE(w.stopped);
    EXPECT_FALSE(w.broken);
}

// Where a new name goes: an empty record long enough, or the room after a used entry;
// never the checksum tail.
TEST(DirRecordEdits, PlaceClearAndDotDot) {
    // Offsets are 0, 12, 36, 48 and 84, and the lengths add up to 96.
    std::vector<std::uint8_t> bytes =
        spanOf(96, {{2, 12, "."}, {2, 24, ".."}, {0, 12, "gone", 1}, {7, 36, "abc"}, {0, 12, "", checksumTailType}});
    const RecordSpan span{bytes.data(), 96};
    std::vector<DirRecord> records;
    walkRecords(span, [&](const DirRecord& r) {
        records.push_back(r);
        return unsigned(visitNext);
    });
    ASSERT_EQ(records.size(), 5u);
    const DirRecord& dotdot = records[1];
    const DirRecord& empty = records[2];
    const DirRecord& abc = records[3];
    const DirRecord& tail = records[4];
    EXPECT_TRUE(recordHasRoom(dotdot, 4));   // 12 of its 24 bytes are free
    // Five bytes need 8 + 5 = 13, rounded up to 16, and only 12 are free.
    EXPECT_FALSE(recordHasRoom(dotdot, 5));
    EXPECT_TRUE(recordHasRoom(empty, 4));    // an empty record's stale name does not count
    EXPECT_FALSE(recordHasRoom(empty, 5));
    // "abc" needs 12 of its 36 bytes; the 24 left hold a 12-byte name, which takes 20.
    EXPECT_TRUE(recordHasRoom(abc, 12));
    // By size alone a one-byte name would fit these 12 bytes; being the tail is what rules it out.
    EXPECT_FALSE(recordHasRoom(tail, 1));
    // A name has 1 to 255 bytes, since name_len is a single byte.
    EXPECT_FALSE(recordHasRoom(abc, 0));
    EXPECT_FALSE(recordHasRoom(abc, 256));

    EXPECT_EQ(placeEntry(span, empty, 9, "four", 4, 1), 36u);
    // "abc" shrinks to 12 bytes and the new entry takes the remaining 24, starting at 48 + 12 =
    // 60.
    EXPECT_EQ(placeEntry(span, abc, 10, "twelve_bytes", 12, 2), 60u);
    EXPECT_EQ(walkText(bytes), ".@0/12 ..@12/24 four@36/12 abc@48/12 twelve_bytes@60/24 tail@84/12 ");
    // The collected records are copies with the lengths from before the edits, so they are read
    // again. Clearing also invalidates the references taken above.
    records.clear();
    walkRecords(span, [&](const DirRecord& r) {
        records.push_back(r);
        return unsigned(visitNext);
    });
    clearEntry(span, records[3], &records[2]); // merged into "four"
    // With no previous record to absorb it, the record keeps its length and only becomes empty.
    clearEntry(span, records[0], nullptr);     // first of its span: left empty
    EXPECT_EQ(walkText(bytes), "-@0/12 ..@12/24 four@36/24 twelve_bytes@60/24 tail@84/12 ");
    EXPECT_EQ(pointDotDot(span, 44), 1);
    EXPECT_EQ(loadLe32(&bytes[12]), 44u);

    std::vector<std::uint8_t> none = spanOf(64, {{2, 12, "."}, {2, 52, "x"}});
    // 0 reports an intact chain without "..", as opposed to 1 for a rewritten entry.
    EXPECT_EQ(pointDotDot(RecordSpan{none.data(), 64}, 44), 0);
    // Length 10 is under 12 and no multiple of 4, so the chain breaks at the ".." record itself
    // and the result is an error.
    std::vector<std::uint8_t> broken = spanOf(64, {{2, 12, "."}, {2, 10, ".."}});
    EXPECT_EQ(pointDotDot(RecordSpan{broken.data(), 64}, 44), -5);
}

// On 65,536-byte blocks every length the edits write passes through the codec.
TEST(DirRecordEdits, WholeBlockLengthsOn64k) {
    // The nonzero fill shows that writeSoleEntry sets the header fields itself instead of relying
    // on a zeroed block.
    std::vector<std::uint8_t> bytes(65536, 0xAA);
    const RecordSpan span{bytes.data(), 65536};
    writeSoleEntry(span, 12, "only", 4, 1);
    EXPECT_EQ(loadLe16(&bytes[4]), 0xFFFF);
    EXPECT_EQ(walkText(bytes), "only@0/65536 ");
    DirRecord only;
    ASSERT_TRUE(readRecord(span, 0, only));
    EXPECT_EQ(placeEntry(span, only, 13, "next", 4, 1), 12u);
    // 65536 - 12 = 65524 fits the field and is stored as it is.
    EXPECT_EQ(loadLe16(&bytes[16]), 65524);
    DirRecord next;
    ASSERT_TRUE(readRecord(span, 12, next));
    // "only" still holds the length 65536 from before the split; merging needs its current 12, so
    // that 12 + 65524 gives the whole block again.
    ASSERT_TRUE(readRecord(span, 0, only));
    clearEntry(span, next, &only);
    EXPECT_EQ(loadLe16(&bytes[4]), 0xFFFF);
    EXPECT_EQ(walkText(bytes), "only@0/65536 ");

    std::vector<std::uint8_t> block(65536, 0);
    mkdirTemplate(block.data(), 12, 2, 65536);
    // The empty remainder is 65536 - 24 = 65512 bytes.
    EXPECT_EQ(walkText(block), ".@0/12 ..@12/12 -@24/65512 ");
}

} // namespace
