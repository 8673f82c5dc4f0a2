// velmutil: a small command-line front end to the common utilities, for scripts and for checking
// an installation by hand.
//
//   velmutil version FILE...       version record of each file (four parts, or "none")
//   velmutil crc32 FILE...         CRC-32 of each file, as 8 hex digits
//   velmutil normalize PATH...     the normalised form of each path
//   velmutil datetime TEXT...      each wire date-time text read and written back
//   velmutil xml-root FILE         the name of the root element of an XML file
//   velmutil regcom LIBRARY...     registers the component classes of each library for the
//                                  current user, so that the updater can create them by id
//   velmutil --help | --version
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/FileVersionInfo.h"
#include "client/common/KsComObj.h"
#include "client/common/NXMLUtils.h"
#include "client/common/TopLevel.h"
#include "client/common/Utils.h"
#include "platform/FileSystem.h"
#include "tools/common/ToolSwitches.h"

namespace {

constexpr char kUsage[] =
    "usage: velmutil version FILE... | crc32 FILE... | normalize PATH... |\n"
    "                datetime TEXT... | xml-root FILE | regcom LIBRARY...\n";

constexpr char kHelp[] =
    "velmutil: the common utilities of the Velm tool set from the command line.\n"
    "\n"
    "usage: velmutil version FILE... | crc32 FILE... | normalize PATH... |\n"
    "                datetime TEXT... | xml-root FILE | regcom LIBRARY...\n"
    "\n"
    "  version FILE...    the version record of each file (four parts, or \"none\")\n"
    "  crc32 FILE...      the CRC-32 of each file as 8 hexadecimal digits\n"
    "  normalize PATH...  the normalised form of each path\n"
    "  datetime TEXT...   each wire date-time text read and written back\n"
    "  xml-root FILE      the name of the root element of an XML file\n"
    "  regcom LIBRARY...  registers the component classes of each library for the current\n"
    "                     user, so that the updater can create them by id\n"
    "  --help             this text\n"
    "  --version          the version of velmutil\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int Run(std::string_view command, const std::vector<std::string>& args) {
    if (command == "version") {
        for (const auto& file : args) {
            const std::string version = velm::TFileVersionInfo::GetFileVerStr(file, true);
            std::printf("%s\t%s\n", file.c_str(), version.empty() ? "none" : version.c_str());
        }
    } else if (command == "crc32") {
        for (const auto& file : args) {
            std::printf("%08x\t%s\n", velm::FileCRC32(file), file.c_str());
        }
    } else if (command == "normalize") {
        for (const auto& path : args) {
            std::printf("%s\n", velm::NormalizePath(path).c_str());
        }
    } else if (command == "datetime") {
        for (const auto& text : args) {
            std::printf("%s\n", velm::DateTimeToText(velm::TextToDateTime(text)).c_str());
        }
    } else if (command == "xml-root" && args.size() == 1) {
        std::printf("%s\n", velm::GetXMLRoot(velm::ReadFileToString(args[0])).Name().c_str());
    } else if (command == "regcom" && !args.empty()) {
        for (const auto& library : args) {
            // The registration must name the file wherever the updater runs from.
            const std::string path = std::filesystem::absolute(library).string();
            velm::RegisterComServerForUser(path);
            std::printf("%s\n", path.c_str());
        }
    } else {
        return Usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = velm::HandleStandardSwitches(argc, argv, "velmutil", kHelp)) {
        return *status;
    }
    if (argc < 3) {
        return Usage();
    }
    try {
        return Run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    } catch (...) {
        velm::HandleException(std::current_exception());
        return 1;
    }
}
