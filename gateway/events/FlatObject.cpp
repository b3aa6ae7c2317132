/*
 * Parses one flat JSON object in a single forward pass, without building a tree. UpdateFlatObject
 * and ReadFlatMembers each make a FlatReader for one text; its Read and ReadMembers handle braces,
 * names and commas, and share the string, escape and number scanning below them. The first thing
 * outside the strict subset makes every level return false, and what was stored until then stays
 * in the output. The caller must then discard that output or overwrite it with the full reader's
 * result.
 */
#include "gateway/events/FlatObject.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "gateway/events/EventSink.h"

namespace gateway {

namespace {

constexpr size_t kMaxIntegerDigits = 18; // always within a 64-bit integer

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// U+00E9 takes the two-byte form C3 A9, U+20AC the three-byte form E2 82 AC. There is no four-byte
// form, because the four hex digits of an escape reach at most 0xFFFF.
void append_utf8(unsigned cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// p_ is the next unread byte and does not pass end_. It is compared with end_ before it is read,
// so the text needs no terminating zero.
class FlatReader {
public:
    FlatReader(const char* begin, const char* end) : p_(begin), end_(end) {}

    // The members in their order; the vector's strings keep their storage.
    bool ReadMembers(std::vector<FlatMember>& members)
    {
        size_t n = 0;
        SkipSpaces();
        if (!Take('{'))
            return false;
        SkipSpaces();
        if (!Take('}')) {
            do {
                // Slots from an earlier call are filled again; the vector grows only when they run
                // out.
                if (n == members.size())
                    members.emplace_back();
                FlatMember& m = members[n++];
                SkipSpaces();
                if (!String(m.name))
                    return false;
                SkipSpaces();
                if (!Take(':'))
                    return false;
                SkipSpaces();
                if (!ReadMember(m))
                    return false;
                // After a comma the loop demands another name, so a trailing comma as in {"a":1,}
                // fails in String.
                SkipSpaces();
            } while (Take(','));
            if (!Take('}'))
                return false;
        }
        SkipSpaces();
        // Drops slots left from a longer object: five from before and three read now leaves three.
        // An earlier false return skips this, so old members may remain.
        members.resize(n);
        return p_ == end_;
    }

    // Walks the text and the members of values in step. jsoncpp iterates an object sorted by name,
    // so for members a and b the text must give a first; {"b":2,"a":1} fails at its first name.
    bool Read(Json::Value& values)
    {
        auto it = values.begin();
        SkipSpaces();
        if (!Take('{'))
            return false;
        SkipSpaces();
        if (!Take('}')) {
            do {
                thread_local std::string name; // keeps its storage between rounds
                SkipSpaces();
                // The end test must come first: SameName reads through the iterator, which at the
                // end has no member.
                if (it == values.end() || !String(name) || !SameName(it, name))
                    return false;
                SkipSpaces();
                if (!Take(':'))
                    return false;
                SkipSpaces();
                if (!ReadValue(*it))
                    return false;
                ++it;
                SkipSpaces();
            } while (Take(','));
            if (!Take('}'))
                return false;
        }
        SkipSpaces();
        // An iterator short of the end means the text had fewer members than values.
        return it == values.end() && p_ == end_;
    }

private:
    static bool SameName(const Json::Value::iterator& it, const std::string& name)
    {
        const char* end = nullptr;
        const char* member = it.memberName(&end);
        return member && static_cast<size_t>(end - member) == name.size() &&
               std::memcmp(member, name.data(), name.size()) == 0;
    }

    void SkipSpaces()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n'))
            ++p_;
    }

    bool Take(char c)
    {
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }

    // Matches a prefix only: of "trues" it takes "true", and the caller then fails on the 's'
    // where a comma or brace must follow.
    bool Word(const char* word)
    {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // The first character decides the type. A nested '{' or '[' falls to Number, which refuses it
    // for lack of digits.
    bool ReadValue(Json::Value& member)
    {
        thread_local std::string text;
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '"':
            if (!String(text))
                return false;
            // SetText copies what changed, so the shared text buffer is free for the next member.
            SetText(member, text);
            return true;
        case 't':
            if (!Word("true"))
                return false;
            member = true;
            return true;
        case 'f':
            if (!Word("false"))
                return false;
            member = false;
            return true;
        case 'n':
            if (!Word("null"))
                return false;
            member = Json::Value();
            return true;
        default: return Number(member);
        }
    }

    // kind is set before the value is read, so it holds only when this returns true. text and
    // number may be left from earlier use; kind tells which one counts.
    bool ReadMember(FlatMember& m)
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '"': m.kind = FlatMember::kString; return String(m.text);
        case 't': m.kind = FlatMember::kTrue; return Word("true");
        case 'f': m.kind = FlatMember::kFalse; return Word("false");
        case 'n': m.kind = FlatMember::kNull; return Word("null");
        default: break;
        }
        m.kind = FlatMember::kNumber;
        bool integer = false;
        int64_t i = 0;
        if (!ScanNumber(&integer, &i, &m.number))
            return false;
        if (integer)
            m.number = static_cast<double>(i); // what the reader's integer gives asDouble()
        return true;
    }

