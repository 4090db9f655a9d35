// The fault matrix: whole debug-mode runs against the bootloader model under
// the virtual clock, one fault per run, in every phase of a run and in both
// directions of the line. Whatever goes wrong, a run must end within the
// time the protocol's timeouts allow, it must never end with status 0
// while the flash differs from the file, and never with status 2 (nothing
// changed) while the flash differs from what it was before the run.
//
// The rows are generated: a clean run is recorded first, its bytes are cut
// into the phases of a run, and every fault is put on the first, a middle
// and the last byte of each phase (and on the escapes of the streams).
//
// AVRLOAD_WRITE_RELIABILITY=<path> writes the observed table into that
// markdown file, between its matrix markers (docs/reliability.md).
#include "build_password.h"
#include "harness.h"
#include "pty.h"

#include "flash_file.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "sim_debug.h"
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- The line between the host and the model, watched ------------------------

// Records what crosses the line and, for the wake-up, damages one of the
// host's password bytes, which the model's own knobs cannot reach (they count
// from the acknowledgement on).
class TapLine final : public Line {
public:
    enum HostFault { NONE, DROP, CORRUPT, DUP };
    struct Event {
        bool sent;  // by the host; else taken by the host
        uint8_t byte;
        int64_t at_us;
    };

    TapLine(std::unique_ptr<Line> inner, HostFault fault = NONE, size_t fault_at = 0)
        : inner_(std::move(inner)), fault_(fault), fault_at_(fault_at)
    {}

    std::vector<Event> events;

    void set_format(uint32_t baud, uint8_t lcr) override { inner_->set_format(baud, lcr); }
    void set_modem(uint8_t mcr) override { inner_->set_modem(mcr); }
    void flush(bool rx, bool tx) override { inner_->flush(rx, tx); }
    bool tx_ready() override { return inner_->tx_ready(); }
    bool tx_empty() override { return inner_->tx_empty(); }
    void send(uint8_t byte) override
    {
        events.push_back({true, byte, clock_now_us()});
        const bool hit = ++sent_ == fault_at_;
        if (hit && fault_ == DROP) return;
        inner_->send(hit && fault_ == CORRUPT ? uint8_t(byte ^ 0x01) : byte);
        if (hit && fault_ == DUP) inner_->send(byte);
    }
    bool rx_ready() override { return inner_->rx_ready(); }
    uint8_t take() override
    {
        const bool there = inner_->rx_ready();
        const uint8_t byte = inner_->take();
        if (there) events.push_back({false, byte, clock_now_us()});
        return byte;
    }
    void wait(int64_t deadline_us, bool for_tx) override { inner_->wait(deadline_us, for_tx); }

private:
    std::unique_ptr<Line> inner_;
    HostFault fault_;
    size_t fault_at_;
    size_t sent_ = 0;
};

// ---- The phases of a run ---------------------------------------------------------

enum Phase {
    WAKE_UP,
    SILENT_CHECK,
    QUERY_VERSION,
    QUERY_SIGNATURE,
    QUERY_BUFFER,
    QUERY_FLASH,
    PROGRAM_STREAM,
    BLOCK_ACKS,
    END_PAIR,
    VERIFY_STREAM,
    PRINTED_CHECK,
    FINISH,
    PHASE_COUNT
};

const char* const phase_names[PHASE_COUNT] = {"wake-up",           "silent check",  "version query",  "signature query",
                                              "buffer size query", "size query",    "program stream", "block acks",
                                              "program end pair",  "verify stream", "printed check",  "finish"};

// A clean run's bytes, cut into phases. Positions count as the model's knobs
// do: received byte 1 is the first the host sends after the acknowledgement,
// transmitted byte 1 is the acknowledgement.
struct Recording {
    std::vector<uint8_t> rx;  // the session's bytes from the host
    std::vector<uint8_t> tx;  // the session's bytes to the host
    std::vector<Phase> rx_phase, tx_phase;
    std::vector<uint32_t> tx_after_rx;  // received bytes before each transmitted one
    std::vector<uint8_t> password;      // the attempt that woke the target
    std::vector<std::string> rx_label;  // what each received byte is
    int64_t elapsed_us = 0;
    uint32_t blocks = 0;  // block acknowledgements awaited

    std::vector<uint32_t> rx_in(Phase p) const { return positions(rx_phase, p); }
    std::vector<uint32_t> tx_in(Phase p) const { return positions(tx_phase, p); }

private:
    static std::vector<uint32_t> positions(const std::vector<Phase>& of, Phase p)
    {
        std::vector<uint32_t> v;
        for (size_t i = 0; i < of.size(); ++i)
            if (of[i] == p) v.push_back(uint32_t(i + 1));
        return v;
    }
};

