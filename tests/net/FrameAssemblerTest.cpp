/*
 * Drives TFrameAssembler and checks when it hands back a message. Add returns 0 while a message is
 * incomplete; on the fragment that completes it, Add writes the whole message into out_ and
 * returns its length. Cut splits a message into kMaxFragmentPayload pieces, and Feed plays those
 * pieces in a chosen order and copies out each delivery. The cases cover every arrival order and
 * duplicates, the largest sizes, malformed fragments, conflicting fragment counts, the sender as
 * part of the key, expiry at 30000 ms, and the cap on partial messages.
 */
#include "net/FrameAssembler.h"

#include "NetTestUtil.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using TClock = TFrameAssembler::TClock;

constexpr std::size_t kFrag = kMaxFragmentPayload;

// A message cut the way senders cut it.
std::vector<std::span<const std::byte>> Cut(const std::vector<std::byte>& message) {
    // Every piece but the last is exactly kFrag bytes: 3000 bytes become 1284, 1284 and 432, and
    // an empty message yields no pieces. The spans view `message`, which must outlive them.
    std::vector<std::span<const std::byte>> fragments;
    for (std::size_t offset = 0; offset < message.size(); offset += kFrag) {
        fragments.push_back(std::span(message).subspan(offset, std::min(kFrag, message.size() - offset)));
    }
    return fragments;
}

class FrameAssemblerTest : public testing::Test {
protected:
    // Feeds fragments by index; returns the delivered messages.
    std::vector<std::vector<std::byte>> Feed(const TFragmentKey& key, const std::vector<std::byte>& message,
                                             const std::vector<int>& order, std::uint8_t count = 0) {
        const auto fragments = Cut(message);
        // A nonzero `count` overrides the real number of pieces, so a caller can announce a count
        // that disagrees with the fragments sent.
        const auto fragmentCount = count != 0 ? count : static_cast<std::uint8_t>(fragments.size());
        std::vector<std::vector<std::byte>> delivered;
        for (const int index : order) {
            const std::size_t length = assembler_.Add(key, fragmentCount, static_cast<std::uint8_t>(index),
                                                      fragments[static_cast<std::size_t>(index)], now_, out_);
            // out_ is rewritten by each Add, so a delivery is copied out at once; only its first
            // `length` bytes belong to the message.
            if (length != 0) {
                delivered.emplace_back(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(length));
            }
        }
        return delivered;
    }

    // The 30000 ms timeout is the value the expiry case measures against.
    TFrameAssembler assembler_{8, std::chrono::milliseconds(30000)};
    // now_ is fixed at construction, so every Add shares one time point unless a case adds an
    // offset.
    TClock::time_point now_ = TClock::now();
    // out_ is sized to kMessageCapacity and reused by every Add call.
    std::vector<std::byte> out_ = std::vector<std::byte>(TFrameAssembler::kMessageCapacity);
};

TEST_F(FrameAssemblerTest, DeliversEveryArrivalOrderOnceWithDuplicatesIgnored) {
    const std::vector<std::byte> message = Pattern(3000, 3); // 1284 + 1284 + 432
    struct TCase {
        const char* Name;
        std::vector<int> Order;
    };
    const std::array cases = {
        TCase{"0 1 2", {0, 1, 2}},
        TCase{"0 2 1", {0, 2, 1}},
        TCase{"1 0 2", {1, 0, 2}},
        TCase{"1 2 0", {1, 2, 0}},
        TCase{"2 0 1", {2, 0, 1}},
        TCase{"2 1 0", {2, 1, 0}},
        TCase{"first twice", {0, 0, 1, 2}},
        TCase{"second twice", {1, 0, 1, 2}},
        TCase{"last then repeats", {2, 2, 1, 1, 0}},
    };
    // Each case takes a fresh sequence (101, 102, ...) so its key never meets an earlier case's
    // message. A PartialCount of 0 afterwards shows the completed message left no entry behind.
    std::uint32_t sequence = 100;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto delivered = Feed({7, ++sequence, kLoopback, 4000}, message, c.Order);
        ASSERT_EQ(delivered.size(), 1U);
        EXPECT_EQ(delivered[0], message);
        EXPECT_EQ(assembler_.PartialCount(), 0U);
    }
}

