// libFuzzer target: the readers of Mumble's settings (Qt's INI form, the
// registry's values and mumble_settings.json) and the verdict built on what
// they read. Whatever the file holds, reading stays inside the bytes given,
// and the verdict is one printable line, the details printable lines.
//
// Input: a byte choosing the form (mod 3: INI, JSON, a registry value) and
// what else was seen (bits 2-7: running, mapped, sandbox, platform), then
// the file's bytes (for a registry value: its name up to the first '=').
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mumble/verdict.h"

namespace {

namespace look = mumble_look;

[[noreturn]] void fail(const char* what, const char* text) {
    std::fprintf(stderr, "settings fuzzer: %s\n--- text ---\n%s\n---\n", what, text);
    std::abort();
}

template <std::uint32_t N>
void expect_text(const look::Text<N>& t, bool one_line, const char* which) {
    if (t.length >= N || t.text[t.length] != 0 || std::strlen(t.text) != t.length) fail("text not terminated at its length", which);
    for (std::uint32_t i = 0; i < t.length; ++i) {
        const unsigned char c = static_cast<unsigned char>(t.text[i]);
        if (c == '\n' && !one_line) continue;
        if (c < 0x20 || c > 0x7e) fail("a byte that is not printable ASCII", t.text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    // A copy of exactly the file's bytes, so that AddressSanitizer sees any
    // read beyond them.
    std::vector<char> file(data + 1, data + size);
    const char* text = file.empty() ? "" : file.data();

    static jsmntok_t tokens[4096];
    look::Look l;
    look::look_clear(l);
    if (flags & 0x40) l.version = (flags & 0x80) ? "1.5" : "1.3";
    l.settings_path = "~/.config/Mumble/Mumble.conf";
    l.record = "/dev/shm/MumbleLink.1000";
    bool ok = false;
    switch (flags % 3) {
        case 0: ok = look::read_ini(text, file.size(), l.settings); break;
        case 1: ok = look::read_json(text, file.size(), tokens, sizeof tokens / sizeof tokens[0], l.settings); break;
        default: {
            std::size_t eq = 0;
            while (eq < file.size() && file[eq] != '=') ++eq;
            look::settings_clear(l.settings, look::Form::Registry);
            look::read_registry_value(l.settings, text, eq, text + (eq < file.size() ? eq + 1 : eq),
                                      eq < file.size() ? file.size() - eq - 1 : 0);
            ok = true;
        }
    }
    if (ok != (l.settings.problem == nullptr)) fail("a reader's answer and its problem disagree", l.settings.problem ? l.settings.problem : "");
    for (std::int32_t v : {l.settings.min_distance, l.settings.max_distance, l.settings.min_volume})
        if (v != look::kAbsent && (v < -100000000 || v > 100000000)) fail("a number outside its clamp", "");

    l.running = static_cast<look::Running>((flags >> 2) % 3);
    if (l.running == look::Running::Yes) l.mumbles = 1 + ((flags >> 3) & 1), l.process_name = "mumble";
    if (l.running == look::Running::Unknown && (flags & 8)) l.process_problem = "cannot read /proc";
    l.mapped = static_cast<look::Flag>(static_cast<int>((flags >> 4) % 3) - 1);
    l.sandbox = static_cast<look::Sandbox>((flags >> 5) % 4);
    l.flatpak_mumble = flags & 0x80;

    look::Verdict v;
    look::Details d;
    look::judge(l, v, d);
    expect_text(v, true, "verdict");
    expect_text(d, false, "details");
    if (v.length == 0) fail("no verdict", "");
    return 0;
}
