// --list and /Susb:... over a fake sysfs tree: which ports are shown, with
// what, and which adapter a usb: text picks.
#include "harness.h"

#include "fake_sysfs.h"
#include "platform/devwait.h"
#include "results.h"

#include <gtest/gtest.h>

namespace {

// Checks how serial ports are found and named, using a made-up device tree in place of the
// machine's own. The fixture puts the tree in use before each test, the test adds ports to it, and
// then either the whole program runs or device_locate is called directly. Results are judged by
// exit status, stdout and stderr. The loops that call SetUp and TearDown per row fill the tree
// once beforehand, so they rely on the ports in sys outlasting those calls.
class SerialList : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        sys.use();
    }
    // Two FTDI adapters, an Arduino Uno, a built-in port with a UART and one
    // without, and a console.
    void tray()
    {
        // The two FTDI adapters share 0403:6001 and differ in serial number, so the ids alone are
        // ambiguous and the serial decides. The ambiguity rows below need both.
        sys.usb("ttyUSB0", "1-1", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART",
                "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        sys.usb("ttyUSB1", "1-3", "0403", "6001", "A9X0QQ1", "FTDI", "FT232R USB UART",
                "usb-FTDI_FT232R_USB_UART_A9X0QQ1-if00-port0");
        sys.usb("ttyACM0", "1-2", "2341", "0043", "85735313", "Arduino (www.arduino.cc)", "Uno", "");
        // The second argument decides whether a built-in port counts as real: ttyS0 with 4 is
        // listed, ttyS1 with 0 is left out, as is the console tty0.
        sys.builtin("ttyS0", 4);
        sys.builtin("ttyS1", 0);
        sys.virtual_tty("tty0");
    }
    FakeSysfs sys;
};

TEST_F(SerialList, ListsEachPortWithItsNamesAndIdsAndLeavesOutPortsWithoutHardware)
{
    tray();
    args({"--list"});
    EXPECT_EQ(run(), EXIT_OK);
    const std::string d = sys.dev();
    // Six tab-separated columns: path, by-id link, vendor:product, serial, manufacturer, product
    // name. A missing value prints as a dash, so ttyS0 still has six columns. Rows come out by
    // name, not in the order tray() added them: ttyACM0 is first although it was added third.
    EXPECT_EQ(out, d + "/ttyACM0\t-\t2341:0043\t85735313\tArduino (www.arduino.cc)\tUno\n" + d +
                       "/ttyS0\t-\t-\t-\t-\t-\n" + d + "/ttyUSB0\t" + d +
                       "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\t" +
                       "0403:6001\tA50285BI\tFTDI\tFT232R USB UART\n" + d + "/ttyUSB1\t" + d +
                       "/serial/by-id/usb-FTDI_FT232R_USB_UART_A9X0QQ1-if00-port0\t" +
                       "0403:6001\tA9X0QQ1\tFTDI\tFT232R USB UART\n");
    EXPECT_EQ(err, "");
}

TEST_F(SerialList, AnAdapterWithoutSerialNumberIsListedWithADash)
{
    sys.usb("ttyUSB0", "1-1", "1a86", "7523", "", "QinHeng Electronics", "USB Serial", "");
    args({"--list"});
    EXPECT_EQ(run(), EXIT_OK);
    EXPECT_EQ(out, sys.dev() + "/ttyUSB0\t-\t1a86:7523\t-\tQinHeng Electronics\tUSB Serial\n");
}

TEST_F(SerialList, NoPortAtAllSaysSoAndStillSucceeds)
{
    // The same name that tray() gets listed with 4 is hidden here with 0. The notice goes to
    // stderr, so a script reading stdout sees zero rows and a successful exit.
    sys.builtin("ttyS0", 0);
    args({"--list"});
    EXPECT_EQ(run(), EXIT_OK);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("no serial ports found"), std::string::npos) << err;
}

TEST_F(SerialList, ListTakesNoValue)
{
    args({"--list=all"});
    EXPECT_EQ(run(), EXIT_INPUT);
    EXPECT_EQ(err, "avrload: --list=all: takes no value\n");
}

