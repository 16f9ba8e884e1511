// A small, strict JSON checker: the grammar of RFC 8259 and nothing more,
// plus what the strictest parsers add: \u escapes must spell whole UTF-16
// characters (no lone surrogates), and text must be printable ASCII here,
// since that is all quillop-monitor promises to print.
#pragma once

#include <cstddef>
#include <string>

namespace quillop_test {

// A recursive descent parser over one cursor, at_. Each grammar method starts at its first
// character, leaves the cursor behind what it took, and returns false once an error is recorded,
// which its callers pass straight up.
class StrictJson {
public:
    // Why `text` is not exactly one JSON value (surrounding whitespace
    // allowed), or "" when it is.
    static std::string check(const std::string& text) {
        StrictJson p(text);
        p.space();
        if (!p.value(0)) return p.error_;
        p.space();
        // For "1 2" the value ends after the 1, the space is skipped, and this reports byte 2.
        if (p.at_ < text.size()) p.fail("text after the value");
        return p.error_;
    }

private:
    explicit StrictJson(const std::string& t) : t_(t) {}

    bool fail(const char* why) {
        if (error_.empty()) error_ = std::string(why) + " at byte " + std::to_string(at_);
        return false;
    }
    bool more() const { return at_ < t_.size(); }
    // Gives a zero at the end, so callers can compare without a bounds check. No token of the
    // grammar begins with a zero byte, so a real one is refused as well.
    char peek() const { return more() ? t_[at_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    bool word(const char* w) {
        for (const char* c = w; *c; ++c)
            if (!eat(*c)) return fail("bad literal");
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool value(int depth) {
        // Bounds the recursion, and so the stack. The outermost value has depth 0, so 65 nested
        // arrays pass if the innermost is empty, and a value inside that one is refused.
        if (depth > 64) return fail("nested too deep");
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            // Whatever starts no other value lands here, the end of the text included, and
            // number() reports "expected a value".
            default: return number();
        }
    }

    bool object(int depth) {
        ++at_;
        space();
        if (eat('}')) return true;
        for (;;) {
            // Also reached after a comma, so a trailing one is refused: {"a":1,} fails at byte 7.
            // Repeated keys are not looked for.
            if (peek() != '"') return fail("expected a key");
            if (!string()) return false;
            space();
            if (!eat(':')) return fail("expected ':'");
            space();
            if (!value(depth + 1)) return false;
            space();
            if (eat('}')) return true;
            if (!eat(',')) return fail("expected ',' or '}'");
            space();
        }
    }

    bool array(int depth) {
        ++at_;
        space();
        if (eat(']')) return true;
        for (;;) {
            // After a comma a value must follow, so [1,] fails at byte 3, on the bracket.
            if (!value(depth + 1)) return false;
            space();
            if (eat(']')) return true;
            if (!eat(',')) return fail("expected ',' or ']'");
            space();
        }
    }

    // Takes exactly four digits of either case: 00e9 gives 14 * 16 + 9 = 233. The cursor stops on
    // the first bad one.
    bool hex4(unsigned& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = peek();
            unsigned d;
            if (digit(c)) d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return fail("bad \\u escape");
            v = v * 16 + d;
            ++at_;
        }
        return true;
    }

    bool string() {
        ++at_;
        for (;;) {
            if (!more()) return fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c == '"') return true;
            if (c < 0x20 || c > 0x7e) return fail("raw control or non-ASCII byte in a string");
            if (c != '\\') continue;
            const char e = peek();
            ++at_;
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
            if (e != 'u') return fail("bad escape");
            unsigned u;
            if (!hex4(u)) return false;
            if (u >= 0xdc00 && u <= 0xdfff) return fail("lone low surrogate");
            if (u >= 0xd800 && u <= 0xdbff) {
                unsigned low;
                if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff)
                    return fail("high surrogate without its low half");
            }
        }
    }

    bool number() {
        eat('-');
        // A leading zero stands alone. In 01 the number ends after the 0, and the caller then
        // refuses the 1 as text it did not expect.
        if (eat('0')) {
        } else if (digit(peek())) {
            while (digit(peek())) ++at_;
        } else {
            return fail("expected a value");
        }
        if (eat('.')) {
            if (!digit(peek())) return fail("digits must follow '.'");
            while (digit(peek())) ++at_;
        }
        if (eat('e') || eat('E')) {
            // Takes one sign at most, so 1e+-5 fails at the digit test below.
            if (!eat('+')) eat('-');
            if (!digit(peek())) return fail("digits must follow the exponent");
            while (digit(peek())) ++at_;
        }
        return true;
    }

    // Only a reference: the parser lives inside check(), whose argument outlives it.
    const std::string& t_;
    std::size_t at_ = 0;
    std::string error_;
};

}  // namespace quillop_test
