/*
 * Puts a plugin peer in a child process and offers it through the same MumblePeer calls.
 * ProcessPeer starts the program with two pipes as its standard input and output, waits for a
 * greeting, then turns each call into one request line and one answer line. serve_mumble_plugin is
 * the loop at the other end, around a real MumblePlugin. The two stay in step because a request is
 * answered by a single line, which is read before the next request goes out.
 */
#include "mumble_process.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "line_protocol.h"
#include "mumble_plugin.h"

namespace quillop {

namespace {

// Requests, one a line: "link" (1 or 0), "fetch" (0, or 1 and the eighteen
// floats' bits, the context and the identity in hex, "-" for none), "game"
// (the name and description in hex), "quit" ("bye", then the process ends).
// Floats travel as their bits and texts as hex, so every byte comes back.


float* floats_of(PeerFetch& f, int i) {
    // Both ends walk the vectors by this index, 0 to 5, so this order is also the order on the
    // wire.
    float* fields[] = {f.avatar_pos, f.avatar_front, f.avatar_top, f.camera_pos, f.camera_front, f.camera_top};
    return fields[i];
}

class ProcessPeer : public MumblePeer {
public:
    ProcessPeer(const std::string& program, const std::string& plugin) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &to_child_, &inherit, 0) || !CreatePipe(&from_child_, &child_out, &inherit, 0)) {
            error_ = "CreatePipe failed with error " + std::to_string(GetLastError());
            return;
        }
        // The pipes were made inheritable for the child's ends. Ours must not be: a child holding
        // a copy of to_child_ would never see the end of its own input.
        SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child_in;
        si.hStdOutput = child_out;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // The quotes keep a path with spaces one argument. CreateProcessA takes the command line
        // as a writable buffer, hence &command[0] below.
        std::string command = "\"" + program + "\" \"" + plugin + "\"";
        PROCESS_INFORMATION pi{};
        const BOOL started = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        // The child has its own copies by now. If we kept child_out open, reading from_child_
        // would not end when the child does.
        CloseHandle(child_in);
        CloseHandle(child_out);
        if (!started) {
            error_ = "starting " + program + " failed with error " + std::to_string(GetLastError());
            return;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        // The first line is "ready" or the reason the plugin did not load; an empty one means the
        // pipe ended first.
        const std::string hello = line();
        if (hello != "ready") error_ = hello.empty() ? program + " ended before it was ready" : hello;
    }

    ~ProcessPeer() override {
        if (process_) {
            ask("quit");
            // Gives the process 20 seconds to end by itself after its answer, then ends it by
            // force.
            if (WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
            CloseHandle(process_);
        }
        if (to_child_) CloseHandle(to_child_);
        if (from_child_) CloseHandle(from_child_);
    }

    bool link() override { return ask("link") == "1"; }

    bool fetch(PeerFetch& f) override {
        std::istringstream in(ask("fetch"));
        int linked = 0;
        // A child that has gone answers "", which fails to parse and so counts as not linked.
        if (!(in >> linked) || linked != 1) return false;
        for (int i = 0; i < 6; ++i)
            for (int k = 0; k < 3; ++k) {
                std::string bits;
                in >> bits;
                // Eight hex digits fill the 32 bits exactly: 3fc00000 is 1.5. Copying the bits
                // instead of converting a number keeps NaNs and -0.0 as they were.
                const std::uint32_t u = static_cast<std::uint32_t>(std::stoul(bits, nullptr, 16));
                std::memcpy(&floats_of(f, i)[k], &u, 4);
            }
        // An empty text must arrive as a visible token, or >> would skip the gap and take the
        // identity for the context.
        std::string context, identity;
        in >> context >> identity;
        f.context = unhex(context);
        f.identity = unhex(identity);
        return true;
    }

    std::string game() override { return texts().first; }
    std::string game_description() override { return texts().second; }

private:
    std::pair<std::string, std::string> texts() {
        std::istringstream in(ask("game"));
        std::string name, description;
        in >> name >> description;
        return {unhex(name), unhex(description)};
    }

    std::string ask(const std::string& request) {
        const std::string text = request + "\n";
        DWORD written = 0;
        if (!to_child_ || !WriteFile(to_child_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return "";
        return line();
    }

    // One line of the child's answer; "" once it has gone. Under Wine each
    // read of a pipe is a round trip to the Wine server, so read in blocks.
    std::string line() {
        for (;;) {
            // A block may end inside a line or hold more than one, so the remainder waits in
            // pending_: "rea" and then "dy\r\n" give "ready".
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string s = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                // The child's stdout is in text mode, which writes "\n" as "\r\n" on Windows.
                if (!s.empty() && s.back() == '\r') s.pop_back();
                return s;
            }
            char block[4096];
            DWORD got = 0;
            if (!from_child_ || !ReadFile(from_child_, block, sizeof block, &got, nullptr) || got == 0) {
                // At the end of the pipe an unfinished line is handed over once; pending_ is then
                // empty, so later calls return "".
                std::string rest;
                rest.swap(pending_);
                return rest;
            }
            pending_.append(block, got);
        }
    }

    HANDLE process_ = nullptr, to_child_ = nullptr, from_child_ = nullptr;
    std::string pending_;
};

}  // namespace

std::unique_ptr<MumblePeer> start_mumble_process(const std::string& program, const std::string& plugin) {
    return std::make_unique<ProcessPeer>(program, plugin);
}

int serve_mumble_plugin(const std::string& plugin) {
    // Each answer reaches the test whole, in one write.
    auto answer = [](const std::string& text) {
        std::fputs((text + "\n").c_str(), stdout);
        // Output to a pipe is buffered; without the flush the other side would wait for an answer
        // still held here.
        std::fflush(stdout);
    };
    auto mumble = std::make_unique<MumblePlugin>(plugin);
    if (!mumble->error().empty()) {
        answer(mumble->error());
        return 1;
    }
    answer("ready");
    std::string request;
    while (std::getline(std::cin, request) && request != "quit") {
        if (!request.empty() && request.back() == '\r') request.pop_back();
        std::ostringstream out;
        if (request == "link") {
            out << (mumble->link() ? 1 : 0);
        } else if (request == "fetch") {
            PeerFetch f{};
            if (!mumble->fetch(f)) {
                out << 0;
            } else {
                out << 1;
                char bits[12];
                for (int i = 0; i < 6; ++i)
                    for (int k = 0; k < 3; ++k) {
                        std::uint32_t u;
                        std::memcpy(&u, &floats_of(f, i)[k], 4);
                        // A space, eight digits and the terminator take 10 of the 12 bytes.
                        std::snprintf(bits, sizeof bits, " %08x", static_cast<unsigned>(u));
                        out << bits;
                    }
                out << ' ' << hex(f.context) << ' ' << hex(f.identity);
            }
        } else if (request == "game") {
            out << hex(mumble->game()) << ' ' << hex(mumble->game_description());
        } else {
            // Even an unknown request gets its line, since the asker is waiting for one.
            out << "unknown request " << request;
        }
        answer(out.str());
    }
    // Mumble quitting: the plugin lets go of the game and unloads.
    mumble.reset();
    // Sent after the reset, so whoever reads "bye" knows the plugin has already shut down.
    answer("bye");
    return 0;
}

}  // namespace quillop
