// The update engines. `TUpdateEngine` is the common base of the strategies and the home of the
// operations around an update: finding a reachable folder in a list, starting the updater from a
// client program, and parking a file before it is replaced. `TUpdateFromShare` brings the
// client folder up to date from a shared folder inside one update transaction.
//
// Engines are shared through `IUpdateEngine` (std::shared_ptr); one lives for one update. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/XMLNode.h"
#include "client/updater/src/ClientUpdateClasses.h"

namespace velm {

class TNServer;

class IUpdateEngine {
  public:
    virtual ~IUpdateEngine() = default;
    // The names of the required resources of the description in force.
    virtual std::vector<std::string> GetResourceNames() = 0;
    virtual void BeginUpdate() = 0;
    // Runs after every BeginUpdate that succeeded, also when the update failed.
    virtual void EndUpdate() = 0;
    virtual bool IsUpdateNeeded() = 0;
    // Brings the files of the named resources up to date, all or nothing.
    virtual void UpdateResources(const std::vector<std::string>& names) = 0;
    // Extra switches an updater started for this engine needs.
    virtual std::string GetEngineParams() = 0;
};

class TUpdateEngine : public IUpdateEngine {
  public:
    // Parses the resource description of GlobalUpdaterParams (its XML error when it does not
    // parse).
    TUpdateEngine();

    std::vector<std::string> GetResourceNames() override { return FResNames; }
    void BeginUpdate() override {}
    void EndUpdate() override {}
    std::string GetEngineParams() override { return {}; }

    // The updater's folder with a trailing delimiter.
    static std::string GetExePath();
    // The first folder of the list ("a;b", blanks also separate, quotes keep blanks) that exists,
    // as written in the list. None: "Ни один путь из списка ... не доступен. " in the boot log,
    // then an ENError or an empty result.
    static std::string LookupPath(std::string_view pathes, bool raiseException);
    // The arguments StartUpdater passes to the updater.
    static std::vector<std::string> UpdaterArguments(bool interactive,
                                                     const std::string& engineParams);
    // Starts the updater of this folder for the calling program, which then ends.
    static void StartUpdater(bool interactive, const std::string& engineParams);

    // The masks of the resources whose NAME is in `names`, without duplicates.
    std::vector<std::string> GetResourceMasks(const std::vector<std::string>& names) const;
    // Parks an existing file (or link) as name + ".~del" (3 tries) and records it for deletion.
    static void RenameToDeleted(const std::string& fileName);
    // True for the updater's own program file and the client INI (IniFileName), under any
    // spelling of their names: an update never deletes them.
    static bool IsProtectedFile(const std::string& fileName);

    // Asks the application server (GlobalServer, open) for the update parameters and takes them
    // into GlobalUpdaterParams: resource description, default kind, share folders, update server.
    static void LoadParamsFromServer();
    // Opens an anonymous session with the separate update server when one is configured; false
    // (and `server` untouched) without one. A failure leaves `server` empty and passes on.
    static bool GetUpdateServerConnection(std::unique_ptr<TNServer>& server);

  protected:
    // FExePath without its trailing delimiter.
    std::string ClientFolder() const;
    // Opens the process-wide transaction for the client folder, runs `changes` (which stage the
    // new files), parks the files named by ParkAtCommit and commits; a failure rolls the
    // transaction back and passes on. Always frees the transaction and clears GlobalProgForm.
    void RunInTransaction(const std::function<void()>& changes);
    // Names a file to be parked (RenameToDeleted) once every new file is staged.
    void ParkAtCommit(const std::string& fileName);

    std::string FExePath;
    TXMLNode FResData;
    std::vector<std::string> FResNames;

  private:
    std::vector<std::string> FToPark;
};

// Splits a list at ";" and blanks; a part in double quotes keeps its blanks and stands for
// itself with each doubled quote made single.
std::vector<std::string> SplitPathList(std::string_view text);

class TPartFetcher;

class TUpdateFromShare : public TUpdateEngine {
  public:
    using TChangeHandler = std::function<void(const std::string& key, TActionUpdate action)>;

    TUpdateFromShare(std::string_view updatePath, bool exShare);

