// avrload-gang --json=FILE over avrload-sim targets: each board's line parsed
// back as JSON, a board whose avrload is killed in the middle of its run, the
// gang itself killed, and --expect passed on to every board.
#include "flash_file.h"
#include "pty.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

namespace {

#ifdef AVRLOAD_GANG_BINARY
const char* const GANG = AVRLOAD_GANG_BINARY;
#else
const char* const GANG = nullptr;
#endif

// A small JSON reader, strict enough to refuse a cut line: one object per
// line, its members' values kept as text (strings unescaped) and arrays of
// objects flattened as "key[i].member".
class JsonLine {
public:
    explicit JsonLine(const std::string& text) : s_(text) { ok_ = object("") && (skip(), at_ == s_.size()); }
    bool ok() const { return ok_; }
    bool has(const std::string& key) const { return values_.count(key) != 0; }
    std::string operator[](const std::string& key) const { return has(key) ? values_.at(key) : "<absent>"; }

private:
    void skip()
    {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    bool eat(char c)
    {
        skip();
        if (at_ >= s_.size() || s_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool string(std::string* out)
    {
        if (!eat('"')) return false;
        out->clear();
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (at_ >= s_.size()) return false;
                c = s_[at_++];
                if (c == 'u') {
                    if (at_ + 4 > s_.size()) return false;
                    c = char(std::stoi(s_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                } else if (c == 'n') {
                    c = '\n';
                } else if (c != '"' && c != '\\' && c != '/') {
                    return false;
                }
            }
            *out += c;
        }
        return eat('"');
    }
    bool value(const std::string& key)
    {
        skip();
        if (at_ >= s_.size()) return false;
        std::string text;
        if (s_[at_] == '"') {
            if (!string(&text)) return false;
        } else if (s_[at_] == '{') {
            return object(key + ".");
        } else if (s_[at_] == '[') {
            ++at_;
            int n = 0;
            if (eat(']')) return true;
            do {
                if (!value(key + "[" + std::to_string(n++) + "]")) return false;
            } while (eat(','));
            values_[key + ".size"] = std::to_string(n);
            return eat(']');
        } else {
            const size_t start = at_;
            while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' ||
                                       s_[at_] == '-'))
                ++at_;
            text = s_.substr(start, at_ - start);
            if (text.empty()) return false;
        }
        values_[key] = text;
        return true;
    }
    bool object(const std::string& prefix)
    {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        do {
            std::string key;
            if (!string(&key) || !eat(':') || !value(prefix + key)) return false;
        } while (eat(','));
        return eat('}');
    }
    std::string s_;
    size_t at_ = 0;
    bool ok_ = false;
    std::map<std::string, std::string> values_;
};

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string sha256sum(const std::string& path)
{
    const Ran r = run_binary("/bin/sh", {"-c", "sha256sum '" + path + "'"});
    return r.out.substr(0, 64);
}

// The avrload runs the gang has started, once there are `count` of them.
std::vector<pid_t> runs_of(pid_t gang, size_t count)
{
    const std::string children = "/proc/" + std::to_string(gang) + "/task/" + std::to_string(gang) + "/children";
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(children);
        std::vector<pid_t> pids;
        for (pid_t p; in >> p;) pids.push_back(p);
        if (pids.size() >= count) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

class GangRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SIM || !GANG) GTEST_SKIP() << "avrload-sim or avrload-gang was not built";
        char dir[] = "/tmp/avrload-record-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        std::vector<uint8_t> image(300);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
        hex_ = dir_ + "/fw \"1\".hex";  // a name that needs escaping in JSON
        std::ofstream(hex_) << sim::flash_hex_text(image);
        json_ = dir_ + "/record.jsonl";
    }
    void TearDown() override
    {
        sims_.clear();
        if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) {}
    }
    std::string target(const std::string& fault = "", const std::string& device = "")
    {
        std::vector<std::string> args{"--quiet", "--timeout", "60"};
        if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
        if (!device.empty()) args.insert(args.end(), {"--device", device});
        sims_.push_back(std::make_unique<SimProcess>(args));
        return sims_.back()->path();
    }
    std::string dir_, hex_, json_;
    std::vector<std::unique_ptr<SimProcess>> sims_;
};

