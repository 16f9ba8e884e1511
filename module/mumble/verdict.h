// What the player's Mumble will do with the game's positions, worked out from
// what the platform parts found (module/platform/*/mumble_look.cpp): which
// Mumble runs, its settings (settings.h), whether it has the record mapped,
// and whether the game sits in a sandbox; and the verdict in the player's
// words, with its code (verdict.cpp). Pure functions, as settings.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mumble/settings.h"

namespace mumble_look {

// Mumble's defaults where a key is absent, taken from each version's source
// and checked against the real clients (tests/e2e/run.sh's verdict table).
struct Defaults {
    bool positional, transmit;
    std::int32_t min_distance, max_distance, min_volume;
};
constexpr Defaults kDefaults13{true, false, 100, 1500, 80};
constexpr Defaults kDefaults15{false, false, 100, 1500, 0};

enum class Sandbox : std::uint8_t { None, Flatpak, FlatpakShm, Snap };
enum class Running : std::uint8_t { Unknown, No, Yes };

// All that the platform part found. Paths are as the player knows them
// without naming the player: the home as "~", %APPDATA% as itself.
struct Look {
    Running running;
    const char* process_problem;   // why the process list could not be read
    std::uint32_t mumbles;         // how many Mumble processes of the player's
    const char* process_name;      // as the system names it
    const char* version;           // "1.3", "1.4" or "1.5", told from the running process; null if not told
    bool flatpak_mumble;           // that Mumble is Flatpak's
    Flag mapped;                   // it maps the player's record (Linux)
    const char* record;            // the record's name, for the details
    Sandbox sandbox;               // the game's own
    const char* settings_path;     // the file or key read, null if none found
    MumbleSettings settings;
    // Room for the platform part's own words: the paths it names and the
    // reasons it gives, which the pointers above may point into.
    Text<512> path;
    // Where no Mumble answered on its socket, what the socket's place held;
    // whether the running programs were all looked through since (false:
    // a part of them, the rest at the next looks).
    Text<192> socket_why;
    bool listing_done;
    Text<192> process_why, settings_why;
    Text<48> record_name;
};

// Nothing found yet: no process, no settings, no record.
void look_clear(Look& l);

// Which Mumble a process is, from the names of the files it maps: 1.4 and
// later load Poco (for their plugin framework), 1.3 does not; all load Qt.
// Nothing 1.4 maps tells it from 1.5, so a Poco-loading Mumble is named
// 1.5 and judged with 1.5's defaults. Fed one map line at a time.
struct VersionTell {
    bool qt, poco;
};

void tell_from_map_line(VersionTell& t, const char* line, std::size_t n);

// "1.3" or "1.5" from what the maps told; null when they told nothing.
const char* told_version(const VersionTell& t);

// What one look needs, in one block that the platform part maps for the
// call alone: the findings, the words for the player, jsmn's tokens and
// the settings file's bytes (at most 1 MiB are ever read).
constexpr std::uint32_t kFileMax = 1u << 20;
constexpr unsigned kTokens = 8192;

using Verdict = Text<512>;
using Details = Text<1536>;

struct Scratch {
    Look look;
    Verdict verdict;
    Details details;
    jsmntok_t tokens[kTokens];
    char file[kFileMax + 1];
};

// A settings file's LENGTH bytes in s.file, parsed into the look; when the
// platform could not read it (READ false), settings_why says why.
void take_settings_file(Scratch& s, bool read, std::uint32_t length, bool json);

// The verdict in one line, the facts behind it, one a line, and the
// verdict's code (one word of a fixed list, for programs). Mumble's
// settings are quoted in its own words, with the page that holds each.
// The running Mumble's version decides the defaults and the words; when
// the process does not tell it, the settings' form stands in for it.
const char* judge(const Look& l, Verdict& v, Details& d);

}  // namespace mumble_look
