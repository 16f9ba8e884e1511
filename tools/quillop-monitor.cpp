// quillop-monitor: shows the current user's link record as Mumble reads it.
// It opens the record read-only and never creates it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "link_monitor.h"

namespace quillop_monitor {
namespace {

// Reads a shared-memory link record and prints it through the chosen Printer, once or repeatedly.
// main fills an Options and hands it to once or watch; both read the record, decode its bytes only
// if the read succeeded, and pass the result with a Look to the printer. One reading cannot show
// whether anything is writing, so watch keeps the previous tick and time to compare. A failed read
// makes once return 1, while watch shows the problem and goes on until a signal or the time limit.
const char kUsage[] =
    "usage: quillop-monitor [--once | --watch | --json] [--interval SECONDS] [--seconds SECONDS] [--object NAME]\n"
    "  --once       print one sample (the default)\n"
    "  --watch      redraw a few times a second, showing whether a writer is alive; Ctrl-C ends\n"
    "  --json       one JSON object per sample (with --watch, one per line)\n"
    "  --interval   seconds between samples when watching (default 0.25)\n"
    "  --seconds    stop watching after this long and print a summary; a watch always takes\n"
    "               at least two samples, however long the first one takes, since whether\n"
    "               a writer is alive is told by two readings of the tick\n"
    "  --object     another shared-memory object than /MumbleLink.<uid>\n";

struct Options {
    bool watch = false;
    const Printer* printer = &kTablePrinter;
    // A negative seconds means no time limit.
    double interval = 0.25, seconds = -1;
    std::string object = "/MumbleLink." + std::to_string(static_cast<int>(getuid()));   // as Mumble names it
};

// Fills in what a single read can tell. The liveness fields are left for watch, which sets them
// once it has an earlier reading to compare with.
Look look_at(const std::string& object, const RecordRead& r) {
    Look look;
    look.object = object;
    look.owner = r.owner;
    look.user = getuid();
    look.mode = r.mode;
    return look;
}

// One sample; 1 when there is no record to show.
int once(const Options& o) {
    const RecordRead r = read_record(o.object);
    if (r.status != RecordRead::Status::Ok) {
        std::fprintf(stderr, "%s\n", r.why.c_str());
        return 1;
    }
    std::fputs(o.printer->sample(look_at(o.object, r), decode(r.bytes)).c_str(), stdout);
    return 0;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A signal handler may portably write only a volatile sig_atomic_t or a lock-free atomic, so
// on_signal sets this flag and the loop tests it before each sample.
volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

// Samples until stopped: redrawn in place on a terminal, one after another
// otherwise; a missing record is a state to show, not an end.
int watch(const Options& o) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Redrawing needs both a terminal and a printer with a summary. A printer without one gets no
    // cursor movement, no blank separator lines and no closing summary.
    const bool redraw = o.printer->summary && isatty(STDOUT_FILENO);
    int drawn_lines = 0, samples = 0;
    bool have_first = false, have_prev = false;
    std::uint32_t first_tick = 0, prev_tick = 0, last_tick = 0;
    double prev_time = 0;
    const double start = now();
    while (!stop) {
        const double t = now();
        const RecordRead r = read_record(o.object);
        std::string out;
        if (r.status == RecordRead::Status::Ok) {
            const LinkSample s = decode(r.bytes);
            Look look = look_at(o.object, r);
            if (have_prev) {
                look.live_known = true;
                look.alive = s.tick != prev_tick;
                // The unsigned difference survives a wrap of the tick: from 4294967295 to 1 it is
                // 2, which over 0.25 s gives 8 per second.
                look.rate = static_cast<double>(static_cast<std::uint32_t>(s.tick - prev_tick)) / (t - prev_time);
            }
            // Set by the first successful reading and kept across later gaps, since the summary
            // counts from it.
            if (!have_first) first_tick = s.tick;
            have_first = have_prev = true;
            prev_tick = last_tick = s.tick;
            prev_time = t;
            out = o.printer->sample(look, s);
        } else {
            // The next good reading has no predecessor then, so no liveness or rate is worked out
            // across the gap.
            have_prev = false;
            out = o.printer->problem(o.object, r.why);
        }
        ++samples;
        // Moves the cursor up over the previous sample and clears to the end of the screen, so a
        // shorter sample leaves no old lines behind.
        if (redraw && drawn_lines > 0) std::printf("\033[%dA\033[J", drawn_lines);
        else if (!redraw && o.printer->summary && samples > 1) std::fputs("\n", stdout);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        drawn_lines = 0;
        for (char c : out) drawn_lines += c == '\n';
        // Two readings at least: a slow machine must not be told that nothing
        // writes because its first reading outlasted the watch.
        if (o.seconds >= 0 && samples >= 2 && now() - start + o.interval > o.seconds + 1e-3) break;
        // An interval of 0.25 becomes 0 s and 250000000 ns. Unlike a plain wait, this sleep is not
        // resumed after a signal, so Ctrl-C takes effect without waiting out the interval.
        timespec ts{static_cast<time_t>(o.interval),
                    static_cast<long>((o.interval - static_cast<double>(static_cast<long>(o.interval))) * 1e9)};
        nanosleep(&ts, nullptr);
    }
    if (o.printer->summary) {
        const double took = now() - start;
        // Unsigned again, so the total stays right if the tick wrapped once during the watch.
        const std::uint32_t seen = static_cast<std::uint32_t>(last_tick - first_tick);
        if (have_first)
            std::printf("watched %.1f s, %d samples: tick %u -> %u, %u ticks seen (%.1f/s)\n", took, samples, first_tick,
                        last_tick, seen, took > 0 ? seen / took : 0.0);
        else
            std::printf("watched %.1f s, %d samples: no link record appeared\n", took, samples);
    }
    return 0;
}

}  // namespace
}  // namespace quillop_monitor

int main(int argc, char** argv) {
    using namespace quillop_monitor;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        // The last of --once and --watch wins. --json changes only the printer, so it combines
        // with either.
        if (a == "--once") o.watch = false;
        else if (a == "--watch") o.watch = true;
        else if (a == "--json") o.printer = &kJsonPrinter;
        else if (a == "--interval" && has_value) o.interval = std::atof(argv[++i]);
        else if (a == "--seconds" && has_value) o.seconds = std::atof(argv[++i]);
        else if (a == "--object" && has_value) o.object = argv[++i];
        else {
            std::fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    // Written as a negation so that NaN is caught too. Zero, negative values and text that atof
    // reads as 0 also become 0.01, which keeps the loop from spinning and the sleep time valid.
    if (!(o.interval >= 0.01)) o.interval = 0.01;
    return o.watch ? watch(o) : once(o);
}
