/*
 * Keeps the program's command-line switches in one function-local static list, filled from
 * /proc/self/cmdline or from a given vector, and answers lookups on it. Switches match ignoring
 * case, either as the whole argument or by the part before the first colon. GetCommandLineText
 * rebuilds a quoted command line from the list. Until an InitSwitches call, the list is empty.
 */
#include "client/updater/src/KsParamStr.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/TextCase.h"

namespace velm {

namespace {

std::vector<std::string>& List() {
    static std::vector<std::string> list;
    return list;
}

std::string_view NamePart(std::string_view argument) {
    // Only the first colon splits: "/INI:a:b" has the name "/INI".
    const auto colon = argument.find(':');
    return colon == std::string_view::npos ? argument : argument.substr(0, colon);
}

bool NeedsQuotes(std::string_view argument) {
    return std::any_of(argument.begin(), argument.end(), [](char c) {
        // Space, quotes, control characters and DEL force quoting; bytes from 0x80 up pass
        // unquoted.
        return c == ' ' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

}  // namespace

void InitSwitches() {
    // The kernel keeps the arguments as NUL-terminated strings; the first one is the program.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        // A last argument without a trailing NUL is still taken: end stays npos and substr runs to
        // the end.
        arguments.push_back(all.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (!arguments.empty()) {
        // The program name is dropped so the list holds only switches.
        arguments.erase(arguments.begin());
    }
    InitSwitches(std::move(arguments));
}

void InitSwitches(std::vector<std::string> arguments) {
    List() = std::move(arguments);
}

const std::vector<std::string>& Switches() {
    return List();
}

bool HasSwitch(std::string_view name) {
    return std::any_of(List().begin(), List().end(), [&](const std::string& a) {
        // The name part or the whole argument may match, so "/INI" finds "/INI:x" and "/INI:x"
        // finds itself.
        return EqualsNoCase(NamePart(a), name) || EqualsNoCase(a, name);
    });
}

std::string GetSwitchValue(std::string_view name, std::string_view defaultValue) {
    if (!HasSwitch(name)) {
        return std::string(defaultValue);
    }
    // Only an argument with a colon has a name part: "/INI /INI:x.ini" gives "x.ini", and the
    // value is empty only when the switch is given in bare form alone.
    for (const std::string& a : List()) {
        const auto colon = a.find(':');
        if (colon != std::string::npos && EqualsNoCase(NamePart(a), name)) {
            return a.substr(colon + 1);
        }
    }
    return {};
}

void RemoveSwitch(std::string_view name) {
    auto& list = List();
    // Removes only the first argument equal to the whole name, so "/INI" leaves "/INI:x", and a
    // repeated switch needs repeated calls.
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const std::string& a) { return EqualsNoCase(a, name); });
    if (it != list.end()) {
        list.erase(it);
    }
}

std::string GetCommandLineText() {
    const auto& list = List();
    // A lone empty argument is written as a pair of quotes; an empty list yields empty text.
    if (list.size() == 1 && list.front().empty()) {
        return "\"\"";
    }
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string& a = list[i];
        if (i > 0) {
            text += ' ';
        }
        if (!NeedsQuotes(a)) {
            text += a;
            continue;
        }
        text += '"';
        for (char c : a) {
            text += c;
            // Inside quotes each quote is doubled: a"b becomes "a""b".
            if (c == '"') {
                text += '"';
            }
        }
        text += '"';
    }
    return text;
}

}  // namespace velm