// One line per board, each whole JSON with every field; a board whose avrload
// is killed while it waits for its bootloader has its line too.
TEST_F(GangRecord, EachBoardHasAWholeLineAKilledOneToo)
{
    const std::string good = target(), silent = target("silent:0");
    const Ran r = run_binary(
        GANG, {"--json=" + json_, "--log-dir=" + dir_ + "/logs", good, silent, "--", "/P" + hex_, "/V" + hex_},
        [&](pid_t gang) {
            runs_of(gang, 2);
            // The good board is done in a tenth of a second; then the silent one's run is killed.
            for (int i = 0; i < 500 && lines_of(json_).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (pid_t p : runs_of(gang, 1)) kill(p, SIGKILL);
        },
        60000);
    EXPECT_EQ(r.status, 137) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(json_);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    std::map<std::string, JsonLine> by_port;
    for (const std::string& line : lines) {
        JsonLine record(line);
        ASSERT_TRUE(record.ok()) << line;
        by_port.emplace(record["port"], record);
    }
    ASSERT_EQ(by_port.count(good), 1u);
    ASSERT_EQ(by_port.count(silent), 1u);
    const JsonLine& ok = by_port.at(good);
    EXPECT_EQ(ok["result"], "ok");
    EXPECT_EQ(ok["status"], "0");
    EXPECT_EQ(ok["attempts"], "1");
    EXPECT_EQ(ok["signature"], "1E950F");
    EXPECT_EQ(ok["part"], "ATmega328P");
    EXPECT_EQ(ok["by_id"], "null") << "a pseudo-terminal has no by-id name";
    EXPECT_EQ(ok["usb_serial"], "null");
    EXPECT_EQ(ok["files.size"], "1") << "/P and /V name one file";
    EXPECT_EQ(ok["files[0].name"], hex_);
    EXPECT_EQ(ok["files[0].sha256"], sha256sum(hex_));
    EXPECT_GT(std::stod(ok["seconds"]), 0.0);
    EXPECT_TRUE(std::regex_match(ok["time"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << ok["time"];
    const JsonLine& killed = by_port.at(silent);
    EXPECT_EQ(killed["result"], "killed");
    EXPECT_EQ(killed["status"], "137");
    EXPECT_EQ(killed["signature"], "null");
    EXPECT_EQ(killed["part"], "null");
}

// A second gang appends to the same record; one killed itself leaves the
// lines written before whole, and nothing of the board it did not finish.
TEST_F(GangRecord, AppendsAndAKilledGangLeavesWholeLines)
{
    const std::string good = target(), silent = target("silent:0");
    Ran first = run_binary(GANG, {"--json=" + json_, "--log-dir=" + dir_ + "/logs", good, "--", "/P" + hex_});
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<pid_t> orphans;
    const Ran r = run_binary(GANG, {"--json=" + json_, "--log-dir=" + dir_ + "/logs", good, silent, "--", "/P" + hex_},
                             [&](pid_t gang) {
                                 runs_of(gang, 2);
                                 for (int i = 0; i < 500 && lines_of(json_).size() < 2; ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 orphans = runs_of(gang, 1);
                                 kill(gang, SIGKILL);
                             });
    EXPECT_EQ(r.status, 137);
    for (pid_t p : orphans) kill(p, SIGTERM);  // the silent board's avrload, left without its gang
    const std::vector<std::string> lines = lines_of(json_);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        JsonLine record(line);
        EXPECT_TRUE(record.ok()) << line;
        EXPECT_EQ(record["port"], good);
    }
    std::ifstream in(json_, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(whole.back(), '\n');
}

// --expect is passed on: the board with another chip is refused with 3 and
// told apart from a missing device; the right one runs.
TEST_F(GangRecord, ExpectIsPassedOnToEveryBoard)
{
    const std::string small = target("", "ATmega168"), right = target();
    const Ran r = run_binary(GANG, {"--json=" + json_, "--expect=ATmega328P", "--log-dir=" + dir_ + "/logs", small,
                                    right, "--", "/W10", "/P" + hex_});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::map<std::string, JsonLine> by_port;
    for (const std::string& line : lines_of(json_)) by_port.emplace(JsonLine(line)["port"], JsonLine(line));
    ASSERT_EQ(by_port.size(), 2u);
    EXPECT_EQ(by_port.at(small)["result"], "wrong-mcu");
    EXPECT_EQ(by_port.at(small)["status"], "3");
    EXPECT_EQ(by_port.at(small)["part"], "ATmega168");
    EXPECT_EQ(by_port.at(right)["result"], "ok");
    EXPECT_NE(r.out.find("wrong-mcu exit 3"), std::string::npos) << r.out;
}

TEST_F(GangRecord, ARecordFileThatCannotBeOpenedRunsNothing)
{
    const std::string good = target();
    const Ran r = run_binary(GANG, {"--json=" + dir_ + "/no/such/dir/r.jsonl", good, "--", "/P" + hex_});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("--json: " + dir_ + "/no/such/dir/r.jsonl: No such file or directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
