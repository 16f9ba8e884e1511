/*
 * Copies a shared-memory link record, decodes it and renders it as a table or as JSON. read_record
 * makes one bounded copy and closes the object, so decode and the printers work on bytes that no
 * longer change. decode cuts that copy up by the offsets in L and passes text on unchecked;
 * escaping is left to the printers, which must do it for each string that came from the record. No
 * state is kept between calls, so the caller fills in the owner, mode and liveness fields of Look.
 * The two Printer constants at the end are the way in to the formatters, which have internal
 * linkage.
 */
#include "link_monitor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "link_record.h"

namespace quillop_monitor {
namespace {

const auto& L = quillop::kLinuxRecord;

// Called only once S_ISREG has failed, which is what makes the last, catch-all answer true.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Starts from a fresh RecordRead, so assigning the result over a half-filled one also drops its
// bytes, owner and mode.
RecordRead failed(RecordRead::Status status, std::string why) {
    RecordRead r;
    r.status = status;
    r.why = std::move(why);
    return r;
}

// memcpy because the offset promises no alignment to the compiler. There is no bounds check: at +
// 4 must lie within b, which decode ensures by checking the size first.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The reference to an array keeps sizeof out at 12 bytes; a plain pointer parameter would give the
// size of the pointer.
void floats_at(const Bytes& b, std::size_t at, float (&out)[3]) { std::memcpy(out, b.data() + at, sizeof out); }

// count is in characters of 4 bytes, so 256 reads at most 1024 bytes. It also ends a field whose
// writer left no terminating zero.
std::u32string wide_at(const Bytes& b, std::size_t field, std::size_t count) {
    std::u32string s;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t c = u32_at(b, field + 4 * i);
        if (c == 0) break;
        s += static_cast<char32_t>(c);
    }
    return s;
}

// 0xd7ff and 0xe000 pass; the surrogates between them do not, since they mean something only as
// UTF-16 pairs.
bool is_code_point(std::uint32_t c) { return c <= 0x10ffff && (c < 0xd800 || c > 0xdfff); }

// --- the table ---------------------------------------------------------------

// Wide text: printable ASCII as is, other characters as \u{hex}, code units
// that are no character (surrogates, past U+10FFFF) as \u{fffd}.
std::string table_text(const std::u32string& s) {
    std::string out;
    char buf[16];
    for (const char32_t ch : s) {
        const std::uint32_t c = ch;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\u{%x}", is_code_point(c) ? c : 0xfffd);
            out += buf;
        }
    }
    return out;
}

// Bytes (the context, the object's name): printable ASCII as is, others \xNN.
std::string table_bytes(const std::string& s) {
    std::string out;
    char buf[8];
    for (const char ch : s) {
        // Without the cast, a signed char holding 0xe9 would widen to 0xffffffe9 and print as
        // \xffffffe9.
        const unsigned c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Ticks per second: one decimal, or three digits and an exponent when huge.
const char* rate_format(double r) { return std::fabs(r) < 1e12 ? "%.1f" : "%.3g"; }

// Each form is padded to 8 columns, which holds up to 9999.999 or -999.999; larger values push the
// rest of the row right. The largest float needs 44 characters with its sign, so buf is ample.
std::string table_number(float f) {
    char buf[64];
    if (std::isnan(f)) std::snprintf(buf, sizeof buf, "%8s", "nan");
    else if (std::isinf(f)) std::snprintf(buf, sizeof buf, "%8s", f > 0 ? "inf" : "-inf");
    else std::snprintf(buf, sizeof buf, "%8.3f", static_cast<double>(f));
    return buf;
}

std::string table_vector(const float (&v)[3]) {
    return "(" + table_number(v[0]) + ", " + table_number(v[1]) + ", " + table_number(v[2]) + ")";
}

std::string table_sample(const Look& look, const LinkSample& s) {
    char line[256];
    std::string out = "link record " + table_bytes(look.object) + "\n";
    const std::string warning = ownership_warning(look);
    if (!warning.empty()) out += "  warning       " + warning + "\n";
    out += "  name          " + table_text(s.name) + "\n";
    out += "  description   " + table_text(s.description) + "\n";
    std::snprintf(line, sizeof line, "  version       %u%s\n", s.version,
                  s.version == 1 || s.version == 2 ? "" : "  (Mumble ignores the record: no game linked)");
    out += line;
    std::snprintf(line, sizeof line, "  tick          %u", s.tick);
    out += line;
    // A single look has no earlier sample to compare with, so it says nothing about a writer.
    if (look.live_known) {
        if (look.alive) {
            std::snprintf(line, sizeof line, rate_format(look.rate), look.rate);
            out += std::string("  writer alive, ") + line + " ticks/s";
        } else {
            out += "  no writer (tick not advancing)";
        }
    }
    // Lines up with the rows below: their label takes 16 columns, a vector of three 8-wide numbers
    // takes 30 and the gap 3, which matches 16 + 32 + 1 here.
    std::snprintf(line, sizeof line, "\n                %-32s %s\n", "avatar", "camera");
    out += line;
    out += "  position      " + table_vector(s.avatar_position) + "   " + table_vector(s.camera_position) + "\n";
    out += "  front         " + table_vector(s.avatar_front) + "   " + table_vector(s.camera_front) + "\n";
    out += "  top           " + table_vector(s.avatar_top) + "   " + table_vector(s.camera_top) + "\n";
    std::snprintf(line, sizeof line, "  context       %zu bytes \"", s.context.size());
    out += line + table_bytes(s.context) + "\"";
    // The size above counts the bytes kept. A context_len of 300 shows as 255 bytes followed by
    // this note, while exactly 255 needs none.
    if (s.context_len > 255) {
        std::snprintf(line, sizeof line, " (context_len %u; Mumble keeps 255)", s.context_len);
        out += line;
    }
    out += "\n  identity      \"" + table_text(s.identity) + "\"\n";
    return out;
}

// The name goes unused because read_record's messages already contain it; the parameter is there
// to fit Printer::problem.
std::string table_problem(const std::string&, const std::string& why) { return why + "\n"; }

// --- JSON --------------------------------------------------------------------

void json_escape(std::string& out, std::uint32_t c) {
    char buf[16];
    if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
    } else if (!is_code_point(c)) {
        out += "\\ufffd";   // a lone surrogate or no code point at all: strict parsers reject the unit itself
    } else if (c > 0xffff) {
        // JSON writes characters past U+FFFF as a UTF-16 pair. U+1F600 less 0x10000 is 0xf600; its
        // upper bits, 0x3d, give d83d and its low ten bits, 0x200, give de00. That is 12
        // characters, the longest buf has to hold.
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 + ((c - 0x10000) >> 10), 0xdc00 + ((c - 0x10000) & 0x3ff));
        out += buf;
    } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
    }
}

