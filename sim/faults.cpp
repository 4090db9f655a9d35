// The text form of faults: KIND[:N[:VALUE]], several separated by commas.
#include "target.h"

#include <cstdio>

namespace sim {

namespace {

// Which numbers the N part of a fault may hold: Count starts at 1, CountFrom0 also takes 0, Code
// ends at 7 and Query at 3. With None there is no N part, and a VALUE would follow the name
// directly.
enum class Arg { None, Count, CountFrom0, Code, Query };
enum class Value { None, Byte, Reply, Number, Signature };

// One row per fault name drives parsing, printing and the help text, so a new fault of an existing
// form needs only a row here. The help text must begin with the form followed by a space, because
// form_of cuts it there for the error messages.
struct Syntax {
    const char* name;
    FaultKind kind;
    Arg n;
    Value value;
    bool value_required;
    const char* help;
};

const Syntax syntaxes[] = {
    {"drop-rx", FaultKind::DropRx, Arg::Count, Value::None, false, "drop-rx:N             received byte N is lost"},
    {"drop-tx", FaultKind::DropTx, Arg::Count, Value::None, false, "drop-tx:N             transmitted byte N is lost"},
    {"corrupt-rx", FaultKind::CorruptRx, Arg::Count, Value::Byte, false,
     "corrupt-rx:N[:XX]     received byte N arrives XORed with hex XX (01)"},
    {"corrupt-tx", FaultKind::CorruptTx, Arg::Count, Value::Byte, false,
     "corrupt-tx:N[:XX]     transmitted byte N arrives XORed with hex XX (01)"},
    {"dup-rx", FaultKind::DupRx, Arg::Count, Value::None, false, "dup-rx:N              received byte N arrives twice"},
    {"dup-tx", FaultKind::DupTx, Arg::Count, Value::None, false,
     "dup-tx:N              transmitted byte N arrives twice"},
    {"silent", FaultKind::Silent, Arg::CountFrom0, Value::None, false,
     "silent:N              dead from received byte N on; 0: never wakes"},
    {"noise", FaultKind::Noise, Arg::CountFrom0, Value::Number, false,
     "noise:N[:COUNT]       COUNT (8) noise bytes to the host after received\n"
     "                      byte N; 0: right after the acknowledgement"},
    {"refuse-block", FaultKind::RefuseBlock, Arg::Count, Value::Reply, false,
     "refuse-block:N[:XX]   program block N is not written and answered with\n"
     "                      hex XX (AB) instead of A9; none: no answer"},
    {"refuse-verify", FaultKind::NotImplemented, Arg::None, Value::None, false,
     "refuse-verify         the verify command is answered with A7"},
    {"not-implemented", FaultKind::NotImplemented, Arg::Code, Value::None, false,
     "not-implemented:C     command code C (0-7) is answered with A7"},
    {"query-error", FaultKind::QueryError, Arg::Query, Value::None, false,
     "query-error:C         query C (0-3) is answered with AB"},
    {"query-malformed", FaultKind::QueryMalformed, Arg::Query, Value::None, false,
     "query-malformed:C     the answer to query C ends in 55, not AA"},
    {"query-silent", FaultKind::QuerySilent, Arg::Query, Value::None, false,
     "query-silent:C        query C gets no answer"},
    {"collide", FaultKind::Collide, Arg::Count, Value::Byte, false,
     "collide:N[:XX]        one-wire: the target drives the line during received\n"
     "                      byte N, heard ANDed with hex XX (0F) by both ends"},
    {"signature", FaultKind::Signature, Arg::None, Value::Signature, true,
     "signature:XXXXXX      the signature query reports hex XXXXXX"},
};

bool parse_decimal(std::string_view text, uint32_t* out)
{
    // Nine digits give at most 999999999, which fits in 32 bits, so the loop cannot overflow. *out
    // is written only on success.
    if (text.empty() || text.size() > 9) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    *out = value;
    return true;
}

bool parse_hex(std::string_view text, size_t max_digits, uint32_t* out)
{
    // The prefix does not count towards max_digits: "0x1F" passes with a limit of 2. A bare "0x"
    // keeps its x and fails in the loop.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > max_digits) return false;
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
}

const Syntax* syntax_of(std::string_view name)
{
    for (const Syntax& s : syntaxes)
        if (name == s.name) return &s;
    return nullptr;
}

// The part of the help before the first space, such as "corrupt-rx:N[:XX]".
std::string form_of(const Syntax& syntax)
{
    std::string help = syntax.help;
    return help.substr(0, help.find(' '));
}

// Reads VALUE by the rule of the row. The caller has already set value_set, which only "none"
// takes back. A failed call may leave a number out of range in fault->value, so the fault must
// then be dropped.
bool parse_value(const Syntax& syntax, std::string_view text, Fault* fault)
{
    switch (syntax.value) {
    case Value::None:
        return false;
    case Value::Byte:
        return parse_hex(text, 2, &fault->value);
    case Value::Reply:
        if (text == "none") {
            fault->value_set = false;
            return true;
        }
        return parse_hex(text, 2, &fault->value);
    case Value::Number:
        return parse_decimal(text, &fault->value) && fault->value >= 1 && fault->value <= 65536;
    case Value::Signature:
        return parse_hex(text, 6, &fault->value);
    }
    return false;
}

bool parse_one(std::string_view text, Fault* out, std::string* error)
{
    std::vector<std::string_view> parts;
    // Cuts at each colon: "noise:4:10" gives "noise", "4" and "10". A trailing colon leaves an
    // empty last part, which is refused later as a number, a value or a part too many.
    for (size_t colon; (colon = text.find(':')) != std::string_view::npos; text.remove_prefix(colon + 1))
        parts.push_back(text.substr(0, colon));
    parts.push_back(text);

    const Syntax* syntax = syntax_of(parts[0]);
    std::string quoted = "fault \"" + std::string(parts[0]) + "\"";
    if (!syntax) {
        *error = "unknown " + quoted + " (--help lists the faults)";
        return false;
    }
    std::string form = form_of(*syntax);
    Fault fault{syntax->kind};
    // This default stands when VALUE is left out, so "refuse-block:3" is later printed as
    // "refuse-block:3:AB".
    if (syntax->kind == FaultKind::RefuseBlock) {
        fault.value = 0xAB;  // refused with an error reply unless told otherwise
        fault.value_set = true;
    }
    if (syntax->kind == FaultKind::NotImplemented && syntax->n == Arg::None) fault.n = 7;  // refuse-verify

    // Index of the part that would be VALUE: 1 for a fault without N, as in "signature:XXXXXX",
    // and 2 once N has been read.
    size_t next = 1;
    if (syntax->n != Arg::None) {
        if (parts.size() < 2) {
            *error = quoted + " needs a number: " + form;
            return false;
        }
        uint32_t n = 0;
        bool ok = parse_decimal(parts[1], &n);
        if (syntax->n == Arg::Count) ok = ok && n >= 1;
        if (syntax->n == Arg::Code) ok = ok && n <= 7;
        if (syntax->n == Arg::Query) ok = ok && n <= 3;
        if (!ok) {
            *error = quoted + ": \"" + std::string(parts[1]) + "\" is not a valid number here: " + form;
            return false;
        }
        fault.n = n;
        next = 2;
    }
    if (parts.size() > next) {
        if (syntax->value == Value::None || parts.size() > next + 1) {
            *error = quoted + ": too many parts: " + form;
            return false;
        }
        // Must come before parse_value, which clears the flag again for "none"; set afterwards, it
        // would turn "no answer" into an answer.
        fault.value_set = true;
        if (!parse_value(*syntax, parts[next], &fault)) {
            *error = quoted + ": \"" + std::string(parts[next]) + "\" is not a valid value here: " + form;
            return false;
        }
    } else if (syntax->value_required) {
        *error = quoted + " needs a value: " + form;
        return false;
    }
    *out = fault;
    return true;
}

}  // namespace

// All or nothing: the faults are gathered in a local list and appended to *out only when the whole
// text is good. What *out held before stays in front, and *error is written only on failure.
bool fault_parse(std::string_view text, std::vector<Fault>* out, std::string* error)
{
    std::vector<Fault> parsed;
    while (true) {
        size_t comma = text.find(',');
        std::string_view one = text.substr(0, comma);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        Fault fault{};
        // An empty text, a doubled comma and a trailing comma all end here.
        if (one.empty()) {
            *error = "empty fault in \"" + std::string(text) + "\"";
            return false;
        }
        if (!parse_one(one, &fault, error)) return false;
        parsed.push_back(fault);
        // Must leave before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut
        // and the last fault would be parsed forever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    out->insert(out->end(), parsed.begin(), parsed.end());
    return true;
}

// Writes a fault in the form that fault_parse reads, finding the row by kind.
std::string fault_text(const Fault& fault)
{
    for (const Syntax& s : syntaxes) {
        // Passes over the refuse-verify row, which cannot show N. That fault carries code 7 and so
        // comes out as "not-implemented:7".
        if (s.kind != fault.kind || (s.n == Arg::None && s.kind == FaultKind::NotImplemented)) continue;
        std::string text = s.name;
        if (s.n != Arg::None) text += ":" + std::to_string(fault.n);
        char value[16];
        switch (s.value) {
        case Value::None:
            break;
        case Value::Byte:
            // Without a given value the part is left out, so "corrupt-rx:5" comes back unchanged.
            if (fault.value_set) {
                std::snprintf(value, sizeof value, ":%02X", static_cast<unsigned>(fault.value));
                text += value;
            }
            break;
        case Value::Reply:
            if (!fault.value_set) {
                text += ":none";
            } else {
                std::snprintf(value, sizeof value, ":%02X", static_cast<unsigned>(fault.value));
                text += value;
            }
            break;
        case Value::Number:
            if (fault.value_set) text += ":" + std::to_string(fault.value);
            break;
        case Value::Signature:
            // Padded to six digits: 0x12 gives ":000012", which parse_hex accepts.
            std::snprintf(value, sizeof value, ":%06X", static_cast<unsigned>(fault.value));
            text += value;
            break;
        }
        return text;
    }
    return "?";
}

const char* fault_help()
{
    // Built on the first call and kept until the program ends, so the returned pointer stays valid
    // and must not be freed.
    static const std::string help = [] {
        std::string text;
        for (const Syntax& s : syntaxes) {
            std::string help = s.help;
            // Indents continuation lines like the first one. The step of 3 passes the newline and
            // the two spaces just inserted.
            for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 3) help.insert(at + 1, "  ");
            text += "  " + help + "\n";
        }
        return text;
    }();
    return help.c_str();
}

}  // namespace sim
