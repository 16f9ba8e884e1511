// quillop-monitor: shows the current user's link record as Mumble reads it.
// It opens the record read-only and never creates it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link_record.h"

using quillop::Bytes;
using quillop::kLinuxRecord;

namespace {

const char kUsage[] =
    "usage: quillop-monitor [--once | --watch | --json] [--interval SECONDS] [--seconds SECONDS] [--object NAME]\n"
    "  --once       print one sample (the default)\n"
    "  --watch      redraw a few times a second, showing whether a writer is alive; Ctrl-C ends\n"
    "  --json       one JSON object per sample (with --watch, one per line)\n"
    "  --interval   seconds between samples when watching (default 0.25)\n"
    "  --seconds    stop watching after this long and print a summary\n"
    "  --object     another shared-memory object than /MumbleLink.<uid>\n";

const auto& L = kLinuxRecord;

enum class Read { Ok, Missing, WrongSize, Error };

// One look at the object: a copy of its bytes, or why there is none.
Read read_record(const std::string& object, Bytes& out, std::string& why) {
    const int fd = shm_open(object.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        if (errno == ENOENT) {
            why = "no link record: " + object + " does not exist; start Mumble or the game first";
            return Read::Missing;
        }
        why = "cannot open " + object + ": " + std::strerror(errno);
        return Read::Error;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = "cannot stat " + object + ": " + std::strerror(errno);
        close(fd);
        return Read::Error;
    }
    if (static_cast<std::size_t>(st.st_size) != L.size) {
        why = "link record " + object + " has " + std::to_string(st.st_size) + " bytes, not the " +
              std::to_string(L.size) + " of Mumble's Linux record; not reading it";
        close(fd);
        return Read::WrongSize;
    }
    void* p = mmap(nullptr, L.size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        why = "cannot map " + object + ": " + std::strerror(errno);
        return Read::Error;
    }
    out.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + L.size);
    munmap(p, L.size);
    return Read::Ok;
}