std::string json_text(const std::u32string& s) {
    std::string out = "\"";
    for (const char32_t c : s) json_escape(out, c);
    return out + "\"";
}

// Bytes as the code points U+0000..U+00FF.
std::string json_bytes(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) json_escape(out, static_cast<unsigned char>(c));
    return out + "\"";
}

// JSON has no literal for NaN or infinity, so these become strings and a reader must accept either
// type. format must take exactly one double.
std::string json_number(double f, const char* format) {
    char buf[64];
    if (std::isnan(f)) return "\"nan\"";
    if (std::isinf(f)) return f > 0 ? "\"inf\"" : "\"-inf\"";
    std::snprintf(buf, sizeof buf, format, f);
    return buf;
}

// Nine significant digits are enough to get the same float back.
std::string json_vector(const float (&v)[3]) {
    return "[" + json_number(v[0], "%.9g") + ", " + json_number(v[1], "%.9g") + ", " + json_number(v[2], "%.9g") + "]";
}

// One object on one line: newlines inside strings are escaped, so the only real one is at the end.
std::string json_sample(const Look& look, const LinkSample& s) {
    char line[160];
    std::string out = "{\"object\": " + json_bytes(look.object);
    std::snprintf(line, sizeof line, ", \"owner\": %u, \"version\": %u, \"tick\": %u, ", static_cast<unsigned>(look.owner),
                  s.version, s.tick);
    out += line;
    const std::string warning = ownership_warning(look);
    // Optional key, as are alive and rate below: absent means no remark, or no earlier sample to
    // compare with.
    if (!warning.empty()) out += "\"warning\": " + json_bytes(warning) + ", ";
    if (look.live_known)
        out += std::string("\"alive\": ") + (look.alive ? "true" : "false") + ", \"rate\": " + json_number(look.rate, rate_format(look.rate)) +
               ", ";
    out += "\"name\": " + json_text(s.name) + ", ";
    out += "\"description\": " + json_text(s.description) + ", ";
    out += "\"avatar\": {\"position\": " + json_vector(s.avatar_position) + ", \"front\": " + json_vector(s.avatar_front) +
           ", \"top\": " + json_vector(s.avatar_top) + "}, ";
    out += "\"camera\": {\"position\": " + json_vector(s.camera_position) + ", \"front\": " + json_vector(s.camera_front) +
           ", \"top\": " + json_vector(s.camera_top) + "}, ";
    // The writer's own figure, which can exceed the number of characters in context, cut at 255.
    std::snprintf(line, sizeof line, "\"context_len\": %u, ", s.context_len);
    out += line;
    out += "\"context\": " + json_bytes(s.context) + ", ";
    out += "\"identity\": " + json_text(s.identity) + "}\n";
    return out;
}

