// The verdict on the player's Mumble and its words (verdict.h), from what the
// platform's look found.

#include "mumble/verdict.h"

namespace mumble_look {

// Turns what the platform part found into one verdict line, a block of facts and a one-word code.
// A look starts from the cleared state, is filled by the platform part with help from the map-line
// and settings-file functions, and goes to judge last. Judge only reads it: the version, or
// failing that the settings' form, picks the defaults, and the same values then feed both the
// facts and the verdict. Several pointers in the look may lead into its own text buffers, so it
// has to stay in place until judge returns.
void look_clear(Look& l) {
    l.running = Running::Unknown;
    l.process_problem = nullptr;
    l.mumbles = 0;
    l.process_name = nullptr;
    l.version = nullptr;
    l.flatpak_mumble = false;
    l.mapped = Flag::Absent;
    l.record = nullptr;
    l.sandbox = Sandbox::None;
    l.settings_path = nullptr;
    settings_clear(l.settings, Form::None);
    clear(l.path);
    clear(l.process_why);
    clear(l.settings_why);
    clear(l.socket_why);
    // True from the start, so that "no Mumble is running" is worded as final unless the platform
    // part says it looked through only some of the programs.
    l.listing_done = true;
    clear(l.record_name);
}

namespace {

// Searches N bytes that need no closing zero; a word longer than the text is simply not found.
bool holds(const char* s, std::size_t n, const char* word) {
    std::size_t w = 0;
    while (word[w] != 0) ++w;
    // Written as a sum because n - w would wrap round to a huge number when the word is longer
    // than the text.
    for (std::size_t i = 0; i + w <= n; ++i)
        if (same(s + i, w, word)) return true;
    return false;
}

}  // namespace

// Flags are only ever set here, so T must start with both false, and the lines may then come in
// any order. A line without a '/' leaves nothing to search and changes nothing.
void tell_from_map_line(VersionTell& t, const char* line, std::size_t n) {
    // The name starts at the first '/', after the addresses and numbers.
    std::size_t at = 0;
    while (at < n && line[at] != '/') ++at;
    // The leading '/' ties the match to the start of a file name, while the open end lets a
    // version follow: "/usr/lib/libQt5Core.so.5" counts, "/usr/lib/notlibQt5Core.so" does not.
    if (holds(line + at, n - at, "/libQt5Core.so") || holds(line + at, n - at, "/libQt6Core.so")) t.qt = true;
    else if (holds(line + at, n - at, "/libPocoFoundation.so")) t.poco = true;
}

const char* told_version(const VersionTell& t) {
    // Poco is asked first: a Mumble that loads it loads Qt as well, and would otherwise be told as
    // 1.3.
    if (t.poco) return "1.5";
    return t.qt ? "1.3" : nullptr;
}

// LENGTH may be at most kFileMax. A failed read still records the form, which judge may need to
// choose between the 1.3 and 1.5 defaults.
void take_settings_file(Scratch& s, bool read, std::uint32_t length, bool json) {
    Look& l = s.look;
    if (!read) {
        settings_clear(l.settings, json ? Form::Json : Form::Ini);
        // Points into this same look, so the reason must be in settings_why by the time judge
        // runs.
        l.settings.problem = l.settings_why.text;
        return;
    }
    // The buffer has one byte more than kFileMax, so a file of the full 1048576 bytes still has
    // room for this zero.
    s.file[length] = 0;
    if (json)
        read_json(s.file, length, s.tokens, kTokens, l.settings);
    else
        read_ini(s.file, length, l.settings);
}

namespace {

bool value_on(Flag f, bool fallback) { return f == Flag::Absent ? fallback : f == Flag::On; }

std::int32_t value_of(std::int32_t v, std::int32_t fallback) { return v == kAbsent ? fallback : v; }

// Shows the value in force, and marks it when it is a default: an absent positional flag under
// 1.3's defaults reads "positional audio on (not saved: Mumble's default)".
template <std::uint32_t N>
void add_flag(Text<N>& t, const char* name, Flag f, bool fallback) {
    add(t, name);
    add(t, value_on(f, fallback) ? " on" : " off");
    if (f == Flag::Absent) add(t, " (not saved: Mumble's default)");
}

// Distances in metres; a volume, kept in hundredths of full, is a percentage.
template <std::uint32_t N>
void add_measure(Text<N>& t, const char* name, std::int32_t v, std::int32_t fallback, const char* unit) {
    add(t, name);
    add(t, " ");
    // The unit begins with a space, so its second character tells the kind: 80 with " %" gives "80
    // %", 1500 with " m" gives "15 m".
    if (unit[1] == '%') add_percent(t, value_of(v, fallback));
    else add_hundredths(t, value_of(v, fallback));
    add(t, unit);
    if (v == kAbsent) add(t, " (Mumble's default)");
}

}  // namespace

const char* judge(const Look& l, Verdict& v, Details& d) {
    clear(v);
    clear(d);
    // Without a version the form decides: JSON is judged as 1.5, INI and registry as 1.3. A told
    // version wins over the form, and "1.4" gets 1.5's defaults.
    const bool from_form = l.version == nullptr;
    const bool modern = from_form ? l.settings.form == Form::Json : !same(l.version, 3, "1.3");
    const char* who = !from_form                       ? nullptr
                      : l.settings.form == Form::None ? "Mumble"
                      : modern                         ? "Mumble 1.5"
                                                       : "Mumble 1.3";
    const Defaults& def = modern ? kDefaults15 : kDefaults13;
    const char* settings_menu = modern ? "Configure > Settings" : "Configure > Settings...";
    // The Link plugin's flags are in what a 1.4 or later reads: its JSON,
    // or the INI file it takes over; the registry's 1.3 key holds none.
    const bool plugin_flags = modern && (l.settings.form == Form::Json || l.settings.form == Form::Ini);

    // The facts first.
    if (l.running == Running::Yes) {
        add(d, "process: ");
        add(d, l.process_name != nullptr ? l.process_name : "mumble");
        if (l.version != nullptr) {
            add(d, ", version ");
            add(d, l.version);
        }
        if (l.flatpak_mumble) add(d, " (Flatpak)");
        if (l.mumbles > 1) {
            add(d, "; ");
            add_number(d, l.mumbles);
            add(d, " Mumble processes of yours");
        }
        add(d, "\n");
    } else if (l.running == Running::No) {
        // A socket that held nothing is the usual case, and not told.
        const bool odd = l.socket_why.length > 13 && !same(l.socket_why.text + l.socket_why.length - 13, 13, " is not there");
        if (l.listing_done) {
            add(d, "process: no Mumble of yours is running");
            if (odd) {
                add(d, " (");
                add(d, l.socket_why.text);
                add(d, ")");
            }
        } else {
            add(d, "process: no Mumble of yours answers on its socket");
            // Here even "is not there" is told, since the search is not finished and the socket is
            // part of what is known.
            if (l.socket_why.length > 0) {
                add(d, " (");
                add(d, l.socket_why.text);
                add(d, ")");
            }
            add(d, ", nor is one among the running programs looked through so far (the rest at the next looks)");
        }
        add(d, "\n");
    } else if (l.process_problem != nullptr) {
        add(d, "process: could not look: ");
        add(d, l.process_problem);
        add(d, "\n");
    }
    // Absent means it was not found out whether the record is mapped, so no line is written.
    if (l.mapped != Flag::Absent && l.record != nullptr) {
        add(d, "record: ");
        add(d, l.record);
        add(d, l.mapped == Flag::On ? " is mapped by that Mumble\n" : " is not mapped by that Mumble\n");
    }
    if (l.settings_path != nullptr) {
        add(d, "settings: ");
        add(d, l.settings_path);
        if (l.settings.problem != nullptr) {
            add(d, ": could not be read: ");
            add(d, l.settings.problem);
            add(d, "\n");
        } else {
            add(d, " (as Mumble last saved them)\n");
            add_flag(d, "  positional audio", l.settings.positional, def.positional);
            add_flag(d, ", transmit position", l.settings.transmit, def.transmit);
            if (plugin_flags) {
                if (l.settings.link_entries == 0) {
                    add(d, ", Link plugin: no entry (not enabled)");
                } else {
                    add_flag(d, ", Link plugin enabled", l.settings.link_enabled, false);
                    add_flag(d, ", Link plugin PA", l.settings.link_positional, false);
                }
            }
            add(d, "\n");
            add_measure(d, "  minimum volume", l.settings.min_volume, def.min_volume, " %");
            add_measure(d, ", minimum distance", l.settings.min_distance, def.min_distance, " m");
            add_measure(d, ", maximum distance", l.settings.max_distance, def.max_distance, " m");
            add(d, "\n");
        }
    } else if (l.settings.problem != nullptr) {
        add(d, "settings: ");
        add(d, l.settings.problem);
        add(d, "\n");
    }
    if (l.sandbox == Sandbox::Flatpak) add(d, "sandbox: the game runs in a Flatpak without --device=shm\n");
    else if (l.sandbox == Sandbox::FlatpakShm) add(d, "sandbox: the game runs in a Flatpak with --device=shm\n");
    else if (l.sandbox == Sandbox::Snap) add(d, "sandbox: the game runs in a Snap\n");

    // Then the verdict: the first cause that stops Mumble placing voices.
    const char* sandboxed = l.sandbox == Sandbox::Flatpak ? "the game runs in a Flatpak sandbox without --device=shm"
                            : l.sandbox == Sandbox::Snap  ? "the game runs in a Snap sandbox"
                                                          : nullptr;
    // Nothing later can be trusted without knowing whether Mumble runs, so this returns first,
    // even when settings were read.
    if (l.running == Running::Unknown) {
        add(v, "could not tell: ");
        add(v, l.process_problem != nullptr ? l.process_problem : "the running programs could not be listed");
        return "could-not-tell";
    }
    if (l.running == Running::No) {
        // A Flatpak has its own process list: Mumble outside it is not seen,
        // though with --device=shm it reads the record all the same.
        if (l.sandbox == Sandbox::FlatpakShm) {
            // This case needs its own test: sandboxed is null for it, so it would otherwise end as
            // "not-running".
            add(v, "could not tell: the game runs in a Flatpak sandbox, which hides other programs from it; it shares /dev/shm "
                   "(--device=shm), so a Mumble outside can read its record");
            return "could-not-tell";
        }
        if (sandboxed != nullptr) {
            add(v, "could not tell: no Mumble is seen, but ");
            add(v, sandboxed);
            add(v, ", which hides other programs and /dev/shm from it; give it --device=shm or run the game outside it");
            return "could-not-tell";
        }
        add(v, "Mumble is not running: start Mumble and join your server's channel");
        return "not-running";
    }
    if (who != nullptr) {
        add(v, who);
    } else {
        add(v, "Mumble ");
        add(v, l.version);
    }
    add(v, " is running");
    // Must come before the settings are judged: with nothing read every value would fall back to
    // its default, and 1.3's would wrongly report "transmit-off".
    if (l.settings.form == Form::None || l.settings.problem != nullptr) {
        add(v, ", but could not tell its settings: ");
        add(v, l.settings.problem != nullptr ? l.settings.problem : "no settings file found");
        return "settings-unknown";
    }
    // A missing key counts as its default, so 1.5 settings without it stop here, while 1.3
    // settings without it go on to the transmit test.
    if (!value_on(l.settings.positional, def.positional)) {
        add(v, ", but its positional audio is off: in Mumble, ");
        add(v, settings_menu);
        add(v, modern ? ", page \"Audio Output\", tick \"Enable\" in the \"Positional Audio\" box"
                      : ", page \"Audio Output\", tick \"Positional Audio\" in the \"Interface\" box");
        return "positional-off";
    }
    if (!value_on(l.settings.transmit, def.transmit)) {
        add(v, ", but \"Link to Game and Transmit Position\" is off: in Mumble, ");
        add(v, settings_menu);
        add(v, ", page \"Plugins\", tick it in the \"Options\" box");
        return "transmit-off";
    }
    // Absent counts as disabled here, in line with the false fallback used in the facts.
    if (plugin_flags && l.settings.link_enabled != Flag::On) {
        add(v, ", but its Link plugin is disabled: in Mumble, ");
        add(v, settings_menu);
        add(v, ", page \"Plugins\", tick \"Enable\" for \"Link\" in the \"Plugins\" list");
        return "plugin-disabled";
    }
    if (plugin_flags && l.settings.link_positional != Flag::On) {
        add(v, ", but its Link plugin may not give positional data: in Mumble, ");
        add(v, settings_menu);
        add(v, ", page \"Plugins\", tick \"PA\" for \"Link\" in the \"Plugins\" list");
        return "plugin-no-pa";
    }
    // Only a certain Off stops here; when the mapping is not known, the verdict rests on the
    // settings alone.
    if (l.mapped == Flag::Off) {
        add(v, ", but it does not read the game's record ");
        add(v, l.record != nullptr ? l.record : "");
        // The saved settings have passed by now, so the cause lies elsewhere: the game's own
        // sandbox is named first, then Mumble's Flatpak, and only then stale settings or another
        // plugin.
        if (sandboxed != nullptr) {
            add(v, ": ");
            add(v, sandboxed);
            add(v, ", which may give it a /dev/shm of its own; give it --device=shm");
        } else if (l.flatpak_mumble) {
            add(v, ": it is Flatpak's Mumble, which needs --device=shm (flatpak override --device=shm info.mumble.Mumble)");
        } else {
            add(v, ": settings changed since Mumble last saved them, or a plugin other than Link took the game; restart Mumble");
        }
        return "not-reading";
    }
    add(v, " and will place voices");
    // Far players stay loud when Minimum Volume is high: the game is linked,
    // but it does not sound like proximity.
    const std::int32_t volume = value_of(l.settings.min_volume, def.min_volume);
    // With no saved value, 1.3's default of 80 ends as "loud" and 1.5's default of 0 as "placing";
    // exactly 50 is already loud.
    if (volume >= 50) {
        add(v, ", but far players stay loud: \"Minimum Volume\" is ");
        add_percent(v, volume);
        add(v, " %; in Mumble, ");
        add(v, settings_menu);
        add(v, ", page \"Audio Output\", lower \"Minimum Volume\" in the \"Positional Audio\" box (0 % fades them out at \"Maximum Distance\")");
        return "loud";
    }
    return "placing";
}

}  // namespace mumble_look
