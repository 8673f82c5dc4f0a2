/*
 * Splits a parameter string into items in one pass and looks values up by name. SplitNameValueList
 * hands items that start with a quote to ReadQuoted and cuts the others at the next ';'.
 */
#include "quillhost/crypto/NameValueList.h"

#include "platform/TextCase.h"

namespace velm {

namespace {

// Reads a quoted item starting at text[pos] == '"'; leaves pos after the closing quote.
std::string ReadQuoted(std::string_view text, std::size_t& pos) {
    std::string item;
    ++pos;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c != '"') {
            item += c;
        } else if (pos < text.size() && text[pos] == '"') {
            item += '"';
            ++pos;
        } else {
            break;
        }
    }
    return item;
}

}  // namespace

TNameValueList SplitNameValueList(std::string_view text) {
    TNameValueList list;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '"') {
            list.push_back(ReadQuoted(text, pos));
        } else {
            std::size_t end = text.find(';', pos);
            if (end == std::string_view::npos)
                end = text.size();
            list.emplace_back(text.substr(pos, end - pos));
            pos = end;
        }
        // Text after a closing quote that is not ';' becomes another item: "a"b;c gives a, b and
        // c.
        if (pos < text.size() && text[pos] == ';') {
            ++pos;
            // A final ';' adds an empty item: "A=1;" gives "A=1" and "".
            if (pos == text.size())
                list.emplace_back();
        }
    }
    return list;
}

std::string NameValueOf(const TNameValueList& list, std::string_view name) {
    for (const std::string& item : list) {
        std::size_t eq = item.find('=');
        // Items without '=' are skipped.
        if (eq != std::string::npos && EqualsNoCase(std::string_view(item).substr(0, eq), name))
            return item.substr(eq + 1);
    }
    return {};
}

}  // namespace velm