// Shares the object key with a sample; a script tells the two apart by the error key.
std::string json_problem(const std::string& object, const std::string& why) {
    return "{\"object\": " + json_bytes(object) + ", \"error\": " + json_bytes(why) + "}\n";
}

}  // namespace

RecordRead read_record(const std::string& name) {
    const std::string object = table_bytes(name);   // for messages: the name may hold any byte
    // Non-blocking, so a FIFO under the name cannot hold the open; glibc's
    // shm_open adds O_NOFOLLOW, said again here because it matters.
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return failed(RecordRead::Status::Missing,
                          "no link record: " + object + " does not exist; start Mumble or the game first");
        // O_NOFOLLOW makes the open fail this way when the name is a symbolic link.
        if (errno == ELOOP)
            return failed(RecordRead::Status::NotReadable,
                          "not a link record: " + object + " is a symbolic link; not following it");
        return failed(RecordRead::Status::Error, "cannot open " + object + ": " + std::strerror(errno));
    }
    // From here fd is open, so each branch sets r and falls through to the one close instead of
    // returning.
    RecordRead r;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        r = failed(RecordRead::Status::Error, "cannot stat " + object + ": " + std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        r = failed(RecordRead::Status::NotReadable,
                   "not a link record: " + object + " is " + kind_of(st.st_mode) + "; not reading it");
    } else if (static_cast<std::uint64_t>(st.st_size) != L.size) {
        // Larger objects are refused as well as shorter ones, and before any buffer is made, so
        // the object's size never decides how much is allocated.
        r = failed(RecordRead::Status::WrongSize, "link record " + object + " has " + std::to_string(st.st_size) +
                                                      " bytes, not the " + std::to_string(L.size) +
                                                      " of Mumble's Linux record; not reading it");
    } else {
        // One byte more than the record: a copy of exactly its size means the
        // object did not change size under us.
        r.bytes.resize(L.size + 1);
        // If the object shrinks after fstat, this returns a short count, where reading a mapping
        // would raise SIGBUS.
        const ssize_t n = pread(fd, r.bytes.data(), r.bytes.size(), 0);
        if (n < 0) {
            r = failed(RecordRead::Status::Error, "cannot read " + object + ": " + std::strerror(errno));
        } else if (static_cast<std::size_t>(n) != L.size) {
            r = failed(RecordRead::Status::WrongSize,
                       "link record " + object + " changed size while being read; not reading it");
        } else {
            // Drops the spare byte, since decode accepts exactly L.size.
            r.bytes.resize(L.size);
            r.status = RecordRead::Status::Ok;
            // Owner and mode come from fstat on the open descriptor, so they describe the object
            // that was read even if the name has since passed to another.
            r.owner = st.st_uid;
            r.mode = st.st_mode & 07777;
        }
    }
    close(fd);
    return r;
}

LinkSample decode(const Bytes& b) {
    LinkSample s;
    // The reads below are unchecked, so any other size yields the default sample, all zeros and
    // empty text.
    if (b.size() != L.size) return s;
    s.version = u32_at(b, L.uiVersion);
    s.tick = u32_at(b, L.uiTick);
    floats_at(b, L.fAvatarPosition, s.avatar_position);
    floats_at(b, L.fAvatarFront, s.avatar_front);
    floats_at(b, L.fAvatarTop, s.avatar_top);
    floats_at(b, L.fCameraPosition, s.camera_position);
    floats_at(b, L.fCameraFront, s.camera_front);
    floats_at(b, L.fCameraTop, s.camera_top);
    s.name = wide_at(b, L.name, 256);
    s.identity = wide_at(b, L.identity, 256);
    s.description = wide_at(b, L.description, 2048);
    s.context_len = u32_at(b, L.context_len);
    // Mumble takes context_len bytes, at most 255 of them.
    s.context.assign(reinterpret_cast<const char*>(b.data() + L.context), s.context_len < 255 ? s.context_len : 255);
    return s;
}

// Only one remark is returned, and a foreign owner comes first because the mode matters little
// then.
std::string ownership_warning(const Look& look) {
    char line[200];
    if (look.owner != look.user) {
        std::snprintf(line, sizeof line,
                      "NOT YOURS: owned by uid %u, you are uid %u; that user can read and change all of it",
                      static_cast<unsigned>(look.owner), static_cast<unsigned>(look.user));
        return line;
    }
    // Any group or other bit counts: 0644 leaves 044 and warns, 0600 leaves 0 and does not.
    if ((look.mode & 077) != 0) {
        std::snprintf(line, sizeof line, "open to other users (mode %04o): they can read your position from it",
                      static_cast<unsigned>(look.mode & 07777));
        return line;
    }
    return "";
}

const Printer kTablePrinter{table_sample, table_problem, true};
// No summary line, so a script reading a watch is not handed a line of prose among the objects.
const Printer kJsonPrinter{json_sample, json_problem, false};

}  // namespace quillop_monitor
