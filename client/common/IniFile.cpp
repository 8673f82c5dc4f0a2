/*
 * Parses INI text into an ordered list of sections, each an ordered list of entries, and serves
 * reads and edits on that list. Every lookup walks the list through FindSection with
 * case-insensitive comparison. ReadString, ValueExists and ReadSectionValues act on the first
 * matching key, WriteString updates the first match or appends one, and ToText writes everything
 * back in stored order. LoadFromFile and SaveToFile only wrap Parse and ToText with file input and
 * output.
 */
#include "client/common/IniFile.h"

#include <algorithm>
#include <utility>

#include "client/common/StrUtils.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/TextCase.h"

namespace velm {

TIniFile TIniFile::Parse(std::string_view text) {
    TIniFile ini;
    Section* current = nullptr;
    std::size_t pos = 0;
    // The <= lets text without a final newline still yield its last line; empty text runs once
    // with an empty line.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        // A lone "[" cannot match both tests, so when both hold the line has at least two
        // characters and the substr is in range; "[]" names a section with an empty name.
        if (line.front() == '[' && line.back() == ']') {
            const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
            // A header seen again merges its lines into the earlier section instead of creating a
            // duplicate.
            current = ini.FindSection(name);
            if (current == nullptr) {
                ini.sections_.push_back({name, {}});
                // The pointer stays valid because sections_ grows only here, where current is set
                // again.
                current = &ini.sections_.back();
            }
            continue;
        }
        if (current == nullptr) {
            continue;  // no section: not part of the INI structure
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            // The whole line is kept as the key with hasValue false, so ToText writes it back
            // unchanged.
            current->entries.push_back({line, {}, false});
        } else {
            // The line is split at the first "=": "a=b=c" gives key a and value b=c.
            current->entries.push_back({Trim(std::string_view(line).substr(0, eq)),
                                        Trim(std::string_view(line).substr(eq + 1)), true});
        }
    }
    return ini;
}

TIniFile TIniFile::LoadFromFile(const std::string& fileName) {
    TIniFile ini;
    try {
        // Only a missing file or path is swallowed; any other OS error propagates. fileName_ is
        // set in both cases.
        ini = Parse(ReadFileToString(fileName));
    } catch (const EOSError& e) {
        if (e.ErrorCode() != oserr::kFileNotFound && e.ErrorCode() != oserr::kPathNotFound) {
            throw;
        }
    }
    ini.fileName_ = fileName;
    return ini;
}

namespace {

// A value as the platform's INI reader hands it out: one pair of enclosing double or single
// quotes is dropped (ServerMode="HTTP" reads as HTTP).
std::string Unquoted(const std::string& value) {
    // Both ends must hold the same quote: "'x" and "'x\"" stay as they are, and a bare pair ""
    // gives an empty value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
    for (const Section& section : sections_) {
        if (EqualsNoCase(section.name, name)) {
            return &section;
        }
    }
    return nullptr;
}

TIniFile::Section* TIniFile::FindSection(std::string_view name) {
    // The cast only removes the const that as_const added.
    return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

bool TIniFile::SectionExists(std::string_view section) const {
    return FindSection(section) != nullptr;
}

std::vector<std::string> TIniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const Section& section : sections_) {
        names.push_back(section.name);
    }
    return names;
}

std::vector<std::string> TIniFile::ReadSectionValues(std::string_view section) const {
    std::vector<std::string> lines;
    if (const Section* found = FindSection(section)) {
        // Each entry with a value is checked against the entries before it, so only the first
        // occurrence of a key produces a line.
        for (auto entry = found->entries.begin(); entry != found->entries.end(); ++entry) {
            // Lines without "=" are always listed, even when repeated.
            if (!entry->hasValue) {
                lines.push_back(entry->key);
            } else if (std::none_of(found->entries.begin(), entry, [&](const Entry& earlier) {
                           return earlier.hasValue && EqualsNoCase(earlier.key, entry->key);
                       })) {
                // A key written again further down reads as its first value, as ReadString
                // gives it.
                lines.push_back(entry->key + "=" + Unquoted(entry->value));
            }
        }
    }
    return lines;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    if (const Section* found = FindSection(section)) {
        return std::any_of(found->entries.begin(), found->entries.end(), [&](const Entry& entry) {
            return entry.hasValue && EqualsNoCase(entry.key, key);
        });
    }
    return false;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    if (const Section* found = FindSection(section)) {
        for (const Entry& entry : found->entries) {
            if (entry.hasValue && EqualsNoCase(entry.key, key)) {
                return Unquoted(entry.value);
            }
        }
    }
    return std::string(defaultValue);
}

// The value is stored as given, with no quotes added; a missing section is appended at the end.
void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Section* found = FindSection(section);
    if (found == nullptr) {
        sections_.push_back({std::string(section), {}});
        found = &sections_.back();
    }
    // Only the first match is updated, the one ReadString returns; later duplicates stay in the
    // text.
    for (Entry& entry : found->entries) {
        if (entry.hasValue && EqualsNoCase(entry.key, key)) {
            entry.value = value;
            return;
        }
    }
    found->entries.push_back({std::string(key), std::string(value), true});
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
    if (Section* found = FindSection(section)) {
        // Removes every entry with that key, not only the first; lines without "=" are untouched.
        std::erase_if(found->entries, [&](const Entry& entry) {
            return entry.hasValue && EqualsNoCase(entry.key, key);
        });
    }
}

void TIniFile::EraseSection(std::string_view section) {
    std::erase_if(sections_,
                  [&](const Section& candidate) { return EqualsNoCase(candidate.name, section); });
}

std::string TIniFile::ToText() const {
    std::string text;
    for (const Section& section : sections_) {
        // Each section is followed by a blank line, and an entry without a value is written as its
        // key alone.
        text += "[" + section.name + "]\r\n";
        for (const Entry& entry : section.entries) {
            text += entry.hasValue ? entry.key + "=" + entry.value : entry.key;
            text += "\r\n";
        }
        text += "\r\n";
    }
    return text;
}

void TIniFile::SaveToFile(const std::string& fileName) const {
    WriteFileAtomic(fileName, ToText());
}

}  // namespace velm
