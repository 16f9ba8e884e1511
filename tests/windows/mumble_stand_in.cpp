// A stand-in for a Windows Mumble in the process list: a program named
// mumble.exe that waits until its standard input closes.
#include <windows.h>

int main() {
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return 0;
}
