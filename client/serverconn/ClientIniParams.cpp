/*
 * Builds, caches and serves the merged client settings. BuildMergedView reads the INI file into a
 * TMergedLines, a list of name=value lines sorted without regard to case. View caches that list in
 * gView, and every public function takes gViewMutex before touching it. ResetClientParams drops
 * the cache, so the next lookup reads IniFileName again.
 */
#include "client/serverconn/ClientIniParams.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "client/common/IniFile.h"
#include "platform/FileSystem.h"
#include "platform/TextCase.h"

namespace velm {

std::string IniFileName;

namespace {

// Sorted name=value lines; a line equal (case ignored) to one present is not added again.
class TMergedLines {
  public:
    void Add(const std::string& line) {
        // Lines are compared whole, so "Port=80" and "Port=443" are both kept; only a line equal
        // to one already present, case ignored, is skipped.
        const auto at = std::lower_bound(
            lines_.begin(), lines_.end(), line,
            [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
        if (at == lines_.end() || !EqualsNoCase(*at, line)) {
            lines_.insert(at, line);
        }
    }
    void AddAll(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            Add(line);
        }
    }
    // The index of the first line whose name matches, or -1.
    std::ptrdiff_t IndexOfName(std::string_view name) const {
        // When several lines share a name, the line whose full text sorts first wins, whatever its
        // section: "Port=443" comes before "Port=80".
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const auto eq = lines_[i].find('=');
            if (eq != std::string::npos &&
                EqualsNoCase(std::string_view(lines_[i]).substr(0, eq), name)) {
                return static_cast<std::ptrdiff_t>(i);
            }
        }
        return -1;
    }
    std::string Value(std::string_view name) const {
        const std::ptrdiff_t index = IndexOfName(name);
        if (index < 0) {
            return {};
        }
        const std::string& line = lines_[static_cast<std::size_t>(index)];
        return line.substr(line.find('=') + 1);
    }
    void SetValue(std::string_view name, std::string_view value) {
        // Only the first line with the name is removed before the new line is added.
        if (const std::ptrdiff_t index = IndexOfName(name); index >= 0) {
            lines_.erase(lines_.begin() + index);
        }
        Add(std::string(name) + "=" + std::string(value));
    }
    const std::vector<std::string>& Lines() const { return lines_; }

  private:
    std::vector<std::string> lines_;
};

TMergedLines BuildMergedView() {
    TMergedLines view;
    // The empty view is cached too, so setting IniFileName afterwards has no effect until
    // ResetClientParams.
    if (IniFileName.empty()) {
        return view;
    }
    const TIniFile ini = TIniFile::LoadFromFile(IniFileName);
    if (!ini.HasSections()) {
        // A file of plain name=value lines; reading it again reports a missing file.
        const std::string text = ReadFileToString(IniFileName);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                view.Add(line);
            pos = end + 1;
        }
        return view;
    }
    view.AddAll(ini.ReadSectionValues("COMMON"));
    view.AddAll(ini.ReadSectionValues("SERVER"));
    std::string mode = UpperCase(view.Value("ServerMode"));
    // A missing or empty ServerMode falls back to CORBA when that section exists; SetValue also
    // removes an empty "ServerMode=" line.
    if (mode.empty() && ini.SectionExists("CORBA")) {
        mode = "CORBA";
        view.SetValue("ServerMode", mode);
    }
    if (!mode.empty()) {
        view.AddAll(ini.ReadSectionValues(mode));
    }
    return view;
}

std::mutex gViewMutex;
std::optional<TMergedLines> gView;  // guarded by gViewMutex

// Callers hold gViewMutex. If BuildMergedView throws, gView stays empty and the next lookup tries
// again.
const TMergedLines& View() {
    if (!gView) {
        gView = BuildMergedView();
    }
    return *gView;
}

}  // namespace

std::string GetClientParam(std::string_view name) {
    std::lock_guard lock(gViewMutex);
    return View().Value(name);
}

std::vector<std::string> GetClientParamLines() {
    std::lock_guard lock(gViewMutex);
    // The lines are copied while the lock is still held.
    return View().Lines();
}

void ResetClientParams() {
    std::lock_guard lock(gViewMutex);
    gView.reset();
}

}  // namespace velm
