// The pieces of avrload-gang's --json record: the port's by-id name and USB
// serial from sysfs (a fake tree), the SHA-256 of a file, and the line itself
// read back as JSON.
#include "boards/fake_sysfs.h"
#include "boards/json_line.h"
#include "harness.h"

#include "record.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

class GangRecord : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        sys.use();  // the fresh start pointed the port list back at /sys
    }
    FakeSysfs sys;
};

TEST_F(GangRecord, APortIsNamedByItsByIdLinkAndSerialWhereSysfsHasThem)
{
    sys.usb("ttyUSB0", "1-1", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART",
            "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    sys.usb("ttyUSB1", "1-2", "1a86", "7523", "", "QinHeng Electronics", "USB Serial", "");
    const std::string by_id = sys.dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const struct {
        std::string port, by_id, serial;
    } cases[] = {
        {sys.dev() + "/ttyUSB0", by_id, "A50285BI"},
        {by_id, by_id, "A50285BI"},  // the by-id name itself
        {"usb:A50285BI", by_id, "A50285BI"},
        {"usb:0403:6001", by_id, "A50285BI"},
        {sys.dev() + "/ttyUSB1", "", ""},  // no serial number, no by-id link
        {"/dev/pts/77", "", ""},           // no adapter behind it
        {"usb:NOSUCH", "", ""},
    };
    for (const auto& c : cases) {
        std::string found_by_id, serial;
        port_identity(c.port, &found_by_id, &serial);
        EXPECT_EQ(found_by_id, c.by_id) << c.port;
        EXPECT_EQ(serial, c.serial) << c.port;
    }
}

TEST_F(GangRecord, FilesAreHashedOnceEachAsTheyAreNow)
{
    char name[] = "/tmp/avrload-sha-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    const std::vector<HashedFile> files =
        hash_passed_files({"/W10", std::string("/P") + name, std::string("-v") + name, "/P/no/such.hex", "--reset"});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, name);
    EXPECT_EQ(files[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(files[1].name, "/no/such.hex");
    EXPECT_EQ(files[1].sha256, "");
    unlink(name);
}

TEST_F(GangRecord, TheLineIsOneJsonObjectWithEveryMember)
{
    BoardRecord b;
    b.port = "usb:A5\"02\\85";
    b.by_id = "/dev/serial/by-id/usb-x";
    b.signature = "1E950F";
    b.part = "ATmega328P";
    b.result = "ok";
    b.status = 0;
    b.attempts = 2;
    b.seconds = 3.456;
    const std::string line = record_line(b, {{"fw\t1.hex", std::string(64, 'a')}, {"gone.hex", ""}});
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const JsonLine r(line.substr(0, line.size() - 1));
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_EQ(r["port"], b.port);
    EXPECT_EQ(r["by_id"], b.by_id);
    EXPECT_EQ(r["usb_serial"], "null");
    EXPECT_EQ(r["signature"], "1E950F");
    EXPECT_EQ(r["part"], "ATmega328P");
    EXPECT_EQ(r["files.size"], "2");
    EXPECT_EQ(r["files[0].name"], "fw\t1.hex");
    EXPECT_EQ(r["files[0].sha256"], std::string(64, 'a'));
    EXPECT_EQ(r["files[1].sha256"], "null");
    EXPECT_EQ(r["result"], "ok");
    EXPECT_EQ(r["status"], "0");
    EXPECT_EQ(r["attempts"], "2");
    EXPECT_EQ(r["seconds"], "3.46");
    EXPECT_TRUE(r.has("time"));
    // A cut line is no record.
    EXPECT_FALSE(JsonLine(line.substr(0, line.size() / 2)).ok());
}

}  // namespace