TEST_F(FrameAssemblerTest, LargestMessagesReassembleExactly) {
    // kFrag + 1 needs two fragments, the second holding 1 byte. 10271 is one short of 8 * 1284 =
    // 10272, so it is eight fragments ending in 1283 bytes. 8 * kFrag is eight full fragments.
    for (const std::size_t size : {kFrag + 1, 2 * kFrag, 10271UL, 8 * kFrag}) {
        SCOPED_TRACE(size);
        const std::vector<std::byte> message = Pattern(size, static_cast<unsigned>(size));
        std::vector<int> order(Cut(message).size());
        // Filling through reverse iterators gives n-1 down to 0, e.g. {7, 6, ..., 0} for eight
        // fragments.
        std::iota(order.rbegin(), order.rend(), 0); // last fragment first
        // The size doubles as the sequence, which keeps each case's key distinct.
        const auto delivered = Feed({1, static_cast<std::uint32_t>(size), kLoopback, 1}, message, order);
        ASSERT_EQ(delivered.size(), 1U);
        EXPECT_EQ(delivered[0], message);
    }
}

TEST_F(FrameAssemblerTest, RepeatingAFragmentAfterCompletionStartsAnewAndNeverDelivers) {
    const std::vector<std::byte> message = Pattern(2000);
    const TFragmentKey key{3, 9, kLoopback, 5};
    // After delivery the entry is gone, so a repeated fragment 1 opens a new partial message that
    // nothing completes.
    ASSERT_EQ(Feed(key, message, {0, 1}).size(), 1U);
    EXPECT_TRUE(Feed(key, message, {1}).empty());
    EXPECT_EQ(assembler_.PartialCount(), 1U);
}

TEST_F(FrameAssemblerTest, MalformedFragmentsAreDropped) {
    const std::vector<std::byte> message = Pattern(3000);
    const auto fragments = Cut(message);
    const std::vector<std::byte> shortMiddle = Pattern(kFrag - 1);
    const std::vector<std::byte> longLast = Pattern(kFrag + 1);
    struct TCase {
        const char* Name;
        std::uint8_t Count;
        std::uint8_t Index;
        std::span<const std::byte> Payload;
    };
    // Each case must return 0 and leave no entry. A count of 1 is refused as a fragment and 9 is
    // too many. The index must be below the count. Every fragment except the last must be exactly
    // 1284 bytes, and no fragment may exceed 1284 bytes or be empty.
    const std::array cases = {
        TCase{"count 1 is not a fragment", 1, 0, fragments[2]},
        TCase{"count 9", 9, 0, fragments[0]},
        TCase{"index equal to count", 3, 3, fragments[2]},
        TCase{"non-last fragment shorter than 1284", 3, 0, shortMiddle},
        TCase{"fragment longer than 1284", 3, 2, longLast},
        TCase{"empty fragment", 3, 2, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // All cases share one key; PartialCount staying 0 shows that a dropped fragment creates no
        // entry.
        EXPECT_EQ(assembler_.Add({1, 1, kLoopback, 1}, c.Count, c.Index, c.Payload, now_, out_), 0U);
        EXPECT_EQ(assembler_.PartialCount(), 0U);
    }
}

TEST_F(FrameAssemblerTest, FragmentsWithAnotherCountThanTheFirstAreDropped) {
    const std::vector<std::byte> message = Pattern(3000);
    const auto fragments = Cut(message);
    const TFragmentKey key{1, 2, kLoopback, 3};
    // This first fragment fixes the count at 3 for the key.
    EXPECT_EQ(assembler_.Add(key, 3, 0, fragments[0], now_, out_), 0U);
    // The same slot claimed as a 2-fragment message: would deliver 1284 + 432 bytes of a 3000-byte message.
    EXPECT_EQ(assembler_.Add(key, 2, 1, fragments[2], now_, out_), 0U);
    EXPECT_EQ(assembler_.Add(key, 3, 1, fragments[1], now_, out_), 0U);
    // Only fragments agreeing on a count of 3 were kept, so all 3000 bytes come back.
    const std::size_t length = assembler_.Add(key, 3, 2, fragments[2], now_, out_);
    ASSERT_EQ(length, message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), out_.begin()));
}

