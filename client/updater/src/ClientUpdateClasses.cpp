#include "client/updater/src/ClientUpdateClasses.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "client/common/BootLog.h"
#include "client/common/Utils.h"
#include "client/serverconn/NError.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/TextCase.h"

namespace velm {

bool UseCRC = false;

namespace {

// ---- Masks ----

// Bytes that are not UTF-8 map to lone surrogates, which no decoded character can equal.
constexpr char32_t kStrayByte = 0xDC00;

std::u32string DecodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80           ? 0
                    : (c >> 5) == 0x6  ? 1
                    : (c >> 4) == 0xE  ? 2
                    : (c >> 3) == 0x1E ? 3
                                       : -1;
        if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
            out += kStrayByte + c;  // a stray byte stands for itself, apart from every character
            ++i;
            continue;
        }
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        bool valid = true;
        for (int k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (n & 0x3F);
        }
        if (!valid) {
            out += kStrayByte + c;
            ++i;
            continue;
        }
        out += cp;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

bool IsPatternCharAllowed(char c) {
    return static_cast<unsigned char>(c) >= 0x20 && std::strchr("<>|\"/\\:", c) == nullptr;
}

// Matches one character against the set starting after '[' at p; `p` moves past the ']'.
// A set without its closing bracket matches nothing.
bool MatchSet(const std::u32string& pattern, std::size_t& p, char32_t ch) {
    bool negate = false;
    if (p < pattern.size() && pattern[p] == U'!') {
        negate = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    while (p < pattern.size() && (pattern[p] != U']' || first)) {
        first = false;
        char32_t low = pattern[p++];
        char32_t high = low;
        if (p + 1 < pattern.size() && pattern[p] == U'-' && pattern[p + 1] != U']') {
            high = pattern[p + 1];
            p += 2;
        }
        if (low <= ch && ch <= high) {
            found = true;
        }
    }
    if (p >= pattern.size()) {
        return false;
    }
    ++p;  // the ']'
    return found != negate;
}

// One pattern element at p against one character; `next` receives the position after it.
bool MatchOne(const std::u32string& pattern, std::size_t p, char32_t ch, std::size_t& next) {
    if (pattern[p] == U'?') {
        next = p + 1;
        return true;
    }
    if (pattern[p] == U'[') {
        next = p + 1;
        return MatchSet(pattern, next, ch);
    }
    next = p + 1;
    return pattern[p] == ch;
}

// Greedy matching that returns to the last "*" on a mismatch: every "*" before it has already
// matched as little as possible, so the time stays proportional to name × pattern whatever the
// number of stars (a mask comes from the server).
bool MatchFrom(const std::u32string& name, const std::u32string& pattern) {
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t starP = std::u32string::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        std::size_t next = 0;
        if (p < pattern.size() && pattern[p] == U'*') {
            starP = ++p;
            starN = n;
        } else if (p < pattern.size() && MatchOne(pattern, p, name[n], next)) {
            p = next;
            ++n;
        } else if (starP != std::u32string::npos) {
            p = starP;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') {
        ++p;
    }
    return p == pattern.size();
}

// A compiled mask part: the folded pattern and whether it matches everything.
struct TMaskPart {
    std::u32string pattern;
    bool all = false;
};

TMaskPart CompileMask(std::string_view pattern) {
    if (pattern.empty() || !std::all_of(pattern.begin(), pattern.end(), IsPatternCharAllowed)) {
        throw Exception("Invalid characters in search pattern");
    }
    TMaskPart part;
    part.all = pattern == "*.*" ||
               std::all_of(pattern.begin(), pattern.end(), [](char c) { return c == '*'; });
    part.pattern = DecodeUtf8(FoldCase(pattern));
    return part;
}

bool MatchesCompiled(std::string_view name, const TMaskPart& part) {
    return part.all || MatchFrom(DecodeUtf8(FoldCase(name)), part.pattern);
}

bool EndsWith(std::string_view name, std::string_view tail) {
    return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
}

// The transaction's own files: its journal, the folder lock and the staged and parked files.
// Listing them would make a mask such as "*.*" park a staged file before it is committed.
bool IsWorkFileName(std::string_view name) {
    return (name.size() >= kJournalFileName.size() &&
            name.substr(0, kJournalFileName.size()) == kJournalFileName) ||
           name == kFolderLockFileName || EndsWith(name, ".~new") || EndsWith(name, ".~del");
}

// An entry that can be renamed or removed as a file: a file or a link, never what a link points
// to.
bool EntryExists(const std::string& path) {
    const TFileStatus status = GetLinkStatus(path);
    return status.exists && !status.isDirectory;
}

TFaultHook& Hook() {
    static TFaultHook hook;
    return hook;
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view pattern) {
    return MatchesCompiled(name, CompileMask(pattern));
}

std::string NormalizeWirePath(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    std::string result(1, path[0] == '/' ? '\\' : path[0]);
    for (std::size_t i = 1; i < path.size(); ++i) {
        const char c = path[i] == '/' ? '\\' : path[i];
        result += c;
        if (c == '\\' && i + 1 < path.size() && (path[i + 1] == '\\' || path[i + 1] == '/')) {
            ++i;
        }
    }
    while (result.size() >= 2 && result.back() == '\\') {
        result.pop_back();
    }
    return result;
}

void SetFaultHook(TFaultHook hook) {
    Hook() = std::move(hook);
}

void FaultPoint(std::string_view step) {
    if (Hook()) {
        Hook()(step);
    }
}

// ---- TFileInfo ----

TDateTime FileTimeToDateTime(std::int64_t seconds, long nanoseconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    return DateTimeFromUnix(static_cast<double>(seconds + local.tm_gmtoff) +
                            static_cast<double>(nanoseconds / 1000000) / 1000.0);
}

TFileInfo::TFileInfo(std::string fileName, std::string filePath, std::int64_t size,
                     TDateTime fileTime)
    : FPath(std::move(filePath)), FFileName(std::move(fileName)), FDT(fileTime), FSize(size) {}

TFileInfo::TFileInfo(const std::string& fullFileName) {
    const TFileStatus st = GetFileStatus(fullFileName);
    if (!st.isFile || st.size == 0) {
        return;
    }
    const auto slash = fullFileName.find_last_of('/');
    FPath = slash == std::string::npos ? std::string() : fullFileName.substr(0, slash);
    FFileName = slash == std::string::npos ? fullFileName : fullFileName.substr(slash + 1);
    FSize = st.size;
    FDT = FileTimeToDateTime(st.modifiedSeconds, st.modifiedNanoseconds);
}

std::uint32_t TFileInfo::CRC32() const {
    if (FCRC32 == 0) {
        const std::string full = FullPath();
        if (FileExists(full)) {
            FCRC32 = FileCRC32(full);
        }
    }
    return FCRC32;
}

std::string TFileInfo::FullPath() const {
    if (!FFileName.empty() && FFileName.front() == '/') {
        return FFileName;
    }
    if (FPath.empty() || FPath.back() == '/') {
        return FPath + FFileName;
    }
    return FPath + "/" + FFileName;
}

bool TFileInfo::Equals(const TFileInfo* other) const {
    if (other == this) {
        return true;
    }
    if (other == nullptr) {
        return false;
    }
    return FSize == other->FSize && FDT == other->FDT && (!UseCRC || CRC32() == other->CRC32());
}

bool TFileInfo::CompareFilesEquals(const std::string& fileName1, const std::string& fileName2,
                                   bool useCRC) {
    if (fileName1.empty() || fileName2.empty() || !FileExists(fileName1) ||
        !FileExists(fileName2)) {
        return false;
    }
    const TFileInfo first(fileName1);
    const TFileInfo second(fileName2);
    UseCRC = useCRC;
    return first.Equals(&second);
}

// ---- TFilesList ----

bool TFilesList::BuildFileList(const std::vector<std::string>& masks, const std::string& rootDir) {
    Clear();
    if (!DirectoryExists(rootDir)) {
        return false;
    }
    for (const std::string& mask : masks) {
        if (mask.empty()) {
            continue;
        }
        const std::string normal = NormalizeWirePath(mask);
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= normal.size(); ++i) {
            if (i == normal.size() || normal[i] == '\\') {
                parts.push_back(normal.substr(start, i - start));
                start = i + 1;
            }
        }
        Build(rootDir, std::string(), 0, parts);
    }
    if (Count() == 0) {
        return false;
    }
    Sort();
    return true;
}

bool TFilesList::BuildFileList(const std::vector<std::string>& masks, const std::string& rootDir,
                               std::unique_ptr<TFilesList>& list) {
    auto built = std::make_unique<TFilesList>();
    if (!built->BuildFileList(masks, rootDir)) {
        list.reset();
        return false;
    }
    list = std::move(built);
    return true;
}

void TFilesList::Build(const std::string& root, const std::string& relDir, std::size_t level,
                       const std::vector<std::string>& parts) {
    const TMaskPart mask = CompileMask(parts[level]);
    std::string folder = root;
    if (!relDir.empty()) {
        folder += "/" + WireToPath(relDir);
    }
    const bool last = level + 1 >= parts.size();
    std::vector<std::string> subfolders;
    ListDirectory(
        folder, [&](std::string_view name) { return MatchesCompiled(name, mask); },
        [&](std::string_view name, const TFileStatus& st) {
            // Links are neither listed nor walked into: they may lead out of the root, and a
            // file reached through one is not the root's to send, compare or replace.
            if (st.isDirectory) {
                // A folder matching the last part has no part left to apply to its contents.
                if (!last) {
                    subfolders.emplace_back(name);
                }
            } else if (st.isFile && !IsWorkFileName(name)) {
                const std::string key =
                    relDir.empty() ? std::string(name) : relDir + "\\" + std::string(name);
                AddData(key, std::make_unique<TFileInfo>(
                                 std::string(name), folder, st.size,
                                 FileTimeToDateTime(st.modifiedSeconds, st.modifiedNanoseconds)));
            }
        },
        false);
    std::sort(subfolders.begin(), subfolders.end());
    for (const std::string& sub : subfolders) {
        Build(root, relDir.empty() ? sub : relDir + "\\" + sub, level + 1, parts);
    }
}

void TFilesList::Sort() {
    for (Item& item : items_) {
        item.folded = FoldCase(item.key);
    }
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return a.folded < b.folded; });
}

