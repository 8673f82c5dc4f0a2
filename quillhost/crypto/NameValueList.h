// NAME=VALUE lists of the service's parameter strings: the "Params" of a Sign request, the
// "certAttrs" of a key-generation request and the parameters a signing object is configured with.
//
// A list is the ordered items of the text. Splitting rules: the text is cut at every ";" and
// nowhere else; blanks stay part of names and values; an item that begins with a double quote is
// read as quoted text up to its closing double quote (two double quotes inside stand for one, a
// missing closing quote takes the rest of the text); a ";" at the very end adds an empty item;
// the empty text is the empty list. A value is looked up by its name (the part of an item before
// its first "=") without regard to case; the first item with that name wins.
//
// Pure functions, thread-safe. Linear in the length of the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm {

using TNameValueList = std::vector<std::string>;

TNameValueList SplitNameValueList(std::string_view text);
// The value of the first item named `name`; empty when there is none.
std::string NameValueOf(const TNameValueList& list, std::string_view name);

}  // namespace velm