    bool String(std::string& out)
    {
        out.clear();
        if (!Take('"'))
            return false;
        while (p_ < end_) {
            const char c = *p_++;
            if (c == '"')
                return true;
            // Raw control characters are not allowed in JSON strings. Without the cast, UTF-8
            // bytes from 0x80 would be negative where char is signed, and be refused too.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\')
                out += c;
            else if (!Escape(out))
                return false;
        }
        // The text ended before the closing quote.
        return false;
    }

    bool Escape(std::string& out)
    {
        if (p_ == end_)
            return false;
        const char c = *p_++;
        switch (c) {
        case '"': case '\\': case '/': out += c; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        // Checked once for all four digits, so the loop below reads without a test of its own.
        if (end_ - p_ < 4)
            return false;
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(*p_++);
            if (d < 0)
                return false;
            // Each digit shifts in four bits: "00e9" gives 0, 0, 0xE, 0xE9.
            cp = cp << 4 | static_cast<unsigned>(d);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return false; // surrogates: the full reader pairs them
        append_utf8(cp, out);
        return true;
    }

    bool Number(Json::Value& member)
    {
        bool integer = false;
        int64_t i = 0;
        double d = 0;
        if (!ScanNumber(&integer, &i, &d))
            return false;
        member = integer ? Json::Value(static_cast<Json::Int64>(i)) : Json::Value(d);
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, nothing looser: an
    // integer in *i (up to kMaxIntegerDigits), any other number in *d.
    bool ScanNumber(bool* integer_out, int64_t* i, double* d)
    {
        // For "-12.5e3", start is at the '-', digits at the '1', and q ends behind the '3'. p_
        // moves only once the whole form has matched.
        const char* start = p_;
        const char* q = p_;
        if (q < end_ && *q == '-')
            ++q;
        const char* digits = q;
        while (q < end_ && is_digit(*q))
            ++q;
        const auto whole = static_cast<size_t>(q - digits);
        // Refuses a lone "-" and leading zeros such as "007", while "0" and "0.5" pass.
        if (whole == 0 || (whole > 1 && *digits == '0'))
            return false;
        bool integer = true;
        if (q < end_ && *q == '.') {
            integer = false;
            const char* fraction = ++q;
            while (q < end_ && is_digit(*q))
                ++q;
            if (q == fraction)
                return false;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            // An exponent alone makes a double: "1e3" is 1000.0, not the integer 1000.
            integer = false;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-'))
                ++q;
            const char* exponent = q;
            while (q < end_ && is_digit(*q))
                ++q;
            if (q == exponent)
                return false;
        }
        p_ = q;
        *integer_out = integer;
        if (integer)
            return Integer(start, digits, q, i);
        // from_chars ignores the locale, so the point is always '.'; r.ptr == q confirms it used
        // everything scanned.
        const auto r = std::from_chars(start, q, *d);
        // Out of range: the full reader's infinities and limits.
        return r.ec == std::errc() && r.ptr == q && std::isfinite(*d);
    }

    static bool Integer(const char* start, const char* digits, const char* end, int64_t* out)
    {
        // The sign is not counted. 18 nines stay below the 64-bit limit of about 9.22e18, so the
        // sum below cannot overflow; a longer integer is refused rather than rounded.
        if (static_cast<size_t>(end - digits) > kMaxIntegerDigits)
            return false;
        int64_t v = 0;
        for (const char* d = digits; d < end; ++d)
            v = v * 10 + (*d - '0');
        *out = *start == '-' ? -v : v;
        return true;
    }

    const char* p_;
    const char* end_;
};

} // namespace

bool UpdateFlatObject(const char* begin, const char* end, Json::Value& values)
{
    // The type is tested first because Read goes through values by member name.
    return values.isObject() && FlatReader(begin, end).Read(values);
}

bool ReadFlatMembers(const char* begin, const char* end, std::vector<FlatMember>& members)
{
    // Takes whatever names come, in the order of the text, where UpdateFlatObject insists on those
    // its object has.
    return FlatReader(begin, end).ReadMembers(members);
}

} // namespace gateway