    std::string GetEngineParams() override;
    bool IsUpdateNeeded() override;
    void UpdateResources(const std::vector<std::string>& names) override;

    // Compares the share with the client folder over the masks and calls the handler for every
    // file to copy (in the order found) and then every local file to delete (in key order).
    void ProcessChanges(const std::vector<std::string>& masks, const TChangeHandler& handler);
    // Stages one file of the share as its target + ".~new" and records it.
    void CopyFromShare(const std::string& key);

    const std::string& UpdatePath() const { return FUpdatePath; }

  private:
    void ApplyChange(const std::string& key, TActionUpdate action);

    std::string FUpdatePath;
    bool FIsUpdate = false;
};

// Updates the client folder from the application server: one compare_files request with the
// local inventory, then get_file requests in parts of at most 100000 bytes for every file to copy,
// all inside one update transaction. Every name the server sends is confined to the client
// folder. While an update runs against a separate update server, GlobalServer points to that
// server's session and EndUpdate puts the main one back.
class TUpdateFromServer : public TUpdateEngine {
  public:
    TUpdateFromServer();
    ~TUpdateFromServer() override;

    void BeginUpdate() override;
    void EndUpdate() override;
    bool IsUpdateNeeded() override;
    void UpdateResources(const std::vector<std::string>& names) override;

    // The document element of the compare_files answer for the resources.
    TXMLNode CompareFiles(const std::vector<std::string>& names);
    void AddLocalFiles(const std::vector<std::string>& masks, const TXMLNode& container);
    // Stages the server's file `name` as its target + ".~new" and records it; `crc` 0 means
    // unknown (never reused, never checked). With a fetcher, the parts are taken from it as its
    // file number `fetchIndex`.
    void DownloadFile(const std::string& name, std::uint32_t crc, TPartFetcher* fetcher = nullptr,
                      std::size_t fetchIndex = 0);

    // The size of the parts asked for.
    static constexpr int kPartSize = 100000;

  private:
    // True for a "delete" of the updater's program or the client INI, which is never carried
    // out; `name` receives the NAME.
    bool IsRefusedDelete(const TXMLNode& file, std::string& name) const;
    // The path in the client folder that the server's file `name` (`relative` as checked) is
    // staged for.
    std::string LocalTarget(const std::string& name, const std::string& relative) const;

    TNServer* FSaveServer = nullptr;
    std::unique_ptr<TNServer> FUpdateServer;
};

// Readers of the server's answers to the server strategy (public for the fuzz harnesses).
// Every element named FILE below the compare_files answer's document element, in document order.
std::vector<TXMLNode> CompareFilesAnswerFiles(const TXMLNode& answer);
// One part of a get_file answer.
struct TFilePart {
    std::string Data;  // the decoded bytes; empty for an answer without data
    bool Finished = false;
    std::string Time;
};
// Reads the text of a get_file answer for the server's file `name`, showing its warnings and
// hints: no answer or no FILE element fail with ENError (logged), a part whose size differs from
// part_size with the assertion error, a finished or part_size that is no boolean or integer with
// the conversion error. The part's Base64 is decoded where it lies, and the XML parser does not
// scan it when it is the answer's longest text, of `runFrom` characters or more, and decodes as it
// stands (see the source).
constexpr std::size_t kPartRunFrom = 4096;
TFilePart ReadFilePartAnswer(std::string answer, const std::string& name,
                             std::size_t runFrom = kPartRunFrom);
// The masks of the resources of the description (its document element) whose NAME is in
// `names`, in first-seen order without duplicates (case ignored).
std::vector<std::string> ResourceMasks(const TXMLNode& description,
                                       const std::vector<std::string>& names);

// The client-folder path (file-system form) of a NAME the server sent: doubled backslashes after
// the first character are collapsed first, then one leading backslash is allowed (the name is
// relative to the folder either way); absolute names, drive letters, UNC prefixes, "." and ".."
// components, empty components and control characters fail with ENError (code -1, logged).
std::string ServerNameToRelativePath(const std::string& name);
// The same check without a failure: false for a name that ServerNameToRelativePath refuses.
bool ConfinedServerName(const std::string& name, std::string& relative);

}  // namespace velm
