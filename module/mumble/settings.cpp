// Mumble's settings readers (settings.h): Qt's INI file, the registry's
// values and mumble_settings.json, read into what they say about placing
// voices.

#include "mumble/settings.h"

namespace mumble_look {

void settings_clear(MumbleSettings& s, Form form) {
    s.form = form;
    s.positional = s.transmit = s.headphone = s.link_enabled = s.link_positional = Flag::Absent;
    s.link_entries = 0;
    s.min_distance = s.max_distance = s.min_volume = kAbsent;
    s.problem = nullptr;
}

bool same(const char* a, std::size_t n, const char* b) {
    std::size_t i = 0;
    for (; i < n; ++i)
        if (b[i] == 0 || a[i] != b[i]) return false;
    return b[n] == 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

namespace {

// A decimal as Qt and JSON write it ("0.8", "15", "1e-05", "-0.5") in
// hundredths, rounded and clamped to +-10^6; false for anything else.
bool parse_hundredths(const char* s, std::size_t n, std::int32_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    // Digits into a whole number and a scale, kept small: nine digits in all
    // say more than a setting needs.
    std::uint32_t digits = 0;
    int scale = 0, kept = 0, seen = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++seen)
        if (kept < 9) digits = digits * 10 + static_cast<std::uint32_t>(s[i] - '0'), kept += digits != 0;
        else ++scale;
    if (i < n && s[i] == '.') {
        ++i;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++seen)
            if (kept < 9) digits = digits * 10 + static_cast<std::uint32_t>(s[i] - '0'), kept += digits != 0, --scale;
    }
    if (seen == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool down = false;
        if (i < n && (s[i] == '-' || s[i] == '+')) down = s[i++] == '-';
        int e = 0, edigits = 0;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++edigits)
            if (e < 1000) e = e * 10 + (s[i] - '0');
        if (edigits == 0) return false;
        scale += down ? -e : e;
    }
    if (i != n) return false;
    scale += 2;   // hundredths
    std::int32_t v;
    if (digits == 0 || scale < -12) {
        v = 0;
    } else if (scale > 9) {
        v = 100000000;
    } else {
        // 32-bit halves only, so no libgcc call on 32-bit builds.
        std::uint32_t d = digits;   // at most nine digits
        for (; scale > 0; --scale) d = d > 100000000u ? 1000000000u : d * 10;
        std::uint32_t rest = 0;
        for (; scale < 0; ++scale) rest = d % 10, d /= 10;
        if (rest >= 5) ++d;
        v = static_cast<std::int32_t>(d > 100000000u ? 100000000u : d);
    }
    out = negative ? -v : v;
    return true;
}

// A QVariant's bytes as QDataStream's Qt 4.0 form writes them: type 135
// (a float) and four bytes, or type 6 (a double) and eight, big end first.
bool parse_variant_bytes(const unsigned char* b, std::size_t got, std::int32_t& out) {
    if (got < 4) return false;
    const std::uint32_t type = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                               static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    double v;
    if (type == 135 && got == 8) {
        const std::uint32_t bits = static_cast<std::uint32_t>(b[4]) << 24 | static_cast<std::uint32_t>(b[5]) << 16 |
                                   static_cast<std::uint32_t>(b[6]) << 8 | b[7];
        float f;
        __builtin_memcpy(&f, &bits, 4);
        v = f;
    } else if (type == 6 && got == 12) {
        std::uint64_t bits = 0;
        for (int k = 4; k < 12; ++k) bits = bits << 8 | b[k];
        __builtin_memcpy(&v, &bits, 8);
    } else {
        return false;
    }
    if (!(v == v)) return false;   // NaN
    v *= 100;
    v = v > 1e8 ? 1e8 : v < -1e8 ? -1e8 : v;
    out = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
    return true;
}