std::string hex2(unsigned v)
{
    char text[8];
    snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

std::string hex4(unsigned v)
{
    char text[8];
    snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

// Cuts the host's session bytes along the frames it sends; false when the
// clean run did not send what a run sends.
bool cut_host_bytes(Recording* r, bool program, bool verify)
{
    const std::vector<uint8_t>& b = r->rx;
    r->rx_phase.assign(b.size(), PHASE_COUNT);
    r->rx_label.assign(b.size(), "");
    size_t i = 0;
    auto frame = [&](Phase p, uint8_t code, int crc_bytes) {
        if (i + 2 + crc_bytes > b.size() || b[i] != BYTE_COMMAND || b[i + 1] != code) return false;
        r->rx_phase[i] = r->rx_phase[i + 1] = p;
        r->rx_label[i] = "A6";
        r->rx_label[i + 1] = "code " + hex2(code);
        for (int k = 0; k < crc_bytes; ++k) {
            r->rx_phase[i + 2 + k] = p;
            r->rx_label[i + 2 + k] = k == 0 ? "CRC low" : "CRC high";
        }
        i += 2 + crc_bytes;
        return true;
    };
    auto stream = [&](Phase data, Phase end) {
        unsigned address = 0;
        while (i < b.size()) {
            if (b[i] == BYTE_ESCAPE && i + 1 < b.size() && b[i + 1] == 0xFF) {
                r->rx_phase[i] = r->rx_phase[i + 1] = end;
                r->rx_label[i] = "end A5";
                r->rx_label[i + 1] = "end FF";
                i += 2;
                return true;
            }
            if (b[i] == BYTE_ESCAPE) {
                r->rx_phase[i] = r->rx_phase[i + 1] = data;
                r->rx_label[i] = "escape A5 of " + hex4(address);
                r->rx_label[i + 1] = "data A5 at " + hex4(address);
                i += 2;
            } else {
                r->rx_phase[i] = data;
                r->rx_label[i] = "data " + hex2(b[i]) + " at " + hex4(address);
                i += 1;
            }
            ++address;
        }
        return false;
    };
    if (!frame(SILENT_CHECK, CMD_CHECK_CRC, 2)) return false;
    if (!frame(QUERY_VERSION, CMD_GET_VERSION, 0) || !frame(QUERY_SIGNATURE, CMD_GET_SIGNATURE, 0) ||
        !frame(QUERY_BUFFER, CMD_GET_BUFFER_SIZE, 0) || !frame(QUERY_FLASH, CMD_GET_FLASH_SIZE, 0))
        return false;
    if (program && (!frame(PROGRAM_STREAM, CMD_PROGRAM, 0) || !stream(PROGRAM_STREAM, END_PAIR))) return false;
    if (verify && (!frame(VERIFY_STREAM, CMD_VERIFY, 0) || !stream(VERIFY_STREAM, VERIFY_STREAM))) return false;
    if (!frame(PRINTED_CHECK, CMD_CHECK_CRC, 2) || !frame(FINISH, CMD_FINISH, 0)) return false;
    return i == b.size();
}

// Each byte the host took belongs to the phase of the last byte it had sent;
// the replies inside a program stream are its block acknowledgements.
void cut_target_bytes(Recording* r)
{
    r->tx_phase.clear();
    for (size_t k = 0; k < r->tx.size(); ++k) {
        const uint32_t before = r->tx_after_rx[k];
        Phase p = before == 0 ? WAKE_UP : r->rx_phase[before - 1];
        if (p == PROGRAM_STREAM) {
            p = BLOCK_ACKS;
            ++r->blocks;
        }
        r->tx_phase.push_back(p);
    }
}

// ---- The rows -----------------------------------------------------------------------

// What a run is asked to do, and what the target holds before it.
struct Mode {
    const char* name;
    bool program;
    bool verify;
    bool flash_differs;  // the target holds the file but for one byte; nothing programs it
};

const Mode modes[] = {
    {"/P /V", true, true, false},
    {"/P", true, false, false},
    {"/V, flash differs", false, true, true},
};
enum { MODE_PV, MODE_P, MODE_V_WRONG };

enum Direction { TO_TARGET, TO_HOST, NO_DIRECTION };
const char* const direction_names[] = {"host → target", "target → host", "–"};

struct Row {
    int mode;
    Phase phase;
    std::string what;  // the fault, as a reader should see it
    Direction direction;
    std::string where;  // which byte
    std::vector<sim::Fault> faults;
    std::string password;  // the target's, when it differs
    TapLine::HostFault host_fault = TapLine::NONE;
    size_t host_fault_at = 0;
};

struct Outcome {
    int status = -1;
    std::string verdicts;
    bool flash_ok = false;
    bool flash_untouched = false;  // the flash as it was before the run
    bool page0_erased = false;     // page 0 of the flash is all 0xFF
    int64_t elapsed_us = 0;
    int64_t longest_quiet_us = 0;  // the longest stretch without a byte either way
    std::string out;
};

// 600 bytes: four full blocks of an ATmega328P and a part. It holds a data
// A5 at a block end, and twice a data A5 right before a data FF, whose
// escape, once damaged, reads as an end pair: in the second block and in the
// last one. Machine code holds any pair of bytes; here the last block also
// holds A6 07, which a bootloader that took the stream for ended reads as a
// verify command and answers with AA (far enough behind the early end that
// the page write it starts does not make the bootloader miss it), and the
// fourth block holds A6 B3 (an unknown command, answered with A7).
std::vector<uint8_t> firmware()
{
    std::vector<uint8_t> image(600);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
    image[10] = image[11] = 0xA5;
    image[127] = 0xA5;
    image[0xC8] = 0xA5;
    image[0xC9] = 0xFF;
    image[0x210] = 0xA5;
    image[0x211] = 0xFF;
    image[0x24C] = 0xA6;
    image[0x24D] = 0x07;
    image[599] = 0x42;
    return image;
}

// The flash a verify-only run meets: the file but for one byte of the last
// block, behind every early end a damaged escape can make.
std::vector<uint8_t> flash_that_differs()
{
    std::vector<uint8_t> flash(sim::device_default().flash_size, 0xFF);
    const std::vector<uint8_t> image = firmware();
    std::copy(image.begin(), image.end(), flash.begin());
    flash[0x254] ^= 0x10;
    return flash;
}

sim::Fault knob(sim::FaultKind kind, uint32_t n, uint32_t value = 0, bool value_set = false)
{
    sim::Fault f{kind, n, value, value_set};
    return f;
}

// First, middle and last of a phase's positions, each once.
std::vector<uint32_t> spread(const std::vector<uint32_t>& positions)
{
    std::vector<uint32_t> picked;
    if (positions.empty()) return picked;
    for (uint32_t p : {positions.front(), positions[positions.size() / 2], positions.back()})
        if (std::find(picked.begin(), picked.end(), p) == picked.end()) picked.push_back(p);
    return picked;
}

// The first escape A5 in a phase at or after the given data address.
uint32_t escape_at(const Recording& r, Phase phase, unsigned address)
{
    for (uint32_t p : r.rx_in(phase))
        if (r.rx_label[p - 1] == "escape A5 of " + hex4(address)) return p;
    return 0;
}

std::string tx_label(const Recording& r, uint32_t k)
{
    const uint8_t b = r.tx[k - 1];
    std::string text = hex2(b);
    if (k == 1)
        text += " (acknowledgement)";
    else if (b == REPLY_BLOCK_ACCEPTED)
        text += " (block ack)";
    return text;
}

const sim::FaultKind drop_kind[2] = {sim::FaultKind::DropRx, sim::FaultKind::DropTx};
const sim::FaultKind corrupt_kind[2] = {sim::FaultKind::CorruptRx, sim::FaultKind::CorruptTx};
const sim::FaultKind dup_kind[2] = {sim::FaultKind::DupRx, sim::FaultKind::DupTx};

// The refusal a bootloader can make in each phase.
void add_refusal(std::vector<Row>* rows, const Recording& r, int mode, Phase p)
{
    Row row{mode, p, "", NO_DIRECTION, "", {}, ""};
    switch (p) {
    case WAKE_UP:
        row.what = "refusal: another password";
        row.password = "zZ99";
        break;
    case SILENT_CHECK:
    case PRINTED_CHECK:
        row.what = "refusal: no CRC check (A7)";
        row.faults = {knob(sim::FaultKind::NotImplemented, CMD_CHECK_CRC)};
        break;
    case QUERY_VERSION:
    case QUERY_SIGNATURE:
    case QUERY_BUFFER:
    case QUERY_FLASH: {
        static const uint8_t code[] = {
            0, 0, CMD_GET_VERSION, CMD_GET_SIGNATURE, CMD_GET_BUFFER_SIZE, CMD_GET_FLASH_SIZE};
        row.what = "refusal: answered AB";
        row.faults = {knob(sim::FaultKind::QueryError, code[p])};
        break;
    }
    case PROGRAM_STREAM:
        row.what = "refusal: no program command (A7)";
        row.faults = {knob(sim::FaultKind::NotImplemented, CMD_PROGRAM)};
        break;
    case BLOCK_ACKS:
        row.what = "refusal: block 2 answered AB";
        row.faults = {knob(sim::FaultKind::RefuseBlock, 2, 0xAB, true)};
        break;
    case END_PAIR:
        row.what = "refusal: last block answered AB";
        row.faults = {knob(sim::FaultKind::RefuseBlock, r.blocks + 1, 0xAB, true)};
        break;
    case VERIFY_STREAM:
        row.what = "refusal: no verify command (A7)";
        row.faults = {knob(sim::FaultKind::NotImplemented, CMD_VERIFY)};
        break;
    case FINISH:
        row.what = "refusal: no finish command (A7)";
        row.faults = {knob(sim::FaultKind::NotImplemented, CMD_FINISH)};
        break;
    default:
        return;
    }
    rows->push_back(row);
}

std::vector<Row> generate_rows(const Recording& r, int mode)
{
    std::vector<Row> rows;
    for (int pi = 0; pi < PHASE_COUNT; ++pi) {
        const Phase p = Phase(pi);
        if (!modes[mode].verify && p == VERIFY_STREAM) continue;
        if (!modes[mode].program && (p == PROGRAM_STREAM || p == BLOCK_ACKS || p == END_PAIR)) continue;
        // A byte of the phase dropped, corrupted (XOR 01) or doubled.
        for (int d = 0; d < 2; ++d) {
            std::vector<std::pair<uint32_t, std::string>> at;
            if (d == TO_TARGET && p == WAKE_UP) {
                for (uint32_t k : {1u, 4u}) at.push_back({k, "password byte " + std::to_string(k) + " of 4"});
            } else if (d == TO_TARGET) {
                for (uint32_t k : spread(r.rx_in(p)))
                    at.push_back({k, "rx " + std::to_string(k) + ": " + r.rx_label[k - 1]});
                if (p == PROGRAM_STREAM || p == VERIFY_STREAM)
                    for (unsigned address : {0x7Fu, 0xC8u, 0x210u})
                        if (uint32_t k = escape_at(r, p, address))
                            at.push_back({k, "rx " + std::to_string(k) + ": " + r.rx_label[k - 1]});
            } else {
                for (uint32_t k : spread(r.tx_in(p)))
                    at.push_back({k, "tx " + std::to_string(k) + ": " + tx_label(r, k)});
            }
            for (const auto& [k, where] : at) {
                const char* names[3] = {"dropped", "corrupted (XOR 01)", "duplicated"};
                for (int f = 0; f < 3; ++f) {
                    Row row{mode, p, std::string("byte ") + names[f], Direction(d), where, {}, ""};
                    if (d == TO_TARGET && p == WAKE_UP) {
                        row.host_fault = f == 0 ? TapLine::DROP : f == 1 ? TapLine::CORRUPT : TapLine::DUP;
                        row.host_fault_at = k;
                    } else {
                        const sim::FaultKind kind = f == 0 ? drop_kind[d] : f == 1 ? corrupt_kind[d] : dup_kind[d];
                        row.faults = {knob(kind, k)};
                    }
                    rows.push_back(row);
                }
            }
        }
        // Silence, and a burst of noise towards the host, from the phase's
        // first byte on (for the block acks: from the byte that completes
        // the first block).
        uint32_t from = 0;
        if (p != WAKE_UP) {
            const std::vector<uint32_t> own = r.rx_in(p);
            const std::vector<uint32_t> replies = r.tx_in(p);
            from = !own.empty() ? own.front() : replies.empty() ? 0 : r.tx_after_rx[replies.front() - 1];
            if (from == 0) continue;
        }
        const std::string anchor = p == WAKE_UP ? "from power-up" : "from rx " + std::to_string(from);
        rows.push_back(
            {mode, p, "silence from here on", NO_DIRECTION, anchor, {knob(sim::FaultKind::Silent, from)}, ""});
        const std::string after = p == WAKE_UP ? "after the acknowledgement" : "after rx " + std::to_string(from);
        rows.push_back(
            {mode, p, "noise burst, 16 bytes", TO_HOST, after, {knob(sim::FaultKind::Noise, from, 16, true)}, ""});
        add_refusal(&rows, r, mode, p);
    }
    return rows;
}

// ---- Running and judging ---------------------------------------------------------------

// The one fault no host can see: the verify verdict AB (the flash differs)
// turned into AA by one flipped bit on the way back. The replies carry no
// check of their own, and AA and AB differ in bit 0 alone.
bool verdict_flipped(const Row& row, const Recording& r)
{
    if (row.phase != VERIFY_STREAM || row.faults.size() != 1) return false;
    const sim::Fault& f = row.faults[0];
    return f.kind == sim::FaultKind::CorruptTx && f.n >= 1 && f.n <= r.tx.size() && r.tx[f.n - 1] == REPLY_ERROR &&
           (REPLY_ERROR ^ (f.value_set ? f.value : 0x01)) == REPLY_OK;
}

std::string verdict_of(const std::string& line)
{
    if (line.find("successful") != std::string::npos) return "successful";
    if (line.find("failed !") != std::string::npos) return "failed";
    return "unfinished";
}

// What the console said, in short: the wake-up, any device line that is not
// the clean run's, the transfers' verdicts with the last address shown, the
// CRC verdict; each marked where avrload said on stderr that it does not
// count (an answer that came too early, a check whose reply was out of step).
std::string summarize(const std::string& out, const std::string& err, const std::string& clean_out)
{
    std::vector<std::string> said;
    std::istringstream lines(out);
    std::string line;
    bool aborted = false;
    bool crc = false;
    while (std::getline(lines, line)) {
        if (line == "Aborted") aborted = true;
        for (const char* head : {"Bootloader ", "Target: ", "Buffer: ", "Size available: "})
            if (line.rfind(head, 0) == 0 && clean_out.find(line + "\n") == std::string::npos) said.push_back(line);
        for (const char* head : {"Program ", "Verify "}) {
            if (line.rfind(head, 0) != 0) continue;
            if (line == "Verify not implemented !") {
                said.push_back(line);
                continue;
            }
            const size_t last = line.rfind(" failed !") != std::string::npos     ? line.rfind(" failed !")
                                : line.rfind(" successful") != std::string::npos ? line.rfind(" successful")
                                                                                 : line.size();
            const std::string figure = last >= 4 ? line.substr(last - 4, 4) : "";
            const bool early = err.find(std::string("; the ") + (head[0] == 'P' ? "programming" : "verify") +
                                        " is not confirmed") != std::string::npos;
            said.push_back(std::string(head) + figure + " " + verdict_of(line) + (early ? " (answered early)" : ""));
        }
        if (line.rfind("CRC: ", 0) == 0) {
            said.push_back(line + (err.find("avrload: CRC check: ") != std::string::npos ? " (not counted)" : ""));
            crc = true;
        }
    }
    if (aborted) return "wake-up aborted";
    if (err.find("; nothing is sent") != std::string::npos) return "transfer refused";
    if (!crc) said.push_back("no CRC verdict");
    std::string text;
    for (const std::string& s : said) text += (text.empty() ? "" : "; ") + s;
    return text;
}

class FaultMatrix : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        char dir[] = "/tmp/avrload-matrix-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/fw.hex";
        std::ofstream(file_) << sim::flash_hex_text(firmware());
        expected_.assign(sim::device_default().flash_size, 0xFF);
        const std::vector<uint8_t> image = firmware();
        std::copy(image.begin(), image.end(), expected_.begin());
    }
    void TearDown() override
    {
        HostTest::TearDown();
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }

    // One run of avrload against a fresh target; the tap is left in *tap.
    Outcome run_once(const Row& row, const std::string& clean_out, TapLine** tap_out = nullptr)
    {
        HostTest::TearDown();
        HostTest::SetUp();
        sim::TargetConfig config;
        config.faults = row.faults;
        if (!row.password.empty()) config.password = row.password;
        auto target = std::make_shared<sim::Target>(config);
        const Mode& mode = modes[row.mode];
        if (mode.flash_differs) {
            const std::vector<uint8_t> flash = flash_that_differs();
            target->load_flash(flash.data(), flash.size());
        }
        const std::vector<uint8_t> flash_before = target->flash();
        auto tap = std::make_unique<TapLine>(sim_line_make(target), row.host_fault, row.host_fault_at);
        TapLine* t = tap.get();
        line_install(UART_NO_PORT, std::move(tap));
        std::vector<std::string> list = {"/D", "/W2"};
        if (mode.program) list.push_back("/P" + file_);
        if (mode.verify) list.push_back("/V" + file_);
        args(list);

        Outcome o;
        o.status = run();
        o.elapsed_us = clock_now_us();
        o.out = out;
        o.verdicts = summarize(out, err, clean_out);
        o.flash_ok = target->flash() == expected_;
        o.flash_untouched = target->flash() == flash_before;
        o.page0_erased = std::all_of(target->flash().begin(), target->flash().begin() + sim::device_default().page_size,
                                     [](uint8_t b) { return b == 0xFF; });
        int64_t last = 0;
        for (const TapLine::Event& e : t->events) {
            o.longest_quiet_us = std::max(o.longest_quiet_us, e.at_us - last);
            last = e.at_us;
        }
        o.longest_quiet_us = std::max(o.longest_quiet_us, o.elapsed_us - last);
        if (tap_out) *tap_out = t;
        return o;
    }

    // The clean run of a mode, cut into phases.
    bool record(int mode, Recording* r, std::string* clean_out)
    {
        TapLine* tap = nullptr;
        const Outcome o = run_once(Row{mode, WAKE_UP, "none", NO_DIRECTION, "", {}, ""}, "", &tap);
        // Clean, a verify of a flash that differs fails and nothing else.
        const bool differs = modes[mode].flash_differs;
        EXPECT_EQ(o.status, differs ? 1 : 0) << o.out;
        EXPECT_EQ(o.flash_ok, !differs);
        if (differs) {
            EXPECT_NE(o.out.find(" failed !\nCRC: o.k.\n"), std::string::npos) << o.out;
        }
        *clean_out = o.out;
        r->elapsed_us = o.elapsed_us;
        size_t ack = 0;
        while (ack < tap->events.size() && tap->events[ack].sent) ++ack;
        if (ack == tap->events.size() || tap->events[ack].byte != REPLY_OK || ack < 4) return false;
        for (size_t i = ack - 4; i < ack; ++i) r->password.push_back(tap->events[i].byte);
        for (size_t i = ack; i < tap->events.size(); ++i) {
            const TapLine::Event& e = tap->events[i];
            if (e.sent) {
                r->rx.push_back(e.byte);
            } else {
                r->tx.push_back(e.byte);
                r->tx_after_rx.push_back(uint32_t(r->rx.size()));
            }
        }
        if (!cut_host_bytes(r, modes[mode].program, modes[mode].verify)) return false;
        cut_target_bytes(r);
        return true;
    }

    // What the protocol allows a run to take: the clean run's time, plus
    // every wait that the run makes running to its timeout once: the
    // wake-up to its bound, the silent check, the four answers, each block
    // acknowledgement and the end pair, the verify reply and its verdict,
    // the printed check; and a tick of slack for each of those.
    static int64_t time_bound_us(const Recording& r, const Mode& mode)
    {
        int32_t ticks = 37;                                                // /W2
        ticks += TIMEOUT_REPLY;                                            // silent check
        ticks += 4 * TIMEOUT_REPLY;                                        // the queries
        if (mode.program) ticks += int32_t(r.blocks + 1) * TIMEOUT_BLOCK;  // block acks, end pair
        if (mode.verify) ticks += TIMEOUT_REPLY + TIMEOUT_BLOCK;           // verify reply, verdict
        ticks += TIMEOUT_REPLY;                                            // printed check
        ticks += 10 + int32_t(r.blocks);                                   // slack
        return r.elapsed_us + tick_us(ticks);
    }

    std::string dir_, file_;
    std::vector<uint8_t> expected_;
};

