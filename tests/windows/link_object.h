// The file mapping "MumbleLink" as Mumble, or any other process, sees it:
// opened by name, read from a second process, or made beforehand.
#pragma once

#include <windows.h>

#include <string>

#include "record_model.h"

namespace quillop_test {

constexpr wchar_t kLinkName[] = L"MumbleLink";

// Whether a file mapping of that name exists in the Wine session now.
bool link_exists();

// Our own handle and view on the object, released on destruction.
class LinkView {
public:
    // Opens the existing object; !ok() when there is none.
    static LinkView open();
    // Creates the object with this size (opens it if present).
    static LinkView create(DWORD size);

    LinkView(LinkView&& other) noexcept;
    LinkView(const LinkView&) = delete;
    LinkView& operator=(const LinkView&) = delete;
    ~LinkView();

    bool ok() const { return view_ != nullptr; }
    std::uint8_t* data() const { return view_; }
    Bytes bytes() const { return Bytes(view_, view_ + size_); }
    void write(const Bytes& b) { std::memcpy(view_, b.data(), b.size() < size_ ? b.size() : size_); }

private:
    LinkView(HANDLE mapping, DWORD size);
    HANDLE mapping_ = nullptr;
    std::uint8_t* view_ = nullptr;
    DWORD size_ = 0;
};

// The record's 5460 bytes as another process reads them: this test program
// started again with --dump-link. False, with the reason, when it cannot.
bool read_from_other_process(Bytes& out, std::string& error);

// The other process's side: the record's bytes to standard output.
int dump_link();

// Views of mapped sections in this process, to see whether a call maps one.
int mapped_views();

}  // namespace quillop_test
