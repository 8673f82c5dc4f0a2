// The file inventory and the update transaction of the update engine.
//
// An inventory (`TFilesList`) lists the files below one root folder that match a set of masks,
// keyed by their path relative to the root in the wire form (backslashes), sorted and looked up
// without regard to case; a file matched by two masks appears twice. Building it reads directory
// entries only; the CRC-32 of a file is read when first asked for. The list owns its entries.
//
// The transaction (`TUpdaterTransaction`) makes the replacement of a set of files all or
// nothing as far as renames allow: new contents are staged as name + ".~new", replaced files are
// parked as name + ".~del", and the recorded changes are committed or rolled back together. One
// transaction exists at a time, in a process-wide slot reached through the Global* operations.
//
// A transaction opened for a folder also keeps a journal there: before the first staged file is
// written or the first file parked it writes what it is about to do, and it appends every later
// step, so that a run killed half-way is undone by `RecoverInterruptedUpdate` on the next start
// (a journal whose commit had already passed the point of no return is finished instead). A
// transaction that changes nothing writes no journal. The journal is removed after a commit or a
// rollback; a rollback also removes the staged files the transaction began and did not complete.
// Inventories never list the journal, the folder lock, nor staged and parked files, and never
// list or walk symbolic links.
//
// Main thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/common/DateTime.h"

namespace velm {

// ---- File inventory ----

// True when `name` matches the mask `pattern`, without regard to case: "*" any run, "?" one
// character, "[a-z]" one of a set ("[!...]" negated); "*.*" matches every name. Fails with
// "Invalid characters in search pattern" for an empty pattern or one with characters that are
// not allowed in file names.
bool MatchesMask(std::string_view name, std::string_view pattern);

// The wire form of a mask or relative name: "/" becomes "\", doubled backslashes after the first
// character are collapsed, trailing backslashes removed.
std::string NormalizeWirePath(std::string_view path);

// When set, `TFileInfo::Equals` also compares CRC-32 values. Set only by CompareFilesEquals.
extern bool UseCRC;

class TFileInfo {
  public:
    TFileInfo() = default;
    TFileInfo(std::string fileName, std::string filePath, std::int64_t size, TDateTime fileTime);
    // Describes an existing file; a missing or empty file leaves the description empty.
    explicit TFileInfo(const std::string& fullFileName);

    const std::string& FileName() const { return FFileName; }
    const std::string& Path() const { return FPath; }
    std::int64_t Size() const { return FSize; }
    TDateTime FileTime() const { return FDT; }
    // Read from the file on first use (and again while it is 0).
    std::uint32_t CRC32() const;
    std::string FullPath() const;

    bool Equals(const TFileInfo* other) const;
    static bool CompareFilesEquals(const std::string& fileName1, const std::string& fileName2,
                                   bool useCRC);

  private:
    std::string FPath;
    std::string FFileName;
    TDateTime FDT = 0;
    mutable std::uint32_t FCRC32 = 0;
    std::int64_t FSize = 0;
};

// The local time of a file time (seconds and nanoseconds since 1970, UTC) as a date-time value.
TDateTime FileTimeToDateTime(std::int64_t seconds, long nanoseconds);

// An ordered string list whose entries each own one object.
template <typename T>
class TStringList {
  public:
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& operator[](int index) const { return items_[index].key; }
    int AddData(std::string key, std::unique_ptr<T> data) {
        items_.push_back(Item{std::move(key), std::move(data), std::string()});
        return Count() - 1;
    }
    T* GetData(int index) const { return items_[index].data.get(); }
    void SetData(int index, std::unique_ptr<T> value) { items_[index].data = std::move(value); }
    int IndexOfData(const T* data) const {
        for (int i = 0; i < Count(); ++i) {
            if (items_[i].data.get() == data) {
                return i;
            }
        }
        return -1;
    }
    void Delete(int index) { items_.erase(items_.begin() + index); }
    void Clear() { items_.clear(); }

  protected:
    struct Item {
        std::string key;
        std::unique_ptr<T> data;
        std::string folded;  // the key folded for comparison; filled by the sorting subclass
    };
    std::vector<Item> items_;
};

class TFilesList : public TStringList<TFileInfo> {
  public:
    // Rebuilds the list from the files below `rootDir` that match the masks; true when it holds
    // at least one entry. A missing root gives false. Masks are in the wire form and may have
    // folder parts.
    bool BuildFileList(const std::vector<std::string>& masks, const std::string& rootDir);
    static bool BuildFileList(const std::vector<std::string>& masks, const std::string& rootDir,
                              std::unique_ptr<TFilesList>& list);