float get_float(const Bytes& b, std::size_t at) {
    const std::uint32_t u = quillop::get_u32(b, at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Mumble takes context_len bytes, at most 255 of them.
std::size_t context_taken(const Bytes& b) {
    const std::uint32_t n = quillop::get_u32(b, L.context_len);
    return n < 255 ? n : 255;
}

// A text field up to its first zero, with non-ASCII shown as \u{...}.
std::string text(const Bytes& b, std::size_t field, std::size_t count, bool json) {
    std::string s;
    char buf[16];
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t c = quillop::get_wide(L, b, field, i);
        if (c == 0) break;
        if (json ? (c < 0x20 || c == '"' || c == '\\' || c > 0x7e) : (c < 0x20 || c > 0x7e)) {
            if (json && c > 0xffff) std::snprintf(buf, sizeof buf, "\\ufffd");
            else std::snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\u{%x}", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

// Context bytes: printable ASCII as is, everything else escaped.
std::string context_text(const Bytes& b, bool json) {
    std::string s;
    char buf[8];
    const std::size_t n = context_taken(b);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned c = b[L.context + i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            std::snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\x%02x", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

std::string number(float f, bool json) {
    char buf[32];
    if (!std::isfinite(f)) {
        const char* word = std::isnan(f) ? "nan" : f > 0 ? "inf" : "-inf";
        std::snprintf(buf, sizeof buf, json ? "\"%s\"" : "%8s", word);
    } else {
        std::snprintf(buf, sizeof buf, json ? "%.9g" : "%8.3f", static_cast<double>(f));
    }
    return buf;
}

std::string vector(const Bytes& b, std::size_t at, bool json) {
    std::string s = json ? "[" : "(";
    for (int i = 0; i < 3; ++i) s += (i ? ", " : "") + number(get_float(b, at + 4 * i), json);
    return s + (json ? "]" : ")");
}

// What watching adds to a sample: is a writer advancing the tick, how fast.
struct Liveness {
    bool known = false;
    bool alive = false;
    double rate = 0;
};

std::string table(const std::string& object, const Bytes& b, const Liveness& live) {
    const std::uint32_t version = quillop::get_u32(b, L.uiVersion);
    const std::uint32_t tick = quillop::get_u32(b, L.uiTick);
    const std::uint32_t len = quillop::get_u32(b, L.context_len);
    char line[256];
    std::string s = "link record " + object + "\n";
    s += "  name          " + text(b, L.name, 256, false) + "\n";
    s += "  description   " + text(b, L.description, 2048, false) + "\n";
    std::snprintf(line, sizeof line, "  version       %u%s\n", version,
                  version == 1 || version == 2 ? "" : "  (Mumble ignores the record: no game linked)");
    s += line;
    std::snprintf(line, sizeof line, "  tick          %u", tick);
    s += line;
    if (live.known) {
        std::snprintf(line, sizeof line, live.alive ? "  writer alive, %.1f ticks/s" : "  no writer (tick not advancing)",
                      live.rate);
        s += line;
    }
    std::snprintf(line, sizeof line, "\n                %-32s %s\n", "avatar", "camera");
    s += line;
    s += "  position      " + vector(b, L.fAvatarPosition, false) + "   " + vector(b, L.fCameraPosition, false) + "\n";
    s += "  front         " + vector(b, L.fAvatarFront, false) + "   " + vector(b, L.fCameraFront, false) + "\n";
    s += "  top           " + vector(b, L.fAvatarTop, false) + "   " + vector(b, L.fCameraTop, false) + "\n";
    std::snprintf(line, sizeof line, "  context       %zu bytes \"", context_taken(b));
    s += line + context_text(b, false) + "\"";
    if (len > 255) {
        std::snprintf(line, sizeof line, " (context_len %u; Mumble keeps 255)", len);
        s += line;
    }
    s += "\n  identity      \"" + text(b, L.identity, 256, false) + "\"\n";
    return s;
}

std::string json(const std::string& object, const Bytes& b, const Liveness& live) {
    char line[160];
    std::snprintf(line, sizeof line, "{\"object\": \"%s\", \"version\": %u, \"tick\": %u, ", object.c_str(),
                  quillop::get_u32(b, L.uiVersion), quillop::get_u32(b, L.uiTick));
    std::string s = line;
    if (live.known) {
        std::snprintf(line, sizeof line, "\"alive\": %s, \"rate\": %.1f, ", live.alive ? "true" : "false", live.rate);
        s += line;
    }
    s += "\"name\": \"" + text(b, L.name, 256, true) + "\", ";
    s += "\"description\": \"" + text(b, L.description, 2048, true) + "\", ";
    s += "\"avatar\": {\"position\": " + vector(b, L.fAvatarPosition, true) + ", \"front\": " +
         vector(b, L.fAvatarFront, true) + ", \"top\": " + vector(b, L.fAvatarTop, true) + "}, ";
    s += "\"camera\": {\"position\": " + vector(b, L.fCameraPosition, true) + ", \"front\": " +
         vector(b, L.fCameraFront, true) + ", \"top\": " + vector(b, L.fCameraTop, true) + "}, ";
    std::snprintf(line, sizeof line, "\"context_len\": %u, ", quillop::get_u32(b, L.context_len));
    s += line;
    s += "\"context\": \"" + context_text(b, true) + "\", ";
    s += "\"identity\": \"" + text(b, L.identity, 256, true) + "\"}\n";
    return s;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    bool watch = false, as_json = false;
    double interval = 0.25, seconds = -1;
    std::string object = "/MumbleLink." + std::to_string(static_cast<int>(getuid()));
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--once") watch = false;
        else if (a == "--watch") watch = true;
        else if (a == "--json") as_json = true;
        else if (a == "--interval" && has_value) interval = std::atof(argv[++i]);
        else if (a == "--seconds" && has_value) seconds = std::atof(argv[++i]);
        else if (a == "--object" && has_value) object = argv[++i];
        else {
            std::fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    if (interval < 0.01) interval = 0.01;

    Bytes record;
    std::string why;
    if (!watch) {
        const Read r = read_record(object, record, why);
        if (r != Read::Ok) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        std::fputs((as_json ? json(object, record, {}) : table(object, record, {})).c_str(), stdout);
        return 0;
    }

    // Watching: redraw in place on a terminal, one sample after another
    // otherwise; a missing record is a state to show, not an end.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    const bool redraw = !as_json && isatty(STDOUT_FILENO);
    int drawn_lines = 0, samples = 0;
    bool have_first = false, have_prev = false;
    std::uint32_t first_tick = 0, prev_tick = 0, last_tick = 0;
    double prev_time = 0;
    const double start = now();
    while (!stop) {
        const double t = now();
        const Read r = read_record(object, record, why);
        std::string out;
        if (r == Read::Ok) {
            const std::uint32_t tick = quillop::get_u32(record, L.uiTick);
            Liveness live;
            if (have_prev) {
                live.known = true;
                live.alive = tick != prev_tick;
                live.rate = static_cast<double>(static_cast<std::uint32_t>(tick - prev_tick)) / (t - prev_time);
            }
            if (!have_first) first_tick = tick;
            have_first = have_prev = true;
            prev_tick = last_tick = tick;
            prev_time = t;
            out = as_json ? json(object, record, live) : table(object, record, live);
        } else {
            have_prev = false;
            out = as_json ? "{\"object\": \"" + object + "\", \"error\": \"" + why + "\"}\n" : why + "\n";
        }
        ++samples;
        if (redraw && drawn_lines > 0) std::printf("\033[%dA\033[J", drawn_lines);
        else if (!redraw && !as_json && samples > 1) std::fputs("\n", stdout);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        drawn_lines = 0;
        for (char c : out) drawn_lines += c == '\n';
        if (seconds >= 0 && now() - start + interval > seconds + 1e-3) break;
        timespec ts{static_cast<time_t>(interval), static_cast<long>((interval - static_cast<long>(interval)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
    if (!as_json) {
        const double took = now() - start;
        const std::uint32_t seen = static_cast<std::uint32_t>(last_tick - first_tick);
        if (have_first)
            std::printf("watched %.1f s, %d samples: tick %u -> %u, %u ticks seen (%.1f/s)\n", took, samples, first_tick,
                        last_tick, seen, took > 0 ? seen / took : 0.0);
        else
            std::printf("watched %.1f s, %d samples: no link record appeared\n", took, samples);
    }
    return 0;
}
