// Mumble with its Windows link plugin in a process of its own, beside the
// game's under the same Wine server, as a player runs the two: the peer
// tests talk to it over its standard input and output. Starting a peer
// starts that process (Mumble starting), destroying it makes it quit
// cleanly. The same lines serve both sides: serve_mumble_plugin is the
// program's side (support/mumble_link_peer.cpp), start_mumble_process the test's.
#pragma once

#include <memory>
#include <string>

#include "mumble_peer.h"

namespace quillop {

// PROGRAM is mumble-link-peer.exe of either width, PLUGIN the link.dll it loads.
std::unique_ptr<MumblePeer> start_mumble_process(const std::string& program, const std::string& plugin);

// Loads PLUGIN as Mumble does and answers one line per request on standard
// output until "quit" or the end of standard input; the process's exit code.
int serve_mumble_plugin(const std::string& plugin);

}  // namespace quillop
