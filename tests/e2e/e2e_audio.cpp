// e2e-audio: the sound end of the end-to-end tests, as a JACK client of one
// player's JACK server (JACK_DEFAULT_SERVER).
//   e2e-audio up                    exit 0 when the JACK server answers
//   e2e-audio buzz PORTS            play a buzz into every input port matching PORTS until stopped
//   e2e-audio level PORTS SECONDS   connect the first two output ports matching PORTS (left,
//                                   right), print their RMS levels over SECONDS in dBFS
#include <jack/jack.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kSilence = -150.0;   // what an all-zero window prints
constexpr double kPortWait = 20.0;    // seconds to wait for the ports to appear

struct State {
    jack_port_t* ports[2] = {nullptr, nullptr};
    // Buzz: a sawtooth, rich in harmonics like a voice, at a steady level.
    double phase = 0, step = 0;
    // Level: sums taken by the process thread while measuring is set.
    std::atomic<bool> measuring{false};
    std::atomic<unsigned> cycles{0};
    double sum[2] = {0, 0};
    unsigned long frames = 0;
};

int process_buzz(jack_nframes_t n, void* arg) {
    auto* s = static_cast<State*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(s->ports[0], n));
    for (jack_nframes_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(0.3 * (2.0 * s->phase - 1.0));
        s->phase += s->step;
        if (s->phase >= 1.0) s->phase -= 1.0;
    }
    return 0;
}

int process_level(jack_nframes_t n, void* arg) {
    auto* s = static_cast<State*>(arg);
    if (s->measuring.load(std::memory_order_acquire)) {
        for (int c = 0; c < 2; ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(s->ports[c], n));
            for (jack_nframes_t i = 0; i < n; ++i) s->sum[c] += static_cast<double>(in[i]) * in[i];
        }
        s->frames += n;
    }
    s->cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

void sleep_seconds(double s) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits for the process thread to run a few more cycles, so a flag set
// before it is seen by every cycle counted after it.
bool settle(State& s, unsigned count) {
    const unsigned start = s.cycles.load(std::memory_order_acquire);
    for (double end = now() + 5; now() < end; sleep_seconds(0.005)) {
        if (s.cycles.load(std::memory_order_acquire) - start >= count) return true;
    }
    return false;
}

jack_client_t* open_client(const char* name) {
    jack_status_t status;
    jack_client_t* c = jack_client_open(name, JackNoStartServer, &status);
    if (!c) std::fprintf(stderr, "e2e-audio: no JACK server (status 0x%x)\n", static_cast<unsigned>(status));
    return c;
}

int buzz(const char* pattern) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);   // before JACK starts its threads

    jack_client_t* c = open_client("e2e-buzz");
    if (!c) return 1;
    State s;
    s.step = 140.0 / jack_get_sample_rate(c);
    s.ports[0] = jack_port_register(c, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!s.ports[0] || jack_set_process_callback(c, process_buzz, &s) != 0 || jack_activate(c) != 0) {
        std::fprintf(stderr, "e2e-audio: cannot start the buzz\n");
        return 1;
    }
    const char* out = jack_port_name(s.ports[0]);
    // Keeps connecting, so a Mumble that restarts gets the buzz again.
    timespec poll{0, 200 * 1000 * 1000};
    for (;;) {
        if (const char** ports = jack_get_ports(c, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput)) {
            for (const char** p = ports; *p; ++p) jack_connect(c, out, *p);
            jack_free(ports);
        }
        if (sigtimedwait(&stop, nullptr, &poll) > 0) break;
    }
    jack_client_close(c);
    return 0;
}

int level(const char* pattern, double seconds) {
    jack_client_t* c = open_client("e2e-ear");
    if (!c) return 1;
    State s;
    s.ports[0] = jack_port_register(c, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    s.ports[1] = jack_port_register(c, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!s.ports[0] || !s.ports[1] || jack_set_process_callback(c, process_level, &s) != 0 || jack_activate(c) != 0) {
        std::fprintf(stderr, "e2e-audio: cannot start listening\n");
        return 1;
    }
    bool connected = false;
    for (double end = now() + kPortWait; !connected && now() < end; sleep_seconds(0.1)) {
        const char** ports = jack_get_ports(c, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        if (ports && ports[0] && ports[1]) {
            connected = jack_connect(c, ports[0], jack_port_name(s.ports[0])) == 0 &&
                        jack_connect(c, ports[1], jack_port_name(s.ports[1])) == 0;
        }
        if (ports) jack_free(ports);
    }
    if (!connected) {
        std::fprintf(stderr, "e2e-audio: no two output ports match %s\n", pattern);
        jack_client_close(c);
        return 3;
    }
    settle(s, 4);
    s.measuring.store(true, std::memory_order_release);
    sleep_seconds(seconds);
    s.measuring.store(false, std::memory_order_release);
    if (!settle(s, 2)) {
        std::fprintf(stderr, "e2e-audio: the JACK server stopped running\n");
        jack_client_close(c);
        return 1;
    }
    double db[2];
    for (int k = 0; k < 2; ++k) {
        const double ms = s.frames ? s.sum[k] / static_cast<double>(s.frames) : 0;
        db[k] = ms > 0 ? std::fmax(kSilence, 10 * std::log10(ms)) : kSilence;
    }
    std::printf("%.2f %.2f\n", db[0], db[1]);
    jack_client_close(c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "up") == 0) {
        jack_client_t* c = open_client("e2e-up");
        if (c) jack_client_close(c);
        return c ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "buzz") == 0) return buzz(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "level") == 0) {
        const double seconds = std::atof(argv[3]);
        if (seconds > 0 && seconds < 60) return level(argv[2], seconds);
    }
    std::fputs("usage: e2e-audio up | e2e-audio buzz PORTS | e2e-audio level PORTS SECONDS\n", stderr);
    return 2;
}