// A number Qt keeps as "@Variant(...)": the bytes of a QVariant in
// QDataStream's Qt 4.0 form, written with Qt's INI escapes (\0, \xHH and
// the like; a hex digit after \xHH is escaped too). Mumble 1.3 saves a
// float so: type 135 (QMetaType::Float in that form), then its four bytes,
// big end first; a double is type 6 and eight bytes.
bool parse_qt_variant(const char* s, std::size_t n, std::int32_t& out) {
    if (n < 10 || !same(s, 9, "@Variant(") || s[n - 1] != ')') return false;
    unsigned char b[16];
    std::size_t got = 0;
    for (std::size_t i = 9; i + 1 < n;) {
        if (got == sizeof b) return false;
        if (s[i] != '\\') {
            b[got++] = static_cast<unsigned char>(s[i++]);
            continue;
        }
        if (++i + 1 >= n) return false;   // a backslash right before the ')'
        const char c = s[i++];
        if (c == 'x') {
            std::uint32_t v = 0;
            int digits = 0;
            for (; i + 1 < n && digits < 4; ++i, ++digits) {
                const char h = lower(s[i]);
                const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
                if (d < 0) break;
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            if (digits == 0 || v > 255) return false;
            b[got++] = static_cast<unsigned char>(v);
        } else if (c >= '0' && c <= '7') {
            std::uint32_t v = static_cast<std::uint32_t>(c - '0');
            for (int digits = 1; i + 1 < n && digits < 3 && s[i] >= '0' && s[i] <= '7'; ++i, ++digits) v = v * 8 + static_cast<std::uint32_t>(s[i] - '0');
            if (v > 255) return false;
            b[got++] = static_cast<unsigned char>(v);
        } else {
            const char* from = "abfnrtv\\\"'?";
            const char* to = "\a\b\f\n\r\t\v\\\"'?";
            std::size_t k = 0;
            while (from[k] != 0 && from[k] != c) ++k;
            if (from[k] == 0) return false;
            b[got++] = static_cast<unsigned char>(to[k]);
        }
    }
    return parse_variant_bytes(b, got, out);
}

// A number as Qt's INI form or the registry holds it: plain text, or a
// QVariant's bytes.
bool parse_qt_number(const char* s, std::size_t n, std::int32_t& out) {
    return parse_hundredths(s, n, out) || parse_qt_variant(s, n, out);
}

// Qt keeps a "@Variant(...)" in the registry as REG_BINARY: the text's
// UTF-16 code units, each byte of the QVariant one unit, unescaped. BYTES
// holds the value's data, N bytes of it.
bool parse_registry_variant(const unsigned char* bytes, std::size_t n, std::int32_t& out) {
    unsigned char b[16];
    std::size_t got = 0;
    const char prefix[] = "@Variant(";
    const std::size_t units = n / 2;
    if (units < 10 || units - 10 > sizeof b) return false;
    for (std::size_t i = 0; i < units; ++i) {
        if (bytes[2 * i + 1] != 0) return false;
        const unsigned char c = bytes[2 * i];
        if (i < 9) {
            if (c != static_cast<unsigned char>(prefix[i])) return false;
        } else if (i + 1 == units) {
            if (c != ')') return false;
        } else {
            b[got++] = c;
        }
    }
    return parse_variant_bytes(b, got, out);
}

Flag parse_flag(const char* s, std::size_t n) {
    if (same(s, n, "true") || same(s, n, "1")) return Flag::On;
    if (same(s, n, "false") || same(s, n, "0")) return Flag::Off;
    return Flag::Absent;
}

// A value of Mumble's positional audio settings, by the key that Qt's INI
// form and the registry use in group "audio" (1.3, and 1.5's legacy form).
void take_audio_value(MumbleSettings& s, const char* key, std::size_t kn, const char* v, std::size_t vn) {
    std::int32_t number;
    if (same(key, kn, "positional")) s.positional = parse_flag(v, vn);
    else if (same(key, kn, "postransmit")) s.transmit = parse_flag(v, vn);
    else if (same(key, kn, "headphone")) s.headphone = parse_flag(v, vn);
    else if (same(key, kn, "mindistance") && parse_qt_number(v, vn, number)) s.min_distance = number;
    else if (same(key, kn, "maxdistance") && parse_qt_number(v, vn, number)) s.max_distance = number;
    else if (same(key, kn, "maxdistancevolume") && parse_qt_number(v, vn, number)) s.min_volume = number;
}

// Whether the 40 hex digits at HEX are the SHA-1 of a path where Mumble's
// Link plugin is installed (kLinkPluginHashes).
bool is_link_plugin_hash(const char* hex) {
    for (const char* want : kLinkPluginHashes)
        if (same(hex, 40, want)) return true;
    return false;
}

// One plugin entry's flags that name the Link plugin; of several Link
// entries (a moved or second Mumble), the one that does most is taken.
void take_link_entry(MumbleSettings& s, Flag enabled, Flag pa) {
    if (s.link_entries < 255) ++s.link_entries;
    const int score = (enabled == Flag::On) * 2 + (pa == Flag::On);
    const int had = (s.link_enabled == Flag::On) * 2 + (s.link_positional == Flag::On);
    if (s.link_entries == 1 || score > had) s.link_enabled = enabled, s.link_positional = pa;
}

// A line "HASH\name=value" of the INI file's [plugins] section, as Mumble
// 1.4 and later take it over: the Link plugin's "enabled" and
// "positionalDataEnabled". Its entry's lines come one by one, so the flags
// are merged into the one entry.
void take_plugin_value(MumbleSettings& s, const char* key, std::size_t kn, const char* v, std::size_t vn) {
    if (kn < 42 || (key[40] != '\\' && key[40] != '/') || !is_link_plugin_hash(key)) return;
    const Flag f = parse_flag(v, vn);
    if (s.link_entries == 0) take_link_entry(s, Flag::Absent, Flag::Absent);
    if (same(key + 41, kn - 41, "enabled") && s.link_enabled != Flag::On) s.link_enabled = f;
    else if (same(key + 41, kn - 41, "positionalDataEnabled") && s.link_positional != Flag::On) s.link_positional = f;
}

}  // namespace

