// The USB serial adapter model under a virtual clock of microseconds.
#include "usb_adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1000;  // ticks: microseconds

struct Left {
    int64_t at;
    bool to_host;
    size_t bytes;
    unsigned packets;
    bool operator==(const Left& o) const
    {
        return at == o.at && to_host == o.to_host && bytes == o.bytes && packets == o.packets;
    }
};

std::ostream& operator<<(std::ostream& os, const Left& l)
{
    return os << "{" << l.at << (l.to_host ? " to host " : " to chip ") << l.bytes << " bytes in " << l.packets << "}";
}

// Everything that leaves by `until`, in order.
std::vector<Left> drain(usb::Adapter& a, int64_t until)
{
    std::vector<Left> out;
    usb::Packet p;
    while (a.next_packet(until, p)) out.push_back({p.at, p.to_host, p.bytes.size(), p.packets});
    return out;
}

// The chip sends `count` bytes back to back at 115200 baud from `start`.
void chip_burst(usb::Adapter& a, int64_t start, int count)
{
    for (int i = 0; i < count; i++) a.chip_sent(uint8_t(i), start + (i + 1) * 87);
}

usb::Adapter make(const char* name, unsigned latency = 0)
{
    const usb::Profile* p = usb::find_profile(name);
    EXPECT_NE(p, nullptr) << name;
    return usb::Adapter(*p, latency, MS);
}

TEST(UsbAdapter, ProfilesAreKnownByName)
{
    for (const char* name : {"ftdi", "ch340", "cp210x", "ideal"}) EXPECT_NE(usb::find_profile(name), nullptr) << name;
    EXPECT_EQ(usb::find_profile("FTDI"), nullptr);
    EXPECT_EQ(usb::find_profile("pl2303"), nullptr);
    EXPECT_EQ(usb::find_profile("ftdi")->packet_to_host, 62u);
    EXPECT_EQ(usb::find_profile("ftdi")->latency_ms, 16u);
    EXPECT_TRUE(usb::find_profile("ftdi")->latency_settable);
    EXPECT_FALSE(usb::find_profile("ch340")->latency_settable);
}

// A short reply waits for the latency timer, which restarted at the last
// packet (FTDI's status packets keep it running while there is no data); a
// full packet goes at the next frame.
TEST(UsbAdapter, FtdiHoldsShortRepliesForTheLatencyTimerAndFullPacketsForAFrame)
{
    struct Case {
        unsigned latency;
        int64_t reply_at;  // one byte, complete then
        int64_t delivered;
    };
    const Case cases[] = {
        {16, 5 * MS, 16 * MS},         // first tick after the start
        {16, 16 * MS + 500, 32 * MS},  // just missed one
        {16, 16 * MS, 32 * MS},        // on the tick itself: the next one
        {4, 10 * MS + 500, 12 * MS},  {1, 2 * MS + 300, 3 * MS}, {255, 1 * MS, 255 * MS},
    };
    for (const Case& c : cases) {
        usb::Adapter a = make("ftdi", c.latency);
        a.chip_sent(0xA9, c.reply_at);
        EXPECT_EQ(a.next_event(), c.delivered) << c.latency << " " << c.reply_at;
        EXPECT_TRUE(drain(a, c.delivered - 1).empty());
        EXPECT_EQ(drain(a, c.delivered), (std::vector<Left>{{c.delivered, true, 1, 1}})) << c.latency;
        EXPECT_EQ(a.stats().packets_to_host, 1u);
        // the ticks before it carried only the status
        EXPECT_EQ(a.stats().status_packets, uint64_t((c.delivered - 1) / (c.latency * MS)));
    }

    usb::Adapter a = make("ftdi");
    chip_burst(a, 100, 130);  // the 62nd byte is complete at 5494 us, the 124th at 10888
    EXPECT_EQ(drain(a, 40 * MS), (std::vector<Left>{{6 * MS, true, 62, 1},
                                                    {11 * MS, true, 62, 1},
                                                    {27 * MS, true, 6, 1}}));  // timer from the last packet
}

TEST(UsbAdapter, OtherProfilesHandOverEveryFrameInTheirOwnPacketSize)
{
    usb::Adapter ch340 = make("ch340");
    chip_burst(ch340, 0, 40);  // all there by 3480 us
    EXPECT_EQ(
        drain(ch340, 10 * MS),
        (std::vector<Left>{{1 * MS, true, 11, 1}, {2 * MS, true, 11, 1}, {3 * MS, true, 12, 1}, {4 * MS, true, 6, 1}}));
    usb::Adapter cp = make("cp210x");
    chip_burst(cp, 0, 70);
    std::vector<Left> left = drain(cp, 10 * MS);
    ASSERT_FALSE(left.empty());
    size_t total = 0;
    for (const Left& l : left) {
        EXPECT_LE(l.bytes, 64u);
        EXPECT_EQ(l.at % MS, 0);
        total += l.bytes;
    }
    EXPECT_EQ(total, 70u);
    EXPECT_EQ(left.back().at, 7 * MS);  // the 70th byte is complete at 6090 us
}

TEST(UsbAdapter, HostBytesLeaveAtTheNextFrameInPacketsOf64)
{
    usb::Adapter a = make("ftdi", 1);
    std::vector<uint8_t> block(130, 0x55);
    a.host_wrote(block.data(), block.size(), 2 * MS + 300);
    a.host_wrote(block.data(), 1, 2 * MS + 900);
    a.host_wrote(block.data(), 64, 3 * MS);  // written in the frame that starts then
    EXPECT_EQ(a.held_to_chip(), 195u);
    EXPECT_EQ(a.next_event(), 3 * MS);
    EXPECT_EQ(drain(a, 10 * MS), (std::vector<Left>{{3 * MS, false, 131, 3}, {4 * MS, false, 64, 1}}));
    EXPECT_EQ(a.stats().packets_to_chip, 4u);
    EXPECT_EQ(a.held_to_chip(), 0u);
}

// The host sees the reply, answers at once, and the answer's reply comes
// back: a round trip costs the frames and the timer, in time order.
TEST(UsbAdapter, BothDirectionsComeOutInTimeOrder)
{
    usb::Adapter a = make("ftdi", 4);
    const uint8_t ask = 0x01;
    a.host_wrote(&ask, 1, 500);
    a.chip_sent(0xA9, 3 * MS);
    EXPECT_EQ(drain(a, 10 * MS), (std::vector<Left>{{1 * MS, false, 1, 1}, {4 * MS, true, 1, 1}}));
    EXPECT_EQ(a.next_event(), usb::NEVER);
}

TEST(UsbAdapter, IdealPassesEveryByteAtOnceAndPurgeDropsWhatIsHeld)
{
    usb::Adapter ideal = make("ideal");
    EXPECT_TRUE(ideal.ideal());
    const uint8_t bytes[3] = {1, 2, 3};
    ideal.host_wrote(bytes, 3, 700);
    ideal.chip_sent(9, 800);
    EXPECT_EQ(drain(ideal, 800), (std::vector<Left>{{700, false, 3, 1}, {800, true, 1, 1}}));
    EXPECT_EQ(ideal.stats().packets_to_host + ideal.stats().packets_to_chip, 0u);

    usb::Adapter a = make("ftdi");
    a.host_wrote(bytes, 3, 700);
    a.chip_sent(9, 800);
    a.purge();
    EXPECT_EQ(a.next_event(), usb::NEVER);
    EXPECT_TRUE(drain(a, 100 * MS).empty());
}

}  // namespace
