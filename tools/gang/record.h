// avrload-gang --json=FILE: one line of JSON per board, appended as the board
// finishes, for a production line to keep.
#pragma once

#include <string>
#include <vector>

struct HashedFile {
    std::string name;
    std::string sha256;  // lower-case hex; "" when the file could not be read
};

// The HEX files the avrload options name (/P and /V), each once, with the
// SHA-256 of what they hold now.
std::vector<HashedFile> hash_passed_files(const std::vector<std::string>& passed);

// SHA-256 of a file in lower-case hex, "" when it cannot be read.
std::string sha256_of_file(const std::string& path);

struct BoardRecord {
    std::string port;
    std::string by_id, usb_serial;  // "" where not known
    std::string signature, part;    // from the Target line of the log; "" where none
    std::string result;
    int status = 0;
    int attempts = 0;
    double seconds = 0;
};

// The port's /dev/serial/by-id name and its adapter's USB serial number, as
// sysfs knows them.
void port_identity(const std::string& port, std::string* by_id, std::string* usb_serial);

// The record as one line, newline included; time is the UTC time of now.
std::string record_line(const BoardRecord& board, const std::vector<HashedFile>& files);

// The line in one write to a descriptor opened with O_APPEND: a crash leaves
// the file with whole lines only. false (errno set) when not all of it went.
bool append_record(int fd, const std::string& line);