struct Judged {
    Row row;
    Outcome outcome;
};

// What the run left in the flash, in short. Page 0 is written last, so an
// update that broke off leaves it erased: no half of an application starts.
const char* flash_state(const Outcome& o)
{
    if (o.flash_ok) return "the file";
    if (o.flash_untouched) return "unchanged (wrong)";
    return o.page0_erased ? "partly written, page 0 erased" : "partly written";
}

std::string markdown(const std::vector<Judged>& all)
{
    std::ostringstream md;
    size_t zero_ok = 0, nonzero_ok = 0, nonzero_bad = 0, zero_bad = 0, two_changed = 0;
    for (const Judged& j : all) {
        const bool zero = j.outcome.status == 0;
        (zero ? (j.outcome.flash_ok ? zero_ok : zero_bad) : (j.outcome.flash_ok ? nonzero_ok : nonzero_bad))++;
        if (j.outcome.status == 2 && !j.outcome.flash_untouched) ++two_changed;
    }
    md << "Rows: " << all.size() << ". Status 0 with the flash right: " << zero_ok
       << "; non-zero with the flash right: " << nonzero_ok << "; non-zero with the flash wrong: " << nonzero_bad
       << "; **status 0 with the flash wrong: " << zero_bad << "**; **status 2 with the flash changed: " << two_changed
       << "**.\n\n";
    md << "| # | files | phase | fault | direction | byte | stdout verdicts | exit | flash | time (s) |\n";
    md << "|---|---|---|---|---|---|---|---|---|---|\n";
    int n = 0;
    for (const Judged& j : all) {
        char seconds[16];
        snprintf(seconds, sizeof seconds, "%.2f", double(j.outcome.elapsed_us) / 1e6);
        md << "| " << ++n << " | " << modes[j.row.mode].name << " | " << phase_names[j.row.phase] << " | " << j.row.what
           << " | " << direction_names[j.row.direction] << " | " << j.row.where << " | " << j.outcome.verdicts << " | "
           << j.outcome.status << " | " << flash_state(j.outcome) << " | " << seconds << " |\n";
    }
    return md.str();
}