bool read_ini(const char* text, std::size_t length, MumbleSettings& s) {
    settings_clear(s, Form::Ini);
    bool in_audio = false, in_general = false, in_plugins = false;
    std::size_t i = 0;
    std::uint32_t lines = 0;
    while (i < length) {
        std::size_t end = i;
        while (end < length && text[end] != '\n') {
            if (text[end] == 0) return s.problem = "it holds a zero byte, so it is no settings file", false;
            ++end;
        }
        std::size_t a = i, b = end;
        i = end + 1;
        ++lines;
        while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\r')) ++a;
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) --b;
        if (a == b || text[a] == ';' || text[a] == '#') continue;
        if (text[a] == '[') {
            if (text[b - 1] != ']') return s.problem = "a section line has no closing ']'", false;
            in_audio = same(text + a + 1, b - a - 2, "audio");
            in_general = same(text + a + 1, b - a - 2, "General");
            in_plugins = same(text + a + 1, b - a - 2, "plugins");
            continue;
        }
        std::size_t eq = a;
        while (eq < b && text[eq] != '=') ++eq;
        if (eq == b) return s.problem = "a line is neither a section nor key=value", false;
        std::size_t ke = eq;
        while (ke > a && (text[ke - 1] == ' ' || text[ke - 1] == '\t')) --ke;
        std::size_t va = eq + 1;
        while (va < b && (text[va] == ' ' || text[va] == '\t')) ++va;
        std::size_t vb = b;
        if (vb - va >= 2 && text[va] == '"' && text[vb - 1] == '"') ++va, --vb;
        const char* key = text + a;
        std::size_t kn = ke - a;
        // "audio\key" or "audio/key" in [General] stands for [audio] key.
        if (in_general && kn > 6 && same(key, 5, "audio") && (key[5] == '\\' || key[5] == '/'))
            take_audio_value(s, key + 6, kn - 6, text + va, vb - va);
        else if (in_audio)
            take_audio_value(s, key, kn, text + va, vb - va);
        else if (in_plugins)
            take_plugin_value(s, key, kn, text + va, vb - va);
    }
    if (lines == 0) return s.problem = "it is empty", false;
    return true;
}

void read_registry_value(MumbleSettings& s, const char* name, std::size_t nn, const char* text, std::size_t tn) {
    take_audio_value(s, name, nn, text, tn);
}

void read_registry_binary(MumbleSettings& s, const char* name, std::size_t nn, const unsigned char* data, std::size_t n) {
    std::int32_t number;
    if (!parse_registry_variant(data, n, number)) return;
    if (same(name, nn, "mindistance")) s.min_distance = number;
    else if (same(name, nn, "maxdistance")) s.max_distance = number;
    else if (same(name, nn, "maxdistancevolume")) s.min_volume = number;
}

namespace {


// The token after token i's whole subtree.
int skip(const jsmntok_t* t, int count, int i) {
    int pending = 1;
    while (pending > 0 && i < count) {
        pending += t[i].size;
        --pending;
        ++i;
    }
    return i;
}

bool token_is(const char* text, const jsmntok_t& t, const char* word) {
    return t.type == JSMN_STRING && same(text + t.start, static_cast<std::size_t>(t.end - t.start), word);
}

Flag json_flag(const char* text, const jsmntok_t& t) {
    if (t.type != JSMN_PRIMITIVE) return Flag::Absent;
    return same(text + t.start, static_cast<std::size_t>(t.end - t.start), "true")    ? Flag::On
           : same(text + t.start, static_cast<std::size_t>(t.end - t.start), "false") ? Flag::Off
                                                                                      : Flag::Absent;
}

std::int32_t json_hundredths(const char* text, const jsmntok_t& t) {
    std::int32_t v;
    if (t.type != JSMN_PRIMITIVE || !parse_hundredths(text + t.start, static_cast<std::size_t>(t.end - t.start), v)) return kAbsent;
    return v;
}

// Whether a plugin's path names Mumble's Link plugin: liblink.so on Linux,
// link.dll on Windows, in any folder.
bool is_link_plugin(const char* p, std::size_t n) {
    std::size_t base = n;
    while (base > 0 && p[base - 1] != '/' && p[base - 1] != '\\') --base;
    const char* b = p + base;
    const std::size_t bn = n - base;
    if (same(b, bn, "liblink.so")) return true;
    if (bn != 8) return false;
    const char want[] = "link.dll";
    for (std::size_t i = 0; i < 8; ++i)
        if (lower(b[i]) != want[i]) return false;
    return true;
}

}  // namespace

