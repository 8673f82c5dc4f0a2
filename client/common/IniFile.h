// An INI file held in memory: sections of name=value lines, section and key names compared
// without regard to case (as the platform's INI files compare them). Reading tolerates anything:
// lines before the first section belong to no section, comment lines (";" or "#") and blank
// lines are skipped, a line without "=" in a section is kept as a line with an empty value.
// Keys and values are trimmed; a value read back loses one pair of enclosing double or single
// quotes, as the platform's INI reader drops them (the file keeps them). A value type; not
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm {

class TIniFile {
  public:
    TIniFile() = default;
    // Parses INI text.
    static TIniFile Parse(std::string_view text);
    // Reads a file; fails with EOSError when it exists but cannot be read. A missing file gives
    // an empty INI file, as the platform's INI reader treats it.
    static TIniFile LoadFromFile(const std::string& fileName);

    bool HasSections() const { return !sections_.empty(); }
    bool SectionExists(std::string_view section) const;
    std::vector<std::string> SectionNames() const;
    // The lines of a section as "name=value" (a line without "=" as it stood). A key written more
    // than once gives one line with its first value, the value ReadString reads.
    std::vector<std::string> ReadSectionValues(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue = {}) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void DeleteKey(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

    // INI text with CR LF line ends.
    std::string ToText() const;
    // Writes a temporary file beside the target, flushes and renames it over the target.
    void SaveToFile(const std::string& fileName) const;
    // The file it was loaded from (empty for parsed text); messages name it.
    const std::string& FileName() const { return fileName_; }

  private:
    struct Entry {
        std::string key;
        std::string value;
        bool hasValue = true;  // false for a line without "="
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    const Section* FindSection(std::string_view name) const;
    Section* FindSection(std::string_view name);

    std::vector<Section> sections_;
    std::string fileName_;
};

}  // namespace velm