// Puts the table between the markers of the document (or makes a document
// that is only the table).
void write_table(const std::string& path, const std::string& table)
{
    const std::string begin = "<!-- fault matrix: begin (generated by tests/reliability/fault_matrix_test.cpp) -->\n";
    const std::string end = "<!-- fault matrix: end -->\n";
    std::string doc;
    {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        doc = all.str();
    }
    const size_t from = doc.find(begin);
    const size_t to = doc.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from)
        doc += "\n" + begin + table + end;
    else
        doc.replace(from, to + end.size() - from, begin + table + end);
    std::ofstream(path) << doc;
}

TEST_F(FaultMatrix, NoFaultEndsInSuccessWithAWrongFlashOrWaitsPastTheTimeouts)
{
    std::vector<Judged> all;
    for (int mode : {MODE_PV, MODE_P, MODE_V_WRONG}) {
        Recording r;
        std::string clean_out;
        ASSERT_TRUE(record(mode, &r, &clean_out)) << clean_out;
        // The knobs count what the model counts.
        ASSERT_EQ(r.password, build_password_bytes());
        ASSERT_EQ(r.blocks, modes[mode].program ? 4u : 0u);
        ASSERT_EQ(r.tx_in(END_PAIR).size(), modes[mode].program ? 1u : 0u);

        const int64_t bound = time_bound_us(r, modes[mode]);
        // A wait for one byte ends at its timeout's tick boundary; the line
        // time of the bytes around it comes on top.
        const int64_t longest_wait = tick_us(TIMEOUT_BLOCK) + 2000;
        for (const Row& row : generate_rows(r, mode)) {
            const Outcome o = run_once(row, clean_out);
            SCOPED_TRACE(std::string(modes[mode].name) + ", " + phase_names[row.phase] + ", " + row.what + ", " +
                         direction_names[row.direction] + ", " + row.where);
            EXPECT_LE(o.elapsed_us, bound) << o.out;
            EXPECT_LE(o.longest_quiet_us, longest_wait) << o.out;
            // Status 0 says the flash is the file's. The one exception no
            // host can see: a verify-only run whose verdict AB was flipped to
            // AA on the way back (nothing it sent was damaged, so the CRC
            // check agrees); any run that programs must not pass a wrong flash.
            if (o.status == 0 && !o.flash_ok) {
                EXPECT_TRUE(verdict_flipped(row, r) && !modes[row.mode].program) << o.out;
            }
            // Status 2 says nothing was changed: the flash must be what it was.
            if (o.status == 2) {
                EXPECT_TRUE(o.flash_untouched) << o.out;
            }
            // A completed run is 0 or 1; 2 and 3 are a transfer refused
            // because the device information was garbled (a size that does
            // not fit, or one not told), and then not a page is touched; an
            // unanswered wake-up is 254 and nothing else.
            EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == 2 || o.status == 3 || o.status == 254)
                << o.status << "\n"
                << o.out;
            if (o.status == 2 || o.status == 3) {
                EXPECT_EQ(o.verdicts, "transfer refused") << o.out;
                EXPECT_TRUE(o.flash_untouched) << o.out;
            }
            if (o.status == 254) {
                EXPECT_EQ(o.verdicts, "wake-up aborted");
            }
            all.push_back({row, o});
        }
    }

    auto find = [&](int mode, Phase p, const std::string& what, const std::string& where) -> const Outcome* {
        for (const Judged& j : all)
            if (j.row.mode == mode && j.row.phase == p && j.row.what == what &&
                j.row.where.find(where) != std::string::npos)
                return &j.outcome;
        return nullptr;
    };
    // A data byte damaged on the way and acknowledged all the same: when
    // nothing is verified only the CRC check sees it.
    const Outcome* acked = find(MODE_P, PROGRAM_STREAM, "byte corrupted (XOR 01)", ": data ");
    ASSERT_NE(acked, nullptr);
    EXPECT_NE(acked->out.find(" successful\n"), std::string::npos) << acked->out;
    EXPECT_NE(acked->out.find("CRC: error !\n"), std::string::npos) << acked->out;
    EXPECT_EQ(acked->status, 1);
    EXPECT_FALSE(acked->flash_ok);
    // A doubled block acknowledgement puts the host a block ahead of the
    // bootloader: the run must not end well.
    const Outcome* doubled = find(MODE_P, BLOCK_ACKS, "byte duplicated", "tx ");
    ASSERT_NE(doubled, nullptr);
    EXPECT_NE(doubled->status, 0) << doubled->out;
    // A lost acknowledgement of the password keeps the host at the wake-up
    // until its bound.
    const Outcome* lost_ack = find(MODE_PV, WAKE_UP, "byte dropped", "tx 1");
    ASSERT_NE(lost_ack, nullptr);
    EXPECT_EQ(lost_ack->status, 254);

    if (const char* path = getenv("AVRLOAD_WRITE_RELIABILITY")) write_table(path, markdown(all));
}

