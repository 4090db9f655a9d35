// The record of each board, as JSON Lines. SHA-256 comes from nettle (the
// GNU crypto library Debian ships as libnettle8), not a hand-written one.
#include "record.h"

#include "platform/serial_list.h"

#include <nettle/sha2.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A JSON string: quotes, backslashes and control bytes escaped; other
// bytes as they are (file names and device texts are UTF-8 on Debian).
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string text_or_null(const std::string& text) { return text.empty() ? "null" : quoted(text); }

// /Pfile, -pfile, /Vfile ...: the file behind the letter.
bool file_option(const std::string& arg, std::string* name)
{
    if (arg.size() < 3 || (arg[0] != '/' && arg[0] != '-')) return false;
    const char letter = char(std::toupper(static_cast<unsigned char>(arg[1])));
    if (letter != 'P' && letter != 'V') return false;
    *name = arg.substr(2);
    return true;
}

std::string real_path(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

}  // namespace

std::string sha256_of_file(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    sha256_ctx ctx;
    sha256_init(&ctx);
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) sha256_update(&ctx, n, buffer);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return "";
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string hex;
    for (uint8_t b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", unsigned(b));
        hex += two;
    }
    return hex;
}

std::vector<HashedFile> hash_passed_files(const std::vector<std::string>& passed)
{
    std::vector<HashedFile> files;
    std::string name;
    for (const std::string& arg : passed) {
        if (!file_option(arg, &name)) continue;
        bool seen = false;
        for (const HashedFile& f : files) seen = seen || f.name == name;
        if (!seen) files.push_back({name, sha256_of_file(name)});
    }
    return files;
}

void port_identity(const std::string& port, std::string* by_id, std::string* usb_serial)
{
    std::string path = port;
    if (port.compare(0, 4, "usb:") == 0) {
        std::string why;
        path = usb_resolve(port.c_str(), &why);
        if (path.empty()) return;
    }
    const std::string real = real_path(path);
    for (const SerialPortInfo& p : serial_ports()) {
        if (real_path(p.path) != real) continue;
        *by_id = p.by_id;
        *usb_serial = p.serial;
        return;
    }
}

std::string record_line(const BoardRecord& b, const std::vector<HashedFile>& files)
{
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", b.seconds);

    std::string line = "{\"time\":" + quoted(when) + ",\"port\":" + quoted(b.port) +
                       ",\"by_id\":" + text_or_null(b.by_id) + ",\"usb_serial\":" + text_or_null(b.usb_serial) +
                       ",\"signature\":" + text_or_null(b.signature) + ",\"part\":" + text_or_null(b.part) +
                       ",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
        line += std::string(i ? "," : "") + "{\"name\":" + quoted(files[i].name) +
                ",\"sha256\":" + text_or_null(files[i].sha256) + "}";
    line += "],\"result\":" + quoted(b.result) + ",\"status\":" + std::to_string(b.status) +
            ",\"attempts\":" + std::to_string(b.attempts) + ",\"seconds\":" + seconds + "}\n";
    return line;
}

bool append_record(int fd, const std::string& line)
{
    const ssize_t n = write(fd, line.data(), line.size());
    return n == ssize_t(line.size());
}
