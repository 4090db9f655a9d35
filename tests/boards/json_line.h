// A small JSON reader for the tests of records written as JSON Lines.
#pragma once

#include <cctype>
#include <map>
#include <string>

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
            while (at_ < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' || s_[at_] == '-'))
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
