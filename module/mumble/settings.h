// Mumble's settings as it last saved them: Qt's INI file, the registry's
// 1.3 key, or 1.4 and later's mumble_settings.json, read into what they say
// about placing voices (settings.cpp). Pure functions over bounded buffers,
// with nothing allocated and no C run-time, so that every module can build
// them and the fuzz target can drive them.
#pragma once

#include <cstddef>
#include <cstdint>

// jsmn: a header-only JSON tokenizer that needs no allocation and no libc.
// Strict, so that what Mumble would refuse is refused here too.
#define JSMN_STATIC
#define JSMN_STRICT
// Without parent links jsmn walks back over every earlier token at each
// member, so a long array before many members takes seconds.
#define JSMN_PARENT_LINKS
#include <jsmn.h>

#include "text.h"

namespace mumble_look {

// The module's one text builder (text.h).
using text::Text;
using text::add;
using text::add_number;
using text::clear;

// Hundredths as a decimal: 150 is "1.5", 1500 "15".
template <std::uint32_t N>
void add_hundredths(Text<N>& t, std::int32_t v) {
    if (v < 0) {
        add(t, "-");
        v = -v;
    }
    add_number(t, static_cast<std::uint32_t>(v) / 100);
    const std::uint32_t frac = static_cast<std::uint32_t>(v) % 100;
    if (frac == 0) return;
    add(t, ".");
    add_number(t, frac / 10);
    if (frac % 10 != 0) add_number(t, frac % 10);
}

// Hundredths of the whole as a percentage: 80 is "80".
template <std::uint32_t N>
void add_percent(Text<N>& t, std::int32_t v) {
    if (v < 0) add(t, "-");
    add_number(t, static_cast<std::uint32_t>(v < 0 ? -v : v));
}

// A setting as Mumble last saved it: not written (so Mumble's default
// holds), off, or on.
enum class Flag : std::int8_t { Absent = -1, Off = 0, On = 1 };
// A number kept in hundredths; kAbsent when Mumble did not write it.
constexpr std::int32_t kAbsent = INT32_MIN;

// Which settings form was read: Qt's INI file, the registry (both 1.3's,
// and what 1.4 and later take over once), or 1.4 and later's JSON.
enum class Form : std::uint8_t { None, Ini, Registry, Json };

// What Mumble's settings say about placing voices. The Link plugin's flags
// are in the JSON form and, for a 1.4 or later to take over, in the INI
// file's [plugins] section (one entry per plugin, keyed by its path's SHA-1).
struct MumbleSettings {
    Form form;
    Flag positional;       // positional audio
    Flag transmit;         // "Link to Game and Transmit Position"
    Flag headphone;
    Flag link_enabled;     // the Link plugin's "Enable"
    Flag link_positional;  // the Link plugin's "PA"
    std::uint8_t link_entries;
    std::int32_t min_distance, max_distance, min_volume;   // hundredths of a metre, and of full volume
    const char* problem;   // why the file could not be read; null when it was
};

// Nothing read yet, in FORM: every setting absent.
void settings_clear(MumbleSettings& s, Form form);

// Whether the N bytes at A are the word B.
bool same(const char* a, std::size_t n, const char* b);

// C's tolower for ASCII, whatever the locale.
char lower(char c);

// Qt's INI form (Mumble.conf): "[section]" lines, "key=value" lines, where a
// key may hold a group ("audio\positional", as Qt writes a '/' in a key; the
// file's own "[audio]" section is the usual form), and a value may be quoted.
// Lines beyond what Mumble writes are passed over; text that is no INI at all
// (a zero byte, a line of no known shape) is refused.
bool read_ini(const char* text, std::size_t length, MumbleSettings& s);

// One value of the registry's "audio" key (1.3 on Windows), as text: Qt
// keeps a bool as REG_SZ, an int as a DWORD (given here as its digits).
void read_registry_value(MumbleSettings& s, const char* name, std::size_t nn, const char* text, std::size_t tn);

// One REG_BINARY value: a float, which Qt keeps as a QVariant.
void read_registry_binary(MumbleSettings& s, const char* name, std::size_t nn, const unsigned char* data, std::size_t n);

// Where Mumble's Link plugin is installed, as Mumble names it (Qt's forward
// slashes on Windows too): Debian and Ubuntu, other distributions, Flatpak,
// and the Windows installer's folders.
constexpr const char* kLinkPluginPaths[] = {
    "/usr/lib/x86_64-linux-gnu/mumble/plugins/liblink.so",
    "/usr/lib/i386-linux-gnu/mumble/plugins/liblink.so",
    "/usr/lib/mumble/plugins/liblink.so",
    "/usr/lib64/mumble/plugins/liblink.so",
    "/usr/local/lib/mumble/plugins/liblink.so",
    "/app/lib/mumble/plugins/liblink.so",
    "C:/Program Files/Mumble/client/plugins/link.dll",
    "C:/Program Files/Mumble/plugins/link.dll",
    "C:/Program Files (x86)/Mumble/client/plugins/link.dll",
    "C:/Program Files (x86)/Mumble/plugins/link.dll",
};
constexpr unsigned kLinkPluginPathCount = sizeof kLinkPluginPaths / sizeof kLinkPluginPaths[0];

// The SHA-1 of each path above, in its order, as 40 lower-case hex digits:
// Mumble 1.4 and later key a plugin's settings by it, and save the path
// itself only when the plugin was set in its dialog.
constexpr const char* kLinkPluginHashes[] = {
    "2537c00a7e21d263778017b518c8e1639c8736b7",
    "0f5f7c490ca14d42368863dd3cfa2bc365f180df",
    "fa61b23d0b2c8bdefb104e62f9bfc673c21ff208",
    "160568d62bdd9cd65704b6f83ae344d3e68f6ef3",
    "5890d194bfc39bdccf451a83e33a1c4cc00cde3d",
    "50600afc921fa3ac00b2d4ffed4161fe89664e58",
    "99aa2c48991115adde4912751b620178f63fc9ab",
    "c2ef0d57ab9bb3858a2ba85a7c4e654caad50208",
    "329dc188f254e8b27b413c8f1d5e83bbd885cab7",
    "a6538b7d5e8b63e51e83cfc1713253bf0b354907",
};
static_assert(sizeof kLinkPluginHashes / sizeof kLinkPluginHashes[0] == kLinkPluginPathCount, "a hash for every path");

// mumble_settings.json (1.4 and later): "positional_audio" holds the audio
// settings, "plugins" one object per plugin, keyed by the SHA-1 of its path,
// with "path", "enabled" and "positional_data_enabled". Mumble writes only
// what differs from its defaults. TOKENS is the caller's room for jsmn.
bool read_json(const char* text, std::size_t length, jsmntok_t* tokens, unsigned count, MumbleSettings& s);

}  // namespace mumble_look
