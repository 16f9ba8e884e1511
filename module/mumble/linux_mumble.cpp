// The rules for a Linux Mumble (linux_mumble.h), shared by the Linux module
// and the Windows module under Wine.

#include "mumble/linux_mumble.h"

namespace mumble_look {

namespace {

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

}  // namespace

unsigned socket_places(const char* runtime_dir, const char* home, SocketPlace (&places)[kSocketPlaces]) {
    unsigned n = 0;
    // A relative XDG_RUNTIME_DIR is treated like an unset one, so the home is tried instead. When
    // neither folder is absolute, the count is 0 and the places are left untouched.
    if (absolute(runtime_dir)) {
        const char* const names[] = {"/MumbleSocket", "/snap.mumble/MumbleSocket"};
        const char* const shown[] = {"$XDG_RUNTIME_DIR/MumbleSocket", "$XDG_RUNTIME_DIR/snap.mumble/MumbleSocket"};
        for (int i = 0; i < 2; ++i) {
            clear(places[n].path);
            add(places[n].path, runtime_dir);
            add(places[n].path, names[i]);
            places[n].shown = shown[i];
            // A path that fills its buffer may have been cut, and a cut path could name another
            // file, so it is not counted. The next name then overwrites the same slot, which keeps
            // the counted places contiguous from 0.
            if (places[n].path.length < sizeof places[n].path.text - 1) ++n;
        }
    } else if (absolute(home)) {
        clear(places[0].path);
        add(places[0].path, home);
        add(places[0].path, "/.MumbleSocket");
        places[0].shown = "~/.MumbleSocket";
        if (places[0].path.length < sizeof places[0].path.text - 1) ++n;
    }
    return n;
}

// The newline that ends the comm file is part of the match: "mumble\n" is 7 bytes. A caller must
// not trim it, and a longer name such as "mumble-x\n" fails on length.
bool is_mumble_comm(const char* comm, std::size_t n) { return n == 7 && same(comm, 7, "mumble\n"); }

bool is_flatpak_exe(const char* exe, std::size_t n) { return n >= 5 && same(exe, 5, "/app/"); }

// The path stays null here, because map_line_is does not read it once numbers is set.
RecordId record_by_numbers(std::uint64_t dev, std::uint64_t inode) {
    RecordId r{};
    r.numbers = true;
    // glibc's encoding of a device number.
    r.major = static_cast<std::uint32_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfffull));
    // Each half of the number is split around the other: 0x10301 gives major 0x103 (259) and minor
    // 1. The shift by 12 leaves 0x10 from the major in the low byte, and the mask drops it.
    r.minor = static_cast<std::uint32_t>((dev & 0xff) | ((dev >> 12) & ~0xffull));
    r.inode = inode;
    return r;
}

