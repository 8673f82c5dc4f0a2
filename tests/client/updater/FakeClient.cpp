// A stand-in for the client program: writes the arguments it was started with, one per line,
// to "restarted.txt" beside itself, through a temporary file so that a reader never sees half.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return 1;
    }
    std::string folder(self, static_cast<std::size_t>(n));
    folder.erase(folder.find_last_of('/'));
    const std::string temporary = folder + "/restarted.tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) {
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::fprintf(out, "%s\n", argv[i]);
    }
    std::fclose(out);
    return std::rename(temporary.c_str(), (folder + "/restarted.txt").c_str()) == 0 ? 0 : 1;
}