    void Sort();
    // The first entry whose key equals `key` without regard to case, or -1 (binary search; the
    // list must be sorted).
    int IndexOf(std::string_view key) const;

  private:
    void Build(const std::string& root, const std::string& relDir, std::size_t level,
               const std::vector<std::string>& parts);
};

// ---- Update transaction ----

enum TActionUpdate { actCopy = 0, actDelete = 1 };

// The file name of the journal that a transaction keeps in its folder.
inline constexpr std::string_view kJournalFileName = "VelmUpdate.~jnl";
// The file an updater locks in the client folder for its whole run.
inline constexpr std::string_view kFolderLockFileName = "VelmUpdate.~lck";

// The operating-system message of an errno value, appended to a text that names the file.
std::string OSErrorMessage(int err);

// Makes the file writable by its owner (failing with the operating-system error when that is
// impossible), then deletes it without looking at the result.
void ForceDeleteFile(const std::string& fileName);

class TUpdateJournal;

class TUpdaterTransaction {
  public:
    // Names compare without regard to case; the list is kept sorted that way.
    using TChangeList = std::map<std::string, std::pair<std::string, TActionUpdate>>;

    TUpdaterTransaction();
    // With a folder: keeps the journal in it.
    explicit TUpdaterTransaction(const std::string& journalFolder);
    ~TUpdaterTransaction();

    // Records a change; a name that is already recorded keeps its first action.
    void AddChange(const std::string& fileName, TActionUpdate action);
    // Writes to the journal that a change is about to happen: a file about to be parked
    // (actDelete, before its rename) or a staged file about to be written (actCopy, before its
    // first byte). A staged file written here is removed by a rollback unless MarkReusable
    // followed.
    void IntendChange(const std::string& fileName, TActionUpdate action);
    // The staged file announced by IntendChange is complete and may be reused by a later run.
    void MarkReusable(const std::string& fileName);
    void CommitChanges();
    void RollbackChanges();

    const TChangeList& Changes() const { return FChangesList; }
    const TChangeList& CommitedChanges() const { return FCommitedChanges; }

    static void GlobalInitInstance(const std::string& journalFolder = {});
    static void GlobalFreeInstance();
    static void GlobalAddChange(const std::string& fileName, TActionUpdate action);
    static void GlobalIntendChange(const std::string& fileName, TActionUpdate action);
    static void GlobalMarkReusable(const std::string& fileName);
    static void GlobalCommitChanges();
    static void GlobalRollbackChanges();
    // The instance in the slot, made empty when there is none; null only from HasInstance.
    static TUpdaterTransaction& GlobalInstance();
    static bool HasInstance();

  private:
    friend bool RecoverInterruptedUpdate(const std::string& folder);
    static void Insert(TChangeList& list, const std::string& name, TActionUpdate action);
    void RemoveUnusableStagedFiles();

    TChangeList FChangesList;
    TChangeList FCommitedChanges;
    // Staged files written by this transaction (folded name → name, reusable).
    std::map<std::string, std::pair<std::string, bool>> FStagedFiles;
    std::unique_ptr<TUpdateJournal> FJournal;
};

// The records of a journal text: tag ('W', 'K', 'D', 'N' or 'C') and name relative to the
// journal's folder.
// Only whole lines count (a line cut short by a kill was never acted upon); names that would
// leave the folder are dropped. `valid` is false for a text that is not a journal.
struct TJournalContents {
    bool valid = false;
    bool committed = false;  // the "P" record: every staged file was in place
    std::vector<std::pair<char, std::string>> records;
};
TJournalContents ParseUpdateJournal(std::string_view text);

// Finishes what a killed run left in `folder`: rolls its journal back exactly as
// RollbackChanges would (complete staged ".~new" files stay, parts of files go), or completes a
// commit that had passed its point of no return; then removes the journal. Names that lead
// through a link are left alone. Temporary files of a journal killed before its first rename are
// removed too. True when a journal was found.
bool RecoverInterruptedUpdate(const std::string& folder);

// Called at each step of a transaction and of the file staging (after the step), with its
// name. For fault-injection tests; none by default.
using TFaultHook = std::function<void(std::string_view step)>;
void SetFaultHook(TFaultHook hook);
void FaultPoint(std::string_view step);

}  // namespace velm
