// The receivers' ring: order across the wrap, a full ring that drops what
// does not fit, and the room a read may fill in one go.
#include "platform/byte_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> drain(ByteRing<8>* ring)
{
    std::vector<uint8_t> got;
    while (!ring->empty()) got.push_back(ring->take());
    return got;
}

TEST(ByteRing, KeepsOrderAcrossTheWrapAndDropsWhatDoesNotFit)
{
    ByteRing<8> ring;
    const uint8_t first[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ring.push(first, 6), 6u);
    EXPECT_EQ(drain(&ring).size(), 6u);
    const uint8_t more[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    EXPECT_EQ(ring.push(more, 10), 8u);  // wraps after two; 18 and 19 are dropped
    EXPECT_TRUE(ring.full());
    EXPECT_EQ(drain(&ring), std::vector<uint8_t>(more, more + 8));
    EXPECT_EQ(ring.take(), 0) << "an empty ring reads as RBR does";
}

TEST(ByteRing, RoomReachesTheRingsEndOrTheOldestByte)
{
    ByteRing<8> ring;
    size_t room = 0;
    uint8_t* at = ring.room(&room);
    ASSERT_EQ(room, 8u);
    for (uint8_t i = 0; i < 5; ++i) at[i] = uint8_t(20 + i);
    ring.keep(5);
    ring.take();
    ring.take();  // 22 23 24 held at 2..4
    at = ring.room(&room);
    EXPECT_EQ(room, 3u);  // 5..7, up to the end
    at[0] = 25;
    at[1] = 26;
    at[2] = 27;
    ring.keep(3);
    at = ring.room(&room);
    EXPECT_EQ(room, 2u);  // 0..1, up to the oldest byte
    at[0] = 28;
    ring.keep(1);
    EXPECT_EQ(drain(&ring), (std::vector<uint8_t>{22, 23, 24, 25, 26, 27, 28}));
    ring.push(at, 1);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    ring.room(&room);
    EXPECT_EQ(room, 8u);
}

}  // namespace