#ifdef AVRLOAD_SIM_BINARY
// ---- The same faults over a pseudo-terminal --------------------------------------------

// Host bytes sent before the first byte came back, from the wire trace. Over
// a real line the wake-up may send the password once more after the target
// woke, before its acknowledgement is in; those bytes count for the target's
// knobs, and shift every position by four.
size_t bytes_before_first_answer(const std::string& trace)
{
    std::istringstream lines(trace);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tick, direction, byte;
        if (!(words >> tick >> direction) || (direction != "tx" && direction != "rx")) continue;
        if (direction == "rx") return count;
        while (words >> byte) ++count;
    }
    return count;
}

std::string without_marks(std::string verdicts)
{
    for (const char* mark : {" (answered early)", " (not counted)"})
        for (size_t at; (at = verdicts.find(mark)) != std::string::npos;) verdicts.erase(at, strlen(mark));
    return verdicts;
}

std::string fault_texts(const std::vector<sim::Fault>& faults)
{
    std::string text;
    for (const sim::Fault& f : faults) text += (text.empty() ? "" : ",") + sim::fault_text(f);
    return text;
}

// A row of the matrix as chosen for the pseudo-terminal.
struct Pick {
    int mode;
    Phase phase;
    const char* what;
    const char* where;  // part of the row's byte column
};