namespace {

// Whether one line of a memory map (start-end perms offset major:minor
// inode name) maps the record.
bool map_line_is(const char* line, std::size_t n, const RecordId& r) {
    if (!r.numbers) {
        if (r.path == nullptr) return false;
        std::size_t need = 0;
        while (r.path[need] != 0) ++need;
        // The space before the path stops a longer path with the same ending from matching:
        // "/mnt/dev/shm/x" does not count as "/dev/shm/x". The length test comes first, so that
        // the byte before the path exists.
        return need > 0 && n > need && line[n - need - 1] == ' ' && same(line + n - need, need, r.path);
    }
    // Anonymous mappings are listed as 00:00 with inode 0, so a record without an inode could
    // match them.
    if (r.inode == 0) return false;
    std::size_t i = 0;
    for (int field = 0; field < 3; ++field) {
        while (i < n && line[i] != ' ') ++i;
        while (i < n && line[i] == ' ') ++i;
    }
    // Reads one to eight lowercase hex digits, as many as 32 bits hold, and leaves i on the first
    // byte not taken. A ninth digit therefore fails the separator check that follows.
    auto hex = [&](std::uint32_t& v) {
        v = 0;
        const std::size_t from = i;
        for (; i < n && i - from < 8; ++i) {
            const char c = line[i];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return i > from;
    };
    std::uint32_t ma, mi;
    // The order matters, since each part moves i on for the next. Device numbers are in hex and
    // the inode after them in decimal: "103:01 77" is major 259, minor 1, inode 77.
    if (!hex(ma) || i >= n || line[i++] != ':' || !hex(mi) || i >= n || line[i++] != ' ') return false;
    std::uint64_t node = 0;
    const std::size_t from = i;
    for (; i < n && line[i] >= '0' && line[i] <= '9' && i - from < 20; ++i) node = node * 10 + static_cast<std::uint64_t>(line[i] - '0');
    return i > from && ma == r.major && mi == r.minor && node == r.inode;
}

}  // namespace

// The scan goes on after a match, because the lines that tell the version may come later than the
// record's. With no match the answer is Off, not Absent.
Flag scan_map(const char* text, std::size_t n, const RecordId& record, VersionTell& tell) {
    Flag mapped = Flag::Off;
    for (std::size_t line = 0, i = 0; i < n; ++i) {
        if (text[i] != '\n') continue;
        if (map_line_is(text + line, i - line, record)) mapped = Flag::On;
        tell_from_map_line(tell, text + line, i - line);
        line = i + 1;
    }
    return mapped;
}

bool unix_listener(const char* text, std::size_t n, const char* path) {
    std::size_t need = 0;
    while (path[need] != 0) ++need;
    // "Num: RefCount Protocol Flags Type St Inode Path": a listener's flags
    // are 00010000, its type 0001 (a stream).
    for (std::size_t line = 0, i = 0; i <= n; ++i) {
        // The loop runs to i == n, so a last line without a newline is examined too, unlike in
        // scan_map.
        if (i < n && text[i] != '\n') continue;
        const char* l = text + line;
        const std::size_t len = i - line;
        line = i + 1;
        std::size_t at = 0, field = 0;
        const char* fields[8];
        std::size_t lengths[8];
        while (at < len && field < 8) {
            while (at < len && l[at] == ' ') ++at;
            const std::size_t from = at;
            while (at < len && l[at] != ' ') ++at;
            if (at > from) fields[field] = l + from, lengths[field] = at - from, ++field;
            // The path is the rest of the line, not one more word, so a socket path with spaces in
            // it stays whole.
            if (field == 7) {
                while (at < len && l[at] == ' ') ++at;
                fields[7] = l + at, lengths[7] = len - at, ++field;
            }
        }
        if (field == 8 && same(fields[3], lengths[3], "00010000") && same(fields[4], lengths[4], "0001") && lengths[7] == need &&
            same(fields[7], need, path))
            return true;
    }
    return false;
}

bool status_uid(const char* text, std::size_t n, std::uint32_t& uid) {
    for (std::size_t i = 0; i + 5 < n; ++i) {
        // The newline before "Uid:" ties the match to a line's start. In "Uid:\t1000\t1001" the
        // first number, 1000, is the real id, and reading stops there. On false, uid keeps its old
        // value.
        if (!(text[i] == '\n' && same(text + i + 1, 4, "Uid:"))) continue;
        std::size_t k = i + 5;
        while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
        if (k >= n || text[k] < '0' || text[k] > '9') return false;
        std::uint32_t v = 0;
        for (; k < n && text[k] >= '0' && text[k] <= '9'; ++k) v = v * 10 + static_cast<std::uint32_t>(text[k] - '0');
        uid = v;
        return true;
    }
    return false;
}

Sandbox sandbox_of(bool snap, bool flatpak, const char* info, std::size_t n) {
    // Snap wins when both are set. A Flatpak whose info is null or lists no "shm" ends as plain
    // Flatpak.
    if (snap) return Sandbox::Snap;
    if (!flatpak) return Sandbox::None;
    for (std::size_t i = 0; info != nullptr && i + 8 < n; ++i) {
        if (!(i == 0 || info[i - 1] == '\n') || !same(info + i, 8, "devices=")) continue;
        for (std::size_t k = i + 8; k < n && info[k] != '\n';) {
            std::size_t e = k;
            while (e < n && info[e] != ';' && info[e] != '\n') ++e;
            // Whole items are compared: "devices=dri;shm;" is tried as "dri", then "shm", which
            // matches, while "shmem" would not.
            if (same(info + k, e - k, "shm")) return Sandbox::FlatpakShm;
            k = e < n && info[e] == ';' ? e + 1 : e;
        }
    }
    return Sandbox::Flatpak;
}

const char* under_home(const char* path, const char* home) {
    std::size_t n = 0;
    while (home[n] != 0) ++n;
    while (n > 0 && home[n - 1] == '/') --n;   // "/home/x/" is "/home/x"
    if (n == 0) return nullptr;
    for (std::size_t i = 0; i < n; ++i)
        if (path[i] != home[i]) return nullptr;
    // The match must end at a folder boundary: with home "/home/x", "/home/x/.config" gives
    // "/.config" and "/home/x" gives an empty rest, but "/home/xy" gives null. The result points
    // into path, so it lives only as long as path does.
    return path[n] == 0 || path[n] == '/' ? path + n : nullptr;
}

std::uint32_t pid_of(const char* name) {
    if (name[0] < '1' || name[0] > '9') return 0;
    std::uint32_t pid = 0;
    for (const char* c = name; *c != 0; ++c) {
        // The limit is tested before the multiplication, so a pid has at most nine digits and
        // cannot overflow; a tenth digit returns 0.
        if (*c < '0' || *c > '9' || pid >= 100000000u) return 0;
        pid = pid * 10 + static_cast<std::uint32_t>(*c - '0');
    }
    return pid;
}

namespace {

// Appends one place and raises the count without a bound check; the arrays hold two. The caller
// must already have checked that home is absolute.
void settings_place(SettingsPlaces& p, const char* home, const char* config_home, bool flatpak) {
    const unsigned i = p.count++;
    clear(p.folder[i]);
    clear(p.shown[i]);
    p.flatpak[i] = flatpak;
    if (flatpak) {
        add(p.folder[i], home);
        add(p.folder[i], "/.var/app/info.mumble.Mumble/config");
        add(p.shown[i], "~/.var/app/info.mumble.Mumble/config");
    } else if (absolute(config_home)) {
        add(p.folder[i], config_home);
        const char* rest = under_home(config_home, home);
        // The shown name hides the real folder: "/home/x/cfg" appears as "~/cfg", and a folder
        // outside the home only as the variable's name.
        add(p.shown[i], rest != nullptr ? "~" : "$XDG_CONFIG_HOME");
        if (rest != nullptr) add(p.shown[i], rest);
    } else {
        add(p.folder[i], home);
        add(p.folder[i], "/.config");
        add(p.shown[i], "~/.config");
    }
}

}  // namespace

bool settings_places(const char* home, const char* config_home, const Look& l, SettingsPlaces& p, const char*& problem) {
    p.count = 0;
    if (home == nullptr || home[0] != '/') {
        problem = home == nullptr ? "HOME is not set, so Mumble's settings cannot be found"
                                  : "HOME is not an absolute path, so Mumble's settings cannot be found";
        return false;
    }
    const bool found = l.running == Running::Yes;
    // At least one of these two conditions holds, so success leaves one or two places, and
    // no_settings can rely on the first.
    if (!found || !l.flatpak_mumble) settings_place(p, home, config_home, false);
    if (!found || l.flatpak_mumble) settings_place(p, home, config_home, true);
    // Room for the file names after the folder.
    for (unsigned i = 0; i < p.count; ++i)
        if (p.folder[i].length + 40 >= sizeof p.folder[i].text) {
            // The longer name in kSettingsFiles has 35 characters, so a margin of 40 covers it and
            // its final zero. A longer name added there needs a larger margin.
            problem = "HOME is too long a path";
            return false;
        }
    return true;
}

void no_settings(Look& l, const SettingsPlaces& p) {
    clear(l.settings_why);
    add(l.settings_why, "no Mumble.conf or mumble_settings.json in ");
    add(l.settings_why, p.shown[0].text);
    add(l.settings_why, "/Mumble");
    // The problem points into the look's own buffer, so it changes with settings_why, and a plain
    // copy of the look would still point at the original's text.
    l.settings.problem = l.settings_why.text;
}

void tell_socket(Look& l, const char* found, bool first) {
    std::size_t n = 0;
    while (found[n] != 0) ++n;
    const char* absent = " is not there";
    const bool nothing = n >= 13 && same(found + n - 13, 13, absent);
    // Reports are told apart by their ending alone, so the callers' wording must end in exactly
    // these 13 characters. After "A is not there", a later "B refused" replaces it, and then
    // nothing but a new first report does.
    const bool had_nothing = l.socket_why.length == 0 || (l.socket_why.length >= 13 && same(l.socket_why.text + l.socket_why.length - 13, 13, absent));
    if (!first && (nothing || !had_nothing)) return;
    clear(l.socket_why);
    add(l.socket_why, found);
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

void memo_restore(const SettingsMemo& m, Look& l) {
    l.settings = m.settings;
    clear(l.path);
    add(l.path, m.shown.text);
    l.settings_path = l.path.text;
    l.flatpak_mumble = l.flatpak_mumble || m.flatpak;
    clear(l.settings_why);
    add(l.settings_why, m.why.text);
    // The copied settings may still point into the memo, whose text can be rewritten later.
    // Addresses are compared, not words, so a problem held elsewhere keeps its pointer.
    if (m.settings.problem == m.why.text) l.settings.problem = l.settings_why.text;
}

void memo_keep(SettingsMemo& m, const Look& l, const char* path, const FileStamp& stamp, bool flatpak) {
    m.kept = true;
    m.stamp = stamp;
    clear(m.path);
    add(m.path, path);
    clear(m.shown);
    // A null settings_path is stored as empty text, and memo_restore gives back a pointer to that
    // empty text, not null.
    add(m.shown, l.settings_path != nullptr ? l.settings_path : "");
    m.flatpak = flatpak;
    m.settings = l.settings;
    clear(m.why);
    add(m.why, l.settings_why.text);
    // The reverse of the step in memo_restore: the memo outlasts this look's text, so the problem
    // must point at the memo's own copy.
    if (l.settings.problem == l.settings_why.text) m.settings.problem = m.why.text;
}

void proc_path(std::uint32_t pid, const char* name, ProcPath& p) {
    clear(p);
    add(p, "/proc/");
    add_number(p, pid);
    add(p, "/");
    add(p, name);
}

// Neither index is checked: p must be below places.count, and which must be an index of
// kSettingsFiles. Path is for opening the file, while shown keeps the home's name out of messages.
void settings_file(const SettingsPlaces& places, unsigned p, int which, LinuxPath& path, LinuxPath& shown) {
    clear(path);
    add(path, places.folder[p].text);
    add(path, kSettingsFiles[which]);
    clear(shown);
    add(shown, places.shown[p].text);
    add(shown, kSettingsFiles[which]);
}

}  // namespace mumble_look
