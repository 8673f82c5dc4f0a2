/*
 * Implements path-list parsing, starting the updater, and the share strategy, which compares a
 * shared folder with the client folder and applies the differences. Resource masks come from
 * ResourceMasks over the XML description and go into ProcessChanges. ProcessChanges builds a file
 * list for each folder and sends copy and delete actions to a handler. IsUpdateNeeded only flags
 * those actions, while UpdateResources applies them inside RunInTransaction. Copies are staged as
 * name + ".~new", and the files they replace or delete are only queued in FToPark, then renamed to
 * ".~del" right before the commit. GlobalProgForm and the process-wide TUpdaterTransaction are
 * shared state, set up and cleared around each transaction.
 */
#include "client/updater/src/ClientUpdateUtils.h"

#include <unordered_set>

#include "client/common/BootLog.h"
#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"
#include "client/common/Utils.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/serverconn/NError.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/ProgForm.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Names.h"
#include "platform/Process.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// Writes to the boot log before throwing, so the text is recorded even where a caller catches the
// ENError.
[[noreturn]] void Fail(const std::string& text) {
    WriteBootLog(text);
    throw ENError(text, -1);
}

// Doubled delimiters become single ones.
std::string CollapseDelims(std::string text) {
    // Keeps the first delimiter of each run and drops the rest: with D standing for kPathDelim,
    // "aDDbDDDc" becomes "aDbDc", and a leading run also shrinks to one.
    std::string out;
    for (char c : text) {
        if (c == kPathDelim && !out.empty() && out.back() == kPathDelim) {
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> SplitPathList(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Space and control characters end an unquoted part, but NUL does not, while the
    // blank-skipping loops below do step over NUL.
    const auto isDelim = [](char c) {
        return c == ';' || (static_cast<unsigned char>(c) <= ' ' && c != '\0');
    };
    while (i < text.size()) {
        // Blanks between parts separate only.
        while (i < text.size() && text[i] != ';' && static_cast<unsigned char>(text[i]) <= ' ') {
            ++i;
        }
        if (i >= text.size()) {
            break;
        }
        std::string part;
        // Inside quotes a doubled quote yields one quote, and without a closing quote the part
        // runs to the end of the input; "\"a b\"\"c\"x;d" gives `a b"cx` and `d`.
        if (text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        part += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                part += text[i++];
            }
            // Whatever follows the closing quote up to the next delimiter belongs to the part.
            while (i < text.size() && !isDelim(text[i])) {
                part += text[i++];
            }
        } else {
            while (i < text.size() && !isDelim(text[i])) {
                part += text[i++];
            }
        }
        // Empty parts are kept: "a;;b" gives "a", "", "b" because only one ";" is consumed per
        // pass, and a quoted "" also yields an empty string.
        parts.push_back(part);
        // Skip blanks, then one ";".
        while (i < text.size() && text[i] != ';' && static_cast<unsigned char>(text[i]) <= ' ') {
            ++i;
        }
        if (i < text.size() && text[i] == ';') {
            ++i;
        }
    }
    return parts;
}

// ---- TUpdateEngine ----

TUpdateEngine::TUpdateEngine() : FExePath(GetExePath()) {
    // FResData must be filled first, since the resource names are read out of that description.
    GlobalUpdaterParams->GetResData(FResData);
    FResNames = TUpdaterParams::GetResNames(FResData);
}

std::string TUpdateEngine::GetExePath() {
    return AddTrailingBackslash(UpdaterFolder());
}

std::string TUpdateEngine::LookupPath(std::string_view pathes, bool raiseException) {
    // Each entry is trimmed and tested after NormalizePath, but the trimmed spelling is returned:
    // for "x;y" where only y exists the result is "y".
    for (const std::string& entry : SplitPathList(pathes)) {
        const std::string trimmed = Trim(entry);
        if (trimmed.empty()) {
            continue;
        }
        if (DirectoryExists(NormalizePath(trimmed))) {
            return trimmed;
        }
    }
    // The message carries the whole list as given; it is logged in both modes, and without
    // raiseException the empty string is the only sign of failure.
    const std::string text = "Ни один путь из списка " + std::string(pathes) + " не доступен. ";
    WriteBootLog(text);
    if (raiseException) {
        throw ENError(text, -1);
    }
    return {};
}

std::vector<std::string> TUpdateEngine::UpdaterArguments(bool interactive,
                                                         const std::string& engineParams) {
    // Starts from this process's own switches, so the updater inherits them; the engine's extra
    // text goes in as one argument and the update kind comes last, e.g. pid 42, non-interactive,
    // no params gives ..., "/ROOTPROCESS:42", "/UPDATEMODE", "/UPDATEKIND:k".
    std::vector<std::string> arguments = Switches();
    arguments.push_back("/ROOTPROCESS:" + std::to_string(CurrentProcessId()));
    if (!interactive) {
        arguments.emplace_back("/UPDATEMODE");
    }
    if (!engineParams.empty()) {
        arguments.push_back(engineParams);
    }
    arguments.push_back("/UPDATEKIND:" + std::to_string(GlobalUpdaterParams->UpdateKind()));
    return arguments;
}

void TUpdateEngine::StartUpdater(bool interactive, const std::string& engineParams) {
    StartProgram(GetExePath() + ProgramFileName("updater"),
                 UpdaterArguments(interactive, engineParams));
}

std::string TUpdateEngine::ClientFolder() const {
    std::string folder = FExePath;
    // Strips every trailing delimiter but keeps at least one character, so a root folder written
    // as just the delimiter stays non-empty.
    while (folder.size() > 1 && folder.back() == kPathDelim) {
        folder.pop_back();
    }
    return folder;
}

void TUpdateEngine::RunInTransaction(const std::function<void()>& changes) {
    struct Cleanup {
        std::vector<std::string>& toPark;
        // Runs on success and on failure; on failure it runs after the catch block's rollback, so
        // the instance is freed and GlobalProgForm dropped only once commit or rollback is done.
        ~Cleanup() {
            TUpdaterTransaction::GlobalFreeInstance();
            GlobalProgForm = nullptr;
            toPark.clear();
        }
    } cleanup{FToPark};
    // Drops names left from an earlier run before new staging starts.
    FToPark.clear();
    TUpdaterTransaction::GlobalInitInstance(ClientFolder());
    try {
        changes();
        // The session is ending: a commit now could be cut off half-way, and nobody is there to
        // start the client afterwards.
        ProcessMessages();
        if (ApplicationTerminated) {
            throw EAbort("Обновление прервано сигналом завершения работы");
        }
        // Every new file is staged: only now are the old ones moved aside, right before the
        // commit, so that a long, stalled or killed transfer never leaves the folder without
        // its program.
        for (const std::string& fileName : FToPark) {
            // Parking happens inside the try, so a failed rename of any queued file reaches the
            // rollback below.
            RenameToDeleted(fileName);
        }
        TUpdaterTransaction::GlobalCommitChanges();
    } catch (...) {
        TUpdaterTransaction::GlobalRollbackChanges();
        throw;
    }
}

void TUpdateEngine::ParkAtCommit(const std::string& fileName) {
    // Only queues the name; nothing on disk changes until RunInTransaction parks it.
    FToPark.push_back(fileName);
}

bool TUpdateEngine::IsProtectedFile(const std::string& fileName) {
    std::string program;
    // If the own executable path cannot be found, only the INI is checked; an empty name is
    // skipped rather than compared.
    try {
        program = OwnExecutablePath();
    } catch (const Exception&) {
        program.clear();
    }
    for (const std::string& own : {program, IniFileName}) {
        if (!own.empty() && (IsSameFile(fileName, own) || EqualsNoCase(fileName, own))) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> TUpdateEngine::GetResourceMasks(
    const std::vector<std::string>& names) const {
    return ResourceMasks(FResData, names);
}

std::vector<std::string> ResourceMasks(const TXMLNode& description,
                                       const std::vector<std::string>& names) {
    const TXMLNode container = GetChildNode(description, "RESOURCE");
    std::vector<std::string> masks;
    // A set: a description from the server may list any number of masks.
    std::unordered_set<std::string> folded;
    // Only RESOURCE children of the description's RESOURCE container that carry a NAME are looked
    // at, and a resource counts if its NAME equals any wanted name ignoring case.
    for (const TXMLNode& resource : ChildElements(container)) {
        std::string name;
        if (resource.Name() != "RESOURCE" || !GetAttrStr(resource, "NAME", name)) {
            continue;
        }
        bool selected = false;
        for (const std::string& wanted : names) {
            selected = selected || EqualsNoCase(wanted, name);
        }
        if (!selected) {
            continue;
        }
        const TXMLNode items = GetChildNode(resource, "ITEM");
        for (const TXMLNode& item : ChildElements(items)) {
            std::string path;
            if (GetAttrNotEmpty(item, "PATH", path) && folded.insert(FoldCase(path)).second) {
                masks.push_back(path);
            }
        }
    }
    return masks;
}

void TUpdateEngine::RenameToDeleted(const std::string& fileName) {
    // The entry itself: a link is parked as a link, never what it points to.
    const TFileStatus current = GetLinkStatus(fileName);
    // A missing name or a directory is left alone, so parking a file that is already gone does
    // nothing.
    if (!current.exists || current.isDirectory) {
        return;
    }
    const std::string parked = fileName + ".~del";
    const TFileStatus stale = GetLinkStatus(parked);
    // A leftover ".~del" file is removed so the rename has a free target; a directory of that name
    // is not touched.
    if (stale.exists && !stale.isDirectory) {
        ForceDeleteFile(parked);
    }
    // The intent is recorded before the rename and the change only after it succeeds and passes
    // FaultPoint, so a failure in between leaves only the intent.
    TUpdaterTransaction::GlobalIntendChange(parked, actDelete);
    bool renamed = false;
    int err = 0;
    // Up to three tries; after each failed one, the last included, it sleeps 500, 1000, then 1500
    // ms and processes messages, and errno of the last failure goes into the message.
    for (int attempt = 1; attempt <= 3 && !renamed; ++attempt) {
        renamed = RenameFile(fileName, parked);
        if (!renamed) {
            err = errno;
            SleepMilliseconds(attempt * 500);
            for (int i = 0; i < 101; ++i) {
                ProcessMessages();
            }
        }
    }
    if (!renamed) {
        // Delimiters are collapsed only in the displayed name.
        Fail("Не удалось обновить файл: " + CollapseDelims(fileName) + "\r\r" +
             OSErrorMessage(err));
    }
    FaultPoint("park");
    TUpdaterTransaction::GlobalAddChange(parked, actDelete);
}

// ---- TUpdateFromShare ----

TUpdateFromShare::TUpdateFromShare(std::string_view updatePath, bool /*exShare*/)
    : FUpdatePath(NormalizePath(updatePath)) {}

std::string TUpdateFromShare::GetEngineParams() {
    return "/UPDATESHAREPATH:" + FUpdatePath;
}

void TUpdateFromShare::ProcessChanges(const std::vector<std::string>& masks,
                                      const TChangeHandler& handler) {
    // Without a share path the handler is never called.
    if (FUpdatePath.empty()) {
        return;
    }
    // Reset before the checks, so a true result from an earlier call does not survive a new
    // comparison.
    FIsUpdate = false;
    if (!DirectoryExists(FUpdatePath)) {
        Fail("Указанный путь: " + FUpdatePath + " не доступен. ");
    }
    const std::string missingFiles = "Папка: " + FUpdatePath + " не содержит необходимых файлов.";
    // The share is refused unless it holds the corvo library under any letter case, even if the
    // masks match files.
    if (!FileExists(ResolveCaseInsensitive(FUpdatePath, LibraryFileName("corvo")))) {
        Fail(missingFiles);
    }
    TFilesList share;
    if (!share.BuildFileList(masks, FUpdatePath)) {
        Fail(missingFiles);
    }
    TFilesList local;
    // The local list's build result is ignored.
    local.BuildFileList(masks, ClientFolder());

    // Matched local entries are marked instead of deleted one by one, which would cost a move
    // of the rest of the list each time.
    std::vector<bool> matched(static_cast<std::size_t>(local.Count()), false);
    std::vector<std::string> copies;
    for (int i = 0; i < share.Count(); ++i) {
        const std::string& key = share[i];
        int found = local.IndexOf(key);
        // Steps over local entries already matched that equal the key ignoring case, so each local
        // entry pairs with at most one share entry.
        while (found >= 0 && found < local.Count() && matched[found] &&
               EqualsNoCase(local[found], key)) {
            ++found;
        }
        if (found >= 0 && found < local.Count() && !matched[found] &&
            EqualsNoCase(local[found], key)) {
            // A paired file is copied only when its data differs; a share file with no local pair
            // is always copied.
            if (!share.GetData(i)->Equals(local.GetData(found))) {
                copies.push_back(key);
            }
            matched[found] = true;
        } else {
            copies.push_back(key);
        }
    }
    std::vector<std::string> deletes;
    for (int i = 0; i < local.Count(); ++i) {
        // A wildcard folder part lists every top-level file; the updater's own program and the
        // client INI are never among the files the share no longer has.
        if (!matched[i] && !IsProtectedFile(local.GetData(i)->FullPath())) {
            deletes.push_back(local[i]);
        }
    }
    if (GlobalProgForm != nullptr) {
        // One progress step per handler call, copies and deletes together.
        GlobalProgForm->SetMax(static_cast<int>(copies.size() + deletes.size()));
    }
    for (const std::string& key : copies) {
        handler(key, actCopy);
    }
    for (const std::string& key : deletes) {
        handler(key, actDelete);
    }
}

bool TUpdateFromShare::IsUpdateNeeded() {
    const std::vector<std::string> masks = GetResourceMasks(FResNames);
    // The handler only sets FIsUpdate, so nothing is copied or deleted; any copy or delete makes
    // the result true.
    ProcessChanges(masks, [this](const std::string&, TActionUpdate) { FIsUpdate = true; });
    return FIsUpdate;
}

void TUpdateFromShare::UpdateResources(const std::vector<std::string>& names) {
    // Cleared first so that, with progress hidden, no form from earlier is used.
    GlobalProgForm = nullptr;
    const std::vector<std::string> masks = GetResourceMasks(names);
    std::unique_ptr<TProgForm> form;
    if (ShowProgress) {
        form = CreateProgForm();
        form->SetCaption("Обновление файлов программы");
        // The first status of the window takes no step: each file is one step of the bar.
        form->SetStatusLabel("Процесс обновления..");
        form->Show();
        GlobalProgForm = form.get();
    }
    // The form outlives RunInTransaction, which clears GlobalProgForm before `form` is destroyed
    // at the end of this method.
    RunInTransaction([&] {
        ProcessChanges(masks, [this](const std::string& key, TActionUpdate action) {
            ApplyChange(key, action);
        });
    });
}

void TUpdateFromShare::ApplyChange(const std::string& key, TActionUpdate action) {
    const std::string status = (action == actCopy ? "Копируется файл: " : "Удаляется файл: ") + key;
    if (GlobalProgForm != nullptr) {
        GlobalProgForm->SetStatus(status);
    }
    WriteBootLog(status);
    if (action == actCopy) {
        CopyFromShare(key);
    } else {
        // A delete is never carried out here; the local file, found under any letter case of the
        // key, is only queued for parking at commit.
        ParkAtCommit(ResolveCaseInsensitive(ClientFolder(), WireToPath(key)));
    }
}

void TUpdateFromShare::CopyFromShare(const std::string& key) {
    const std::string relative = WireToPath(key);
    const std::string src = ResolveCaseInsensitive(FUpdatePath, relative);
    const std::string dst = CollapseDelims(ResolveCaseInsensitive(FExePath, relative));
    const auto slash = dst.find_last_of(kPathDelim);
    // A delimiter at position 0 names only the root, which is not created.
    if (slash != std::string::npos && slash > 0) {
        ForceDirectories(dst.substr(0, slash));
    }
    const std::string staged = dst + ".~new";
    // Only a staged file of our own: a link planted at the staged name is replaced, never reused.
    const bool reuse =
        GetLinkStatus(staged).isFile && TFileInfo::CompareFilesEquals(src, staged, false);
    // Queued whether the staged file is copied now or reused, so the old target is always moved
    // aside at commit.
    ParkAtCommit(dst);
    if (!reuse) {
        TUpdaterTransaction::GlobalIntendChange(staged, actCopy);
        try {
            CopyFileKeepingTime(src, staged);
        } catch (const Exception& e) {
            Fail("Не удалось обновить файл: " + key + "\r\r" + e.Message());
        }
        // Reached only after a completed copy, since a failed copy throws first.
        TUpdaterTransaction::GlobalMarkReusable(staged);
        FaultPoint("stage");
    }
    // The change is added whether the file was copied now or reused.
    TUpdaterTransaction::GlobalAddChange(staged, actCopy);
}

}  // namespace velm
