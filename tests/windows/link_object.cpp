/*
 * Reaches the named mapping from this process through LinkView, and from a second one by starting
 * this program again and collecting the record over a pipe. The child's side is dump_link, whose
 * result comes back as the exit code that read_from_other_process turns into a reason.
 */
#include "link_object.h"

namespace quillop_test {

bool link_exists() {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, kLinkName);
    // An open handle would itself keep the object alive and spoil later checks.
    if (h) CloseHandle(h);
    return h != nullptr;
}

LinkView::LinkView(HANDLE mapping, DWORD size) : mapping_(mapping), size_(size) {
    // If mapping fails, view_ stays null and ok() is false, but the handle is still held until
    // destruction.
    if (mapping_) view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size_));
}

LinkView::LinkView(LinkView&& other) noexcept : mapping_(other.mapping_), view_(other.view_), size_(other.size_) {
    // Emptied so that only the new owner unmaps and closes.
    other.mapping_ = nullptr;
    other.view_ = nullptr;
}

LinkView::~LinkView() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
}

LinkView LinkView::open() {
    return LinkView(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, kLinkName), kWindowsRecord.size);
}

LinkView LinkView::create(DWORD size) {
    return LinkView(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, kLinkName), size);
}

bool read_from_other_process(Bytes& out, std::string& error) {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
        error = "GetModuleFileNameW failed";
        return false;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        error = "CreatePipe failed";
        return false;
    }
    // The child needs only the write end, so the read end is not inherited.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    std::wstring command = L"\"" + std::wstring(self) + L"\" --dump-link";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Our copy must go before reading: while it is open, ReadFile would never see the pipe end
    // after the child exits.
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        error = "CreateProcessW failed with error " + std::to_string(GetLastError());
        return false;
    }

    out.clear();
    std::uint8_t chunk[4096];
    DWORD got;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) out.insert(out.end(), chunk, chunk + got);
    CloseHandle(read_end);
    // Waiting comes after draining the pipe, since a child blocked on a full pipe would never
    // exit.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0) {
        error = code == 2 ? "the other process found no MumbleLink" : "the other process failed with " + std::to_string(code);
        return false;
    }
    return true;
}

int dump_link() {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, kLinkName);
    if (!mapping) return 2;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kWindowsRecord.size);
    if (!view) return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), view, kWindowsRecord.size, &written, nullptr);
    return ok && written == kWindowsRecord.size ? 0 : 4;
}

int mapped_views() {
    int n = 0;
    MEMORY_BASIC_INFORMATION m;
    // Steps region by region through the address space until VirtualQuery fails past its end. A
    // view split into regions of differing protection counts once, at its allocation base.
    for (const char* p = nullptr; VirtualQuery(p, &m, sizeof m) == sizeof m; p = static_cast<const char*>(m.BaseAddress) + m.RegionSize)
        if (m.Type == MEM_MAPPED && m.BaseAddress == m.AllocationBase) ++n;
    return n;
}

}  // namespace quillop_test