bool read_json(const char* text, std::size_t length, jsmntok_t* tokens, unsigned count, MumbleSettings& s) {
    settings_clear(s, Form::Json);
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == 0) return s.problem = "it holds a zero byte, so it is no settings file", false;
    jsmn_parser parser;
    jsmn_init(&parser);
    const int n = jsmn_parse(&parser, text, length, tokens, count);
    if (n == JSMN_ERROR_NOMEM) return s.problem = "it holds more JSON than Mumble writes", false;
    if (n == JSMN_ERROR_PART) return s.problem = "its JSON ends early (cut short?)", false;
    if (n < 0) return s.problem = "it is not valid JSON", false;
    if (n == 0 || tokens[0].type != JSMN_OBJECT) return s.problem = "its JSON is not an object", false;
    // jsmn stops at the end of the first value; anything after it but blanks is broken.
    for (std::size_t i = static_cast<std::size_t>(tokens[0].end); i < length; ++i)
        if (text[i] != ' ' && text[i] != '\n' && text[i] != '\r' && text[i] != '\t')
            return s.problem = "it holds more than one JSON value", false;

    bool versioned = false;
    int i = 1;
    for (int k = 0; k < tokens[0].size && i < n; ++k) {
        const jsmntok_t& key = tokens[i];
        const int value = i + 1;
        if (value >= n) break;
        const int next = skip(tokens, n, value);
        if (token_is(text, key, "settings_version")) versioned = true;
        if (token_is(text, key, "positional_audio") && tokens[value].type == JSMN_OBJECT) {
            int j = value + 1;
            for (int m = 0; m < tokens[value].size && j + 1 < n; ++m) {
                const jsmntok_t& k2 = tokens[j];
                const jsmntok_t& v2 = tokens[j + 1];
                if (token_is(text, k2, "enable_positional_audio")) s.positional = json_flag(text, v2);
                else if (token_is(text, k2, "transmit_position")) s.transmit = json_flag(text, v2);
                else if (token_is(text, k2, "use_headphone_mode")) s.headphone = json_flag(text, v2);
                else if (token_is(text, k2, "minimum_distance")) s.min_distance = json_hundredths(text, v2);
                else if (token_is(text, k2, "maximum_distance")) s.max_distance = json_hundredths(text, v2);
                else if (token_is(text, k2, "minimum_volume")) s.min_volume = json_hundredths(text, v2);
                j = skip(tokens, n, j + 1);
            }
        }
        if (token_is(text, key, "plugins") && tokens[value].type == JSMN_OBJECT) {
            int j = value + 1;
            for (int m = 0; m < tokens[value].size && j + 1 < n; ++m) {
                const int entry = j + 1;
                const int after = skip(tokens, n, entry);
                if (tokens[entry].type == JSMN_OBJECT) {
                    // The key is the SHA-1 of the plugin's path; the path
                    // itself, when saved, names the plugin.
                    const jsmntok_t& hash = tokens[j];
                    bool link = hash.type == JSMN_STRING && hash.end - hash.start == 40 && is_link_plugin_hash(text + hash.start);
                    Flag enabled = Flag::Absent, pa = Flag::Absent;
                    int f = entry + 1;
                    for (int q = 0; q < tokens[entry].size && f + 1 < n; ++q) {
                        const jsmntok_t& fk = tokens[f];
                        const jsmntok_t& fv = tokens[f + 1];
                        if (token_is(text, fk, "path") && fv.type == JSMN_STRING && fv.end > fv.start)
                            link = link || is_link_plugin(text + fv.start, static_cast<std::size_t>(fv.end - fv.start));
                        else if (token_is(text, fk, "enabled")) enabled = json_flag(text, fv);
                        else if (token_is(text, fk, "positional_data_enabled")) pa = json_flag(text, fv);
                        f = skip(tokens, n, f + 1);
                    }
                    if (link) take_link_entry(s, enabled, pa);
                }
                j = after;
            }
        }
        i = next;
    }
    if (!versioned) return s.problem = "it has no settings_version, so it is not Mumble's", false;
    return true;
}

}  // namespace mumble_look