TEST_F(FrameAssemblerTest, SenderIsPartOfTheMessage) {
    const std::vector<std::byte> message = Pattern(2000, 1);
    const std::vector<std::byte> forged = Pattern(2000, 2);
    const auto real = Cut(message);
    const auto fake = Cut(forged);
    // intruder differs from key only in PeerPort.
    const TFragmentKey key{5, 6, kLoopback, 7000};
    TFragmentKey intruder = key;
    intruder.PeerPort = 7001;
    EXPECT_EQ(assembler_.Add(key, 2, 0, real[0], now_, out_), 0U);
    // Another sender's fragment 1 must neither complete nor spoil the message.
    EXPECT_EQ(assembler_.Add(intruder, 2, 1, fake[1], now_, out_), 0U);
    // The real fragment 1 still completes the message, so the intruder's piece was kept apart.
    ASSERT_EQ(assembler_.Add(key, 2, 1, real[1], now_, out_), message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), out_.begin()));
}

TEST_F(FrameAssemblerTest, ExpiredMessagesAreDiscardedWhenALaterLookupPassesThem) {
    const std::vector<std::byte> message = Pattern(3000);
    const auto fragments = Cut(message);
    const TFragmentKey key{1, 1, kLoopback, 1};
    EXPECT_EQ(assembler_.Add(key, 3, 0, fragments[0], now_, out_), 0U);
    EXPECT_EQ(assembler_.Add(key, 3, 1, fragments[1], now_, out_), 0U);
    // Still alive just before the expiry.
    EXPECT_EQ(assembler_.Add({9, 9, kLoopback, 9}, 2, 0, fragments[0],
                             now_ + std::chrono::milliseconds(29999), out_),
              0U);
    // Two entries: the message missing its last fragment, and the one started at 29999 ms.
    EXPECT_EQ(assembler_.PartialCount(), 2U);
    // At the expiry the first message goes; its last fragment then begins a new, incomplete one.
    const auto later = now_ + std::chrono::milliseconds(30000);
    // At exactly 30000 ms the old message counts as expired, so fragment 2 lands in a fresh entry;
    // at 29999 ms it was still alive.
    EXPECT_EQ(assembler_.Add(key, 3, 2, fragments[2], later, out_), 0U);
    // The expired entry left and a new one took its place, so the count stays at 2.
    EXPECT_EQ(assembler_.PartialCount(), 2U);
    EXPECT_EQ(assembler_.Add(key, 3, 0, fragments[0], later, out_), 0U);
    // Fragments 0 and 1, resent at the same time point, complete the restarted message.
    EXPECT_EQ(assembler_.Add(key, 3, 1, fragments[1], later, out_), message.size());
}

TEST_F(FrameAssemblerTest, AFloodOfFirstFragmentsIsCappedAndTheOldestGivesWay) {
    const std::vector<std::byte> message = Pattern(2000);
    const auto fragments = Cut(message);
    // The message under way, then more forged starts than there is room for.
    const TFragmentKey victim{1, 1, kLoopback, 1};
    EXPECT_EQ(assembler_.Add(victim, 2, 0, fragments[0], now_, out_), 0U);
    // 100 forged starts, with sequences 1000 to 1099, each announcing 8 fragments; the count must
    // never pass MaxPartials.
    for (std::uint32_t i = 0; i < 100; ++i) {
        assembler_.Add({2, 1000 + i, kLoopback, 2}, 8, 0, fragments[0], now_, out_);
        ASSERT_LE(assembler_.PartialCount(), assembler_.MaxPartials());
    }
    EXPECT_EQ(assembler_.PartialCount(), assembler_.MaxPartials());
    // The victim was the oldest and gave way: its last fragment alone completes nothing.
    EXPECT_EQ(assembler_.Add(victim, 2, 1, fragments[1], now_, out_), 0U);
    // The newest of the flood is still held.
    const std::vector<std::byte> rest = Pattern(kFrag);
    // All Adds share now_, so the oldest entry can only be chosen by order of arrival. The last
    // forged start (sequence 1099) must have survived, and fragments 1 to 6 keep it pending.
    for (std::uint8_t index = 1; index < 7; ++index) {
        EXPECT_EQ(assembler_.Add({2, 1099, kLoopback, 2}, 8, index, rest, now_, out_), 0U);
    }
    // Fragment 7 completes eight full fragments: 8 * 1284 = 10272 bytes.
    EXPECT_EQ(assembler_.Add({2, 1099, kLoopback, 2}, 8, 7, rest, now_, out_), 8 * kFrag);
}

} // namespace
} // namespace ravix::test
