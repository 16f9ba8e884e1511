// quillop-host: runs a Lua script on LuaJIT and loads binary modules the way
// the game does, so the module can be tried without the game.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "luajit_base.h"
#include "mumble_reader.h"

namespace {

// Parses the options, builds a LuaJIT state with a module searcher, a host table and, on request,
// a mumble table, then runs one script with a traceback handler. The mumble functions reach their
// Reader through a raw pointer held as an upvalue, so it has to outlive the state. Teardown
// therefore closes the modules, then the state, then unloads the modules and deletes the reader
// last. The exit status is 1 when the reader, the load or the script fails, and 2 for bad usage.
const char kUsage[] =
    "usage: quillop-host [--modules DIR]... [--with-reader] SCRIPT.lua [ARGS...]\n"
    "  --modules DIR   look for gmcl_<name>_" QUILLOP_GAME_BUILD ".dll here (repeatable; default " QUILLOP_DEFAULT_MODULES ")\n"
    "  --with-reader   load Mumble's link reader first and offer it to the script as the table\n"
    "                  'mumble' (fetch, longdesc), for tests of what Mumble sees\n"
    "The script gets ARGS as 'arg' and '...'; the host offers host.time() and host.sleep(seconds).\n";

// Setting the wall clock does not move this one. Its zero point is arbitrary, so only differences
// between two readings mean anything.
double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int host_time(lua_State* L) {
    lua_pushnumber(L, monotonic_seconds());
    return 1;
}

int host_sleep(lua_State* L) {
    const double s = luaL_checknumber(L, 1);
    // Zero, negative and NaN durations fail this test and return at once.
    if (s > 0) {
        timespec ts;
        ts.tv_sec = static_cast<time_t>(s);
        // The whole seconds are already in tv_sec, so only the fraction goes here: 1.25 gives 1
        // and 250000000.
        ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
        // When a signal interrupts the sleep, nanosleep writes the time left into ts, so the next
        // turn sleeps only the remainder.
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    return 0;
}

// Mumble's reader and the strings of its last look; kept off the stack so
// that no Lua error ever has to unwind a C++ object.
struct Reader {
    quillop::MumbleReader reader{quillop::mumble_reader_path()};
    quillop::MumbleFetch fetch;
    std::string text;
};

// Writes one byte per wide character, with '?' for anything outside 1 to 127, an embedded zero
// included. The caller's buffer is cleared first, so it can be reused between calls.
void narrow(const std::wstring& w, std::string& out) {
    out.clear();
    for (wchar_t c : w) out += (c > 0 && c < 128) ? static_cast<char>(c) : '?';
}

// Expects the table that receives the field on top of the stack and leaves it there. Lua arrays
// start at 1, so v[0] lands at index 1.
void push_vector(lua_State* L, const float* v, const char* field) {
    lua_createtable(L, 3, 0);
    for (int i = 0; i < 3; ++i) {
        lua_pushnumber(L, v[i]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, field);
}

// mumble.fetch(): what Mumble takes from the record when it polls, or nil
// and a reason when it would take nothing (no new tick, no linked game).
int mumble_fetch(lua_State* L) {
    auto* r = static_cast<Reader*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (r->reader.trylock() != 1) {
        lua_pushnil(L);
        lua_pushliteral(L, "no new tick");
        return 2;
    }
    if (r->reader.fetch(r->fetch) != 1) {
        lua_pushnil(L);
        lua_pushliteral(L, "fetch refused");
        return 2;
    }
    const quillop::MumbleFetch& f = r->fetch;
    // The 8 presizes the table for six vectors, context and identity; it is a hint, not a limit.
    lua_createtable(L, 0, 8);
    push_vector(L, f.avatar_pos, "avatar_pos");
    push_vector(L, f.avatar_front, "avatar_front");
    push_vector(L, f.avatar_top, "avatar_top");
    push_vector(L, f.camera_pos, "camera_pos");
    push_vector(L, f.camera_front, "camera_front");
    push_vector(L, f.camera_top, "camera_top");
    // Pushed with its length, so zero bytes inside the context reach the script.
    lua_pushlstring(L, f.context.data(), f.context.size());
    lua_setfield(L, -2, "context");
    narrow(f.identity, r->text);
    lua_pushlstring(L, r->text.data(), r->text.size());
    lua_setfield(L, -2, "identity");
    return 1;
}

int mumble_longdesc(lua_State* L) {
    auto* r = static_cast<Reader*>(lua_touserdata(L, lua_upvalueindex(1)));
    narrow(r->reader.longdesc(), r->text);
    lua_pushlstring(L, r->text.data(), r->text.size());
    return 1;
}

// Stores the closure in the table on top of the stack. The upvalue is light userdata, which Lua
// neither owns nor frees; time and sleep get null and never read it.
void set_function(lua_State* L, const char* name, lua_CFunction fn, void* upvalue) {
    lua_pushlightuserdata(L, upvalue);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> dirs;
    bool with_reader = false;
    int i = 1;
    // Options end at the first argument without a leading '-'. That one is the script, and
    // whatever follows belongs to it, even if it starts with '-'. A --modules with no folder after
    // it falls through to the usage text.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--modules") == 0 && i + 1 < argc) {
            dirs.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--with-reader") == 0) {
            with_reader = true;
        } else {
            std::fputs(kUsage, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (dirs.empty()) dirs.push_back(QUILLOP_DEFAULT_MODULES);
    const int script = i;

    // The reader opens (or creates, and later removes) the link record
    // before any module can, as a running Mumble would.
    Reader* reader = nullptr;
    if (with_reader) {
        reader = new Reader;
        if (!reader->reader.error().empty()) {
            std::fprintf(stderr, "quillop-host: Mumble's reader: %s\n", reader->reader.error().c_str());
            delete reader;
            return 1;
        }
    }

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    quillop_host::LuaJitBase base(L);
    base.install_require(dirs);

    lua_createtable(L, 0, 2);
    set_function(L, "time", host_time, nullptr);
    set_function(L, "sleep", host_sleep, nullptr);
    lua_setglobal(L, "host");
    if (reader) {
        lua_createtable(L, 0, 2);
        set_function(L, "fetch", mumble_fetch, reader);
        set_function(L, "longdesc", mumble_longdesc, reader);
        lua_setglobal(L, "mumble");
    }

    // arg[0] is the script, arg[1..] its arguments, as lua(1) does.
    lua_createtable(L, argc - script - 1, 1);
    // With "quillop-host a.lua x y", script is 1 and argc is 4: a.lua goes to index 0, x to 1 and
    // y to 2.
    for (int k = script; k < argc; ++k) {
        lua_pushstring(L, argv[k]);
        lua_rawseti(L, -2, k - script);
    }
    lua_setglobal(L, "arg");

    int status = 0;
    // Leaves only debug.traceback on the stack. The lua_pcall below names its handler by absolute
    // index 1, so the stack has to be empty at this point, or some other value would be taken for
    // the handler.
    lua_getglobal(L, "debug");
    lua_getfield(L, -1, "traceback");
    lua_remove(L, -2);
    if (luaL_loadfile(L, argv[script]) != 0) {
        std::fprintf(stderr, "quillop-host: %s\n", lua_tostring(L, -1));
        status = 1;
    } else {
        // The count given to lua_pcall, argc - script - 1, has to match the number of pushes here.
        for (int k = script + 1; k < argc; ++k) lua_pushstring(L, argv[k]);
        if (lua_pcall(L, argc - script - 1, 0, 1) != 0) {
            std::fprintf(stderr, "quillop-host: %s\n", lua_tostring(L, -1));
            status = 1;
        }
    }

    base.close_modules();
    // Closing the state runs pending finalizers, which may be code inside a module, so the modules
    // stay loaded until this returns.
    lua_close(L);
    base.unload_modules();
    delete reader;
    return status;
}