TEST_F(SerialList, UsbTextsPickTheOneMatchingAdapter)
{
    tray();
    // One part after usb: is a serial number, two are vendor and product, three are all of them.
    // 2341:0043 is enough because one adapter has it, while 0403:6001 fits two and is refused
    // rather than settled by taking the first.
    const struct {
        const char* wanted;
        const char* path;  // under the fake /dev; nullptr: refused
        const char* message;
    } cases[] = {
        {"usb:A50285BI", "ttyUSB0", nullptr},
        {"usb:85735313", "ttyACM0", nullptr},
        {"usb:2341:0043", "ttyACM0", nullptr},
        {"usb:0403:6001:A9X0QQ1", "ttyUSB1", nullptr},
        {"usb:0403:6001:a9x0qq1", nullptr, "no USB serial adapter matches"},  // serial numbers keep their case
        {"usb:0403:6001", nullptr, "2 USB serial adapters match: "},
        {"usb:0403:6015", nullptr, "no USB serial adapter matches; connected: "},
        {"usb:NOPE", nullptr, "no USB serial adapter matches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        // This loop does not call SetUp per row, and several rows expect the same message, so text
        // left from an earlier row could satisfy a later check.
        err.clear();
        std::string path;
        const int result = device_locate(c.wanted, &path);
        if (c.path) {
            EXPECT_EQ(result, 0) << err;
            EXPECT_EQ(path, sys.dev() + "/" + c.path);
        } else {
            EXPECT_EQ(result, RESULT_ERROR);
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

TEST_F(SerialList, NoneOrSeveralMatchingEndsTheRunWithTheAdaptersFound)
{
    tray();
    // The same two failures through the whole program, compared to the last character. The list of
    // connected adapters holds USB ports only, so ttyS0 is absent.
    const struct {
        const char* wanted;
        const char* message;
    } cases[] = {
        {"/Susb:0403:6001",
         "usb:0403:6001: 2 USB serial adapters match: {d}/ttyUSB0 (0403:6001, serial A50285BI), {d}/ttyUSB1 "
         "(0403:6001, serial A9X0QQ1); name one by its serial number (usb:VVVV:PPPP:SERIAL) or its path\n"},
        {"/Susb:X1", "usb:X1: no USB serial adapter matches; connected: {d}/ttyACM0 (2341:0043, serial 85735313), "
                     "{d}/ttyUSB0 (0403:6001, serial A50285BI), {d}/ttyUSB1 (0403:6001, serial A9X0QQ1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        SetUp();
        args({c.wanted, "/W1"});
        EXPECT_EQ(run(), EXIT_DEVICE);
        std::string expected = std::string("avrload: ") + c.message;
        // The fake /dev path is known only at run time, so {d} stands for it in the table. The
        // search restarts from the front after each replacement and ends when no {d} is left,
        // which requires that the path itself does not contain {d}.
        for (size_t at; (at = expected.find("{d}")) != std::string::npos;) expected.replace(at, 3, sys.dev());
        EXPECT_EQ(err, expected);
        TearDown();
    }
}

TEST_F(SerialList, MalformedUsbTextsAreRefusedBeforeAnythingIsOpened)
{
    tray();
    for (const char* wanted : {"/Susb:", "/Susb:0403:", "/Susb:0403:60", "/Susb:0403:6001:", "/Susb:040G:6001",
                               "/Susb:A:B", "/Susb:12:34:56", "/Susb:\"\"", "/Susb:\"12:34"}) {
        SCOPED_TRACE(wanted);
        SetUp();
        args({wanted});
        EXPECT_EQ(run(), EXIT_INPUT);
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find("write usb:SERIAL, usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL"), std::string::npos) << err;
        EXPECT_NE(err.find("a serial number with ':' goes behind the ids or in double quotes"), std::string::npos);
        TearDown();
    }
}

// Texts from the device reach the terminal escaped: a tab would split a
// column, an escape sequence would act on the terminal. UTF-8 stays as it is.
TEST_F(SerialList, TextsFromTheDeviceAreShownWithControlBytesEscaped)
{
    sys.usb("ttyUSB0", "1-1", "0403", "6001", "AB\tC\\D", "\x1b[2JEvil\x7f", "Gr\xc3\xbc\xc3\x9f\xc2\x9b\xff", "");
    args({"--list"});
    EXPECT_EQ(run(), EXIT_OK);
    EXPECT_EQ(out, sys.dev() +
                       "/ttyUSB0\t-\t0403:6001\tAB\\x09C\\\\D\t\\x1B[2JEvil\\x7F\tGr\xc3\xbc\xc3\x9f\\xC2\\x9B\\xFF\n");
    // The escaped form selects it, as --list shows it.
    err.clear();
    std::string path;
    EXPECT_EQ(device_locate("usb:AB\\x09C\\\\D", &path), 0) << err;
    EXPECT_EQ(path, sys.dev() + "/ttyUSB0");
}

// A serial number with ':' is everything behind the ids, or quoted.
TEST_F(SerialList, ASerialNumberWithAColonCanBeSelected)
{
    sys.usb("ttyUSB0", "1-1", "0403", "6001", "12:34:56", "FTDI", "FT232R USB UART", "");
    sys.usb("ttyUSB1", "1-2", "1a86", "7523", "ABCD:1234", "QinHeng", "USB Serial", "");
    const struct {
        const char* wanted;
        const char* path;
    } cases[] = {
        {"usb:0403:6001:12:34:56", "ttyUSB0"},     {"usb:\"12:34:56\"", "ttyUSB0"},
        {"usb:1a86:7523:ABCD:1234", "ttyUSB1"},    {"usb:\"ABCD:1234\"", "ttyUSB1"},  // not vendor ABCD, product 1234
        {"usb:0403:6001:\"12:34:56\"", "ttyUSB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        err.clear();
        std::string path;
        EXPECT_EQ(device_locate(c.wanted, &path), 0) << err;
        EXPECT_EQ(path, sys.dev() + "/" + c.path);
    }
}

}  // namespace