TEST_F(FaultMatrix, ASubsetBehavesTheSameOverAPseudoTerminalThroughAvrloadSim)
{
    // The rows that matter most and need no 180-tick wait: a damaged data
    // byte only the CRC sees, a doubled block acknowledgement, early ends
    // of both streams, noise, refusals, a lost acknowledgement of the
    // password, a damaged answer, a lost CRC verdict. The early ends are the
    // ones far from the end of their stream: in real time an early answer
    // that comes within the last few bytes may still be on its way when the
    // host looks (see docs/reliability.md), which the virtual clock never
    // shows.
    const Pick picks[] = {
        {MODE_P, PROGRAM_STREAM, "byte corrupted (XOR 01)", ": data "},
        {MODE_P, BLOCK_ACKS, "byte duplicated", "tx "},
        {MODE_P, PROGRAM_STREAM, "byte dropped", "escape A5 of 00C8"},
        {MODE_V_WRONG, VERIFY_STREAM, "byte dropped", "escape A5 of 00C8"},
        {MODE_V_WRONG, VERIFY_STREAM, "byte duplicated", "escape A5 of 00C8"},
        {MODE_PV, QUERY_VERSION, "noise burst, 16 bytes", "after rx"},
        {MODE_PV, BLOCK_ACKS, "refusal: block 2 answered AB", ""},
        {MODE_PV, VERIFY_STREAM, "refusal: no verify command (A7)", ""},
        {MODE_PV, QUERY_SIGNATURE, "byte corrupted (XOR 01)", "tx 11"},
        {MODE_PV, WAKE_UP, "byte dropped", "tx 1:"},
        {MODE_P, PRINTED_CHECK, "byte dropped", "tx "},
    };
    const std::string saved = dir_ + "/saved.hex";
    const std::string loaded = dir_ + "/loaded.hex";
    std::string error;
    ASSERT_TRUE(sim::flash_save(loaded, flash_that_differs(), &error)) << error;

    for (const Pick& pick : picks) {
        Recording r;
        std::string clean_out;
        ASSERT_TRUE(record(pick.mode, &r, &clean_out));
        const Row* row = nullptr;
        const std::vector<Row> rows = generate_rows(r, pick.mode);
        for (const Row& candidate : rows)
            if (candidate.phase == pick.phase && candidate.what == pick.what &&
                candidate.where.find(pick.where) != std::string::npos) {
                row = &candidate;
                break;
            }
        ASSERT_NE(row, nullptr) << pick.what << " " << pick.where;
        SCOPED_TRACE(std::string(modes[pick.mode].name) + ", " + phase_names[row->phase] + ", " + row->what + ", " +
                     row->where);
        const Outcome here = run_once(*row, clean_out);
        const int64_t bound = time_bound_us(r, modes[pick.mode]);

        // Up to three tries, for a wake-up that sent the password once more.
        bool compared = false;
        for (int attempt = 0; attempt < 3 && !compared; ++attempt) {
            std::remove(saved.c_str());
            std::vector<std::string> sim_args = {"--quiet", "--save", saved, "--timeout", "120"};
            if (!row->faults.empty()) sim_args.insert(sim_args.end(), {"--fault", fault_texts(row->faults)});
            if (modes[pick.mode].flash_differs) sim_args.insert(sim_args.end(), {"--load", loaded});
            SimProcess sim(sim_args);
            ASSERT_NE(sim.path(), "");
            std::vector<std::string> host = {"/S" + sim.path(), "/W2", "/T"};
            if (modes[pick.mode].program) host.push_back("/P" + file_);
            if (modes[pick.mode].verify) host.push_back("/V" + file_);
            const auto start = std::chrono::steady_clock::now();
            const Ran ran = run_binary(AVRLOAD_BINARY, host, nullptr, 60000);
            const int64_t took_us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            sim.stop();
            if (ran.status != 254 && bytes_before_first_answer(ran.err) != 4) continue;

            std::vector<uint8_t> flash(expected_.size(), 0xFF);
            ASSERT_TRUE(sim::flash_load(saved, &flash, &error)) << error;
            const bool flash_ok = flash == expected_;
            const std::vector<uint8_t> before =
                modes[pick.mode].flash_differs ? flash_that_differs() : std::vector<uint8_t>(expected_.size(), 0xFF);
            if (ran.status == 2) {
                EXPECT_EQ(flash, before) << "status 2 with a changed flash\n" << ran.out;
            }
            // Real time: the protocol's bound, and a second for starting
            // two programs and the pseudo-terminal's own delays.
            EXPECT_LE(took_us, bound + 1000000) << ran.out;
            if (ran.status == 0) {
                EXPECT_TRUE(flash_ok) << ran.out;
            }
            EXPECT_EQ(ran.status, here.status) << ran.out << "\nin process:\n" << here.out;
            // Whether a stray byte had arrived by the time the host looked
            // is a matter of real time; what is printed and the status are not.
            EXPECT_EQ(without_marks(summarize(ran.out, ran.err, clean_out)), without_marks(here.verdicts)) << ran.out;
            EXPECT_EQ(flash_ok, here.flash_ok);
            compared = true;
        }
        EXPECT_TRUE(compared) << "every try sent the password again after the target woke";
    }
}
#endif

}  // namespace