int TFilesList::IndexOf(std::string_view key) const {
    const std::string folded = FoldCase(key);
    const auto it =
        std::lower_bound(items_.begin(), items_.end(), folded,
                         [](const Item& item, const std::string& k) { return item.folded < k; });
    if (it == items_.end() || it->folded != folded) {
        return -1;
    }
    return static_cast<int>(it - items_.begin());
}

std::string OSErrorMessage(int err) {
    return EOSError(WindowsCodeFromErrno(err)).Message();
}

// ---- ForceDeleteFile ----

void ForceDeleteFile(const std::string& fileName) {
    MakeWritable(fileName);
    DeleteFile(fileName);
}

// ---- Journal ----

namespace {

constexpr std::string_view kJournalHeader = "VELM UPDATE JOURNAL 1";

std::string EscapeName(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '%' || c == '\n' || c == '\r') {
            static const char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string UnescapeName(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string TargetOf(const std::string& recorded) {
    return recorded.size() >= 5 ? recorded.substr(0, recorded.size() - 5) : std::string();
}

}  // namespace

// Records of the journal, one per line: "W name.~new" (about to write a staged file), "K
// name.~new" (that staged file is complete and may be reused), "D name.~del" (about to park a
// file), "N name.~new" (a staged file recorded for copying), "C name" (about to rename a staged
// file into place), "P" (every staged file is in place: from here on the commit is finished, not
// undone). Names
// are relative to the folder. Each record is written through to the system at once, so it
// survives the process being killed; the file is flushed to disk at the commit's turning points.
class TUpdateJournal {
  public:
    explicit TUpdateJournal(std::string folder)
        : folder_(std::move(folder)), path_(folder_ + "/" + std::string(kJournalFileName)) {}
    void Record(char tag, const std::string& fullName) {
        std::string line(1, tag);
        if (!fullName.empty()) {
            const std::string prefix = folder_ + "/";
            if (fullName.compare(0, prefix.size(), prefix) != 0) {
                return;  // not in the journal's folder: nothing a restart could restore
            }
            line += ' ';
            line += EscapeName(std::string_view(fullName).substr(prefix.size()));
        }
        line += '\n';
        if (!file_) {
            // The first record: the journal appears whole or not at all.
            WriteFileAtomic(path_, std::string(kJournalHeader) + "\n" + line, 0644,
                            [] { FaultPoint("journal temporary"); });
            file_ = std::make_unique<TAppendOnlyFile>(path_);
            FaultPoint("journal created");
            return;
        }
        file_->Append(line);
    }

    void Sync() {
        if (file_) {
            file_->Sync();
        }
    }

    // False until the first record: a transaction that changed nothing leaves no journal.
    bool Started() const { return static_cast<bool>(file_); }

    void Remove() {
        file_.reset();
        if (DeleteFile(path_)) {
            SyncFolder(folder_);
        }
    }

  private:
    std::string folder_;
    std::string path_;
    std::unique_ptr<TAppendOnlyFile> file_;
};

// ---- TUpdaterTransaction ----

namespace {

std::unique_ptr<TUpdaterTransaction>& Slot() {
    static std::unique_ptr<TUpdaterTransaction> slot;
    return slot;
}

}  // namespace

TUpdaterTransaction::TUpdaterTransaction() = default;

TUpdaterTransaction::TUpdaterTransaction(const std::string& journalFolder)
    : FJournal(journalFolder.empty() ? nullptr : std::make_unique<TUpdateJournal>(journalFolder)) {}

TUpdaterTransaction::~TUpdaterTransaction() = default;

void TUpdaterTransaction::Insert(TChangeList& list, const std::string& name, TActionUpdate action) {
    list.try_emplace(FoldCase(name), name, action);
}

void TUpdaterTransaction::AddChange(const std::string& fileName, TActionUpdate action) {
    if (action == actCopy && FJournal) {
        FJournal->Record('N', fileName);
    }
    Insert(FChangesList, fileName, action);
}

void TUpdaterTransaction::IntendChange(const std::string& fileName, TActionUpdate action) {
    if (FJournal) {
        FJournal->Record(action == actDelete ? 'D' : 'W', fileName);
    }
    if (action == actCopy) {
        FStagedFiles.try_emplace(FoldCase(fileName), fileName, false);
    }
}

void TUpdaterTransaction::MarkReusable(const std::string& fileName) {
    const auto staged = FStagedFiles.find(FoldCase(fileName));
    if (staged == FStagedFiles.end()) {
        return;
    }
    if (FJournal) {
        FJournal->Record('K', fileName);
    }
    staged->second.second = true;
}

void TUpdaterTransaction::RemoveUnusableStagedFiles() {
    for (const auto& [folded, staged] : FStagedFiles) {
        if (!staged.second && EntryExists(staged.first)) {
            DeleteFile(staged.first);
        }
    }
}

void TUpdaterTransaction::CommitChanges() {
    if (FJournal) {
        FJournal->Sync();
    }
    for (const auto& [folded, change] : FChangesList) {
        const auto& [name, action] = change;
        if (action != actCopy) {
            continue;
        }
        const std::string target = TargetOf(name);
        if (FJournal) {
            FJournal->Record('C', target);
        }
        if (!RenameFile(name, target)) {
            const int err = errno;
            const std::string text =
                "Не удалось скопировать файл: " + target + "\r\r" + OSErrorMessage(err);
            const ENError error(text, -1);
            WriteBootLogError(error);
            throw error;
        }
        FaultPoint("commit rename");
        Insert(FCommitedChanges, target, action);
    }
    if (FJournal && FJournal->Started()) {
        FJournal->Record('P', std::string());
        FJournal->Sync();
        FaultPoint("commit point");
    }
    // Every target holds its new contents now. A parked file that cannot be deleted is only
    // left behind (the next update removes it before parking that file again): undoing the
    // commit at this point would lose the targets whose parked files are already gone.
    for (const auto& [folded, change] : FChangesList) {
        const auto& [name, action] = change;
        if (action == actDelete) {
            try {
                ForceDeleteFile(name);
            } catch (const Exception& e) {
                WriteBootLogError(e);
            }
            FaultPoint("commit delete");
        }
    }
    if (FJournal) {
        FJournal->Remove();
    }
}

void TUpdaterTransaction::RollbackChanges() {
    for (const auto& [folded, change] : FCommitedChanges) {
        const std::string& target = change.first;
        if (EntryExists(target)) {
            RenameFile(target, target + ".~new");
        }
        if (EntryExists(target + ".~del")) {
            RenameFile(target + ".~del", target);
        }
        FaultPoint("rollback restore");
    }
    for (const auto& [folded, change] : FChangesList) {
        const auto& [name, action] = change;
        if (action == actDelete) {
            RenameFile(name, TargetOf(name));
            FaultPoint("rollback return");
        }
    }
    // Staged files stay for the next attempt only when they are whole and reusable; parts of a
    // failed download or copy would stay forever (and keep a full disk full).
    RemoveUnusableStagedFiles();
    if (FJournal) {
        FJournal->Remove();
    }
}

void TUpdaterTransaction::GlobalInitInstance(const std::string& journalFolder) {
    Slot().reset();
    if (!journalFolder.empty()) {
        RecoverInterruptedUpdate(journalFolder);
    }
    Slot() = std::make_unique<TUpdaterTransaction>(journalFolder);
}

void TUpdaterTransaction::GlobalFreeInstance() {
    Slot().reset();
}

void TUpdaterTransaction::GlobalAddChange(const std::string& fileName, TActionUpdate action) {
    if (Slot()) {
        Slot()->AddChange(fileName, action);
    }
}

void TUpdaterTransaction::GlobalIntendChange(const std::string& fileName, TActionUpdate action) {
    if (Slot()) {
        Slot()->IntendChange(fileName, action);
    }
}

void TUpdaterTransaction::GlobalMarkReusable(const std::string& fileName) {
    if (Slot()) {
        Slot()->MarkReusable(fileName);
    }
}

TUpdaterTransaction& TUpdaterTransaction::GlobalInstance() {
    if (!Slot()) {
        Slot() = std::make_unique<TUpdaterTransaction>();
    }
    return *Slot();
}

bool TUpdaterTransaction::HasInstance() {
    return static_cast<bool>(Slot());
}

void TUpdaterTransaction::GlobalCommitChanges() {
    GlobalInstance().CommitChanges();
}

void TUpdaterTransaction::GlobalRollbackChanges() {
    GlobalInstance().RollbackChanges();
}

TJournalContents ParseUpdateJournal(std::string_view text) {
    TJournalContents journal;
    std::size_t start = 0;
    bool header = true;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (header) {
            header = false;
            if (line != kJournalHeader) {
                return journal;
            }
            journal.valid = true;
            continue;
        }
        if (line == "P") {
            journal.committed = true;
            continue;
        }
        if (line.size() < 3 || line[1] != ' ' ||
            std::string_view("DNCWK").find(line[0]) == std::string_view::npos) {
            continue;
        }
        std::string relative = UnescapeName(line.substr(2));
        if (IsConfinedRelativeName(relative)) {
            journal.records.emplace_back(line[0], std::move(relative));
        }
    }
    return journal;
}

namespace {

// The temporary files of a journal's first record left by a run killed before their rename: they
// hold no record the recovery could use. Only files of exactly that name form are removed.
void RemoveJournalTemporaries(const std::string& folder) {
    std::vector<std::string> leftovers;
    try {
        ListDirectory(
            folder,
            [](std::string_view name) { return IsAtomicWriteTemporary(name, kJournalFileName); },
            [&](std::string_view name, const TFileStatus& status) {
                if (status.isFile) {
                    leftovers.emplace_back(name);
                }
            },
            false);
        for (const std::string& name : leftovers) {
            DeleteFile(folder + "/" + name);
        }
    } catch (const Exception& e) {
        WriteBootLogError(e);
    }
}

}  // namespace

bool RecoverInterruptedUpdate(const std::string& folder) {
    RemoveJournalTemporaries(folder);
    const std::string path = folder + "/" + std::string(kJournalFileName);
    if (!FileExists(path)) {
        return false;
    }
    std::string content;
    try {
        content = ReadFileToString(path, false);
    } catch (const Exception& e) {
        WriteBootLogError(e);
        return false;
    }
    const TJournalContents journal = ParseUpdateJournal(content);
    if (!journal.valid) {
        WriteBootLog("Unknown update journal left alone: " + path);
        return false;
    }
    TUpdaterTransaction undo;  // without a journal of its own
    for (const auto& [tag, relative] : journal.records) {
        // A folder swapped for a link since the journal was written would take the renames
        // outside.
        if (!StaysInsideRoot(folder, relative)) {
            WriteBootLog("Journal entry through a link left alone: " + relative);
            continue;
        }
        const std::string name = folder + "/" + relative;
        if (tag == 'C') {
            TUpdaterTransaction::Insert(undo.FCommitedChanges, name, actCopy);
        } else if (tag == 'W') {
            undo.IntendChange(name, actCopy);
        } else if (tag == 'K') {
            undo.MarkReusable(name);
        } else {
            TUpdaterTransaction::Insert(undo.FChangesList, name, tag == 'D' ? actDelete : actCopy);
        }
    }
    const bool committed = journal.committed;
    if (committed) {
        // Every staged file was in place: finish the commit by deleting the parked files.
        WriteBootLog("Completing the update interrupted in " + folder);
        for (const auto& [folded, change] : undo.FChangesList) {
            if (change.second == actDelete && EntryExists(change.first)) {
                try {
                    ForceDeleteFile(change.first);
                } catch (const Exception& e) {
                    WriteBootLogError(e);
                }
            }
        }
        undo.RemoveUnusableStagedFiles();
    } else {
        WriteBootLog("Rolling back the update interrupted in " + folder);
        undo.RollbackChanges();
    }
    if (DeleteFile(path)) {
        SyncFolder(folder);
    }
    return true;
}

}  // namespace velm
