// The server strategy of ClientUpdateUtils and the two operations that talk to the application
// server around an update (LoadParamsFromServer, GetUpdateServerConnection).
//
// Names from the server are outside input: each one is checked before anything is touched, and
// the get_file request is built as a document so that any name reaches the server intact. A
// download ends with an error rather than looping when the server never finishes, and a file
// whose content does not have the CRC-32 the server announced is never committed.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "client/common/BootLog.h"
#include "client/common/DateTime.h"
#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"
#include "client/common/Utils.h"
#include "client/common/XMLUtils.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "client/updater/src/ClientUpdateUtils.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/PartFetcher.h"
#include "client/updater/src/ProgForm.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/src/VarsInit.h"
#include "codec/Base64.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Names.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// Answers in a row that bring no data and do not finish before a download is given up.
constexpr int kMaxEmptyParts = 3;

[[noreturn]] void Fail(const std::string& text) {
    WriteBootLog(text);
    throw ENError(text, -1);
}

// Doubled delimiters become single ones.
std::string CollapseDelims(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == kPathDelim && !out.empty() && out.back() == kPathDelim) {
            continue;
        }
        out += c;
    }
    return out;
}

// A name for the log: control characters could forge log lines.
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    }
    return out;
}

// The bytes of a part: line breaks and blanks are skipped, "=" ends the data.
std::string DecodePart(std::string_view text) {
    std::string out(Base64DecodedSizeBound(text.size()), '\0');
    out.resize(Base64DecodeInto(text, reinterpret_cast<std::uint8_t*>(out.data()),
                                TBase64Strays::BlanksOnly));
    return out;
}

// The first element of a document.
TXMLNode DocumentElement(const TXMLNode& document) {
    for (pugi::xml_node child : document.Raw().children()) {
        if (child.type() == pugi::node_element) {
            return document.Wrap(child);
        }
    }
    return {};
}

// Runs a request on GlobalServer and returns the answer text; with `sentAhead` the request has
// been sent already and that is the outcome.
std::string Exchange(const TXMLNode& request, std::optional<std::string> sentAhead) {
    if (GlobalServer == nullptr) {
        throw ENError("Server connection is not initialized", -1);
    }
    std::string data;
    if (sentAhead) {
        GetNServerTaskIntf(GlobalServer, request)->ExecSentAhead(std::move(*sentAhead), data);
    } else {
        GetNServerTaskIntf(GlobalServer, request)->Exec(data);
    }
    return data;
}

// The answer's document element, its warnings and hints shown.
TXMLNode Execute(const TXMLNode& request) {
    return DocumentElement(ProcessXMLResult(Exchange(request, std::nullopt)));
}

// The Base64 of a part is some 133 KB of text that the XML parser would only scan for markup.
// When it is the answer's longest text (between a ">" and the next "<") and decodes as it stands
// (the alphabet and blanks up to the first "=", only "=" after it: no reference, no markup, no
// character the parser would read otherwise), the parser reads the answer with a random
// placeholder in its place. The placeholder must come back as the value of exactly one text, and
// not within warnings or hints; whoever then reads that text is given the decoded run instead.
// Otherwise the answer is parsed as it stands.
struct TPartRun {
    std::size_t Begin = 0, End = 0;  // in the answer
    std::string Bytes;               // decoded
    pugi::xml_node Text;             // where the placeholder came back
};

std::optional<TPartRun> FindPartRun(std::string_view answer, std::size_t from) {
    TPartRun run;
    for (std::size_t lt = answer.find('<'); lt != std::string_view::npos;) {
        const std::size_t next = answer.find('<', lt + 1);
        const std::size_t end = next == std::string_view::npos ? answer.size() : next;
        const std::size_t gt = answer.substr(lt, end - lt).find('>');
        if (gt != std::string_view::npos && end - (lt + gt + 1) > run.End - run.Begin) {
            run.Begin = lt + gt + 1;
            run.End = end;
        }
        lt = next;
    }
    const std::string_view text = answer.substr(run.Begin, run.End - run.Begin);
    const std::size_t pad = text.find('=');
    if (text.size() < std::max<std::size_t>(from, 1) ||
        (pad != std::string_view::npos &&
         text.find_first_not_of('=', pad) != std::string_view::npos)) {
        return std::nullopt;
    }
    try {
        run.Bytes = DecodePart(text);
    } catch (const EConvertError&) {
        return std::nullopt;  // a character that only the parser's reading may make Base64
    }
    return run;
}

std::string RandomPlaceholder() {
    constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per thread from the system: the server never sees a placeholder to guess
    // the next.
    thread_local std::mt19937_64 random = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::string placeholder(32, '\0');
    for (char& c : placeholder) {
        c = kChars[random() % kChars.size()];
    }
    return placeholder;
}

// The text node whose value is the placeholder: the only text or attribute value that holds it,
// and below no WARNINGS or HINTS element, whose texts are shown. Null otherwise.
pugi::xml_node PlaceholderText(const TXMLNode& element, std::string_view placeholder) {
    const pugi::xml_node root = element.Raw().root();
    pugi::xml_node found;
    int holders = 0;
    for (pugi::xml_node node = root.first_child(); node && holders <= 1;
         node = NextInDocumentOrder(node, root)) {
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            holders += std::string_view(a.value()).find(placeholder) != std::string_view::npos;
        }
        if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
            std::string_view(node.value()).find(placeholder) != std::string_view::npos) {
            ++holders;
            found = node;
        }
    }
    if (holders != 1 || !found || placeholder != found.value()) {
        return {};
    }
    for (pugi::xml_node up = found.parent(); up; up = up.parent()) {
        if (EqualsNoCase(up.name(), "WARNINGS") || EqualsNoCase(up.name(), "HINTS")) {
            return {};
        }
    }
    return found;
}

// The time of a get_file answer as the packed date and time would keep it: seconds rounded down
// to an even number, no milliseconds, years 1980 to 2107 only. False when it cannot be kept (a
// missing time among them); a text that is no date-time fails with the conversion's error.
bool PackedFileTime(const std::string& text, std::int64_t& unixSeconds) {
    const TDateTimeParts parts = DecodeDateTime(TextToDateTime(text));
    if (text.empty() || parts.year < 1980 || parts.year > 2107) {
        return false;
    }
    std::tm local{};
    local.tm_year = parts.year - 1900;
    local.tm_mon = parts.month - 1;
    local.tm_mday = parts.day;
    local.tm_hour = parts.hour;
    local.tm_min = parts.minute;
    local.tm_sec = parts.second & ~1;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) {
        return false;
    }
    unixSeconds = t;
    return true;
}

// Files arrive as plain bytes: a program (an ELF image or a script) must stay runnable.
bool LooksLikeProgram(std::string_view head) {
    return head.substr(0, 4) ==
               "\x7f"
               "ELF" ||
           head.substr(0, 2) == "#!";
}

// The first bytes of a file (empty when it cannot be read).
std::string FileHead(const std::string& path) {
    std::string head;
    try {
        ReadFileBlocks(path, [&](const unsigned char* data, std::size_t size) {
            if (head.size() < 4) {
                head.append(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4));
            }
        });
    } catch (const Exception&) {
        head.clear();
    }
    return head;
}

}  // namespace

bool ConfinedServerName(const std::string& name, std::string& relative) {
    // Doubled backslashes after the first character become single ones, as in the folder path
    // the name is appended to; a leading pair (a network path) stays and is refused below.
    std::string collapsed;
    collapsed.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        collapsed += name[i];
        if (i > 0 && name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '\\') {
            ++i;
        }
    }
    std::string_view rest = collapsed;
    // "\NAME" is the folder's own file NAME; "\\server\..." is not.
    if (rest.size() > 1 && rest[0] == '\\' && rest[1] != '\\' && rest[1] != '/') {
        rest.remove_prefix(1);
    }
    if (!IsConfinedRelativeName(rest)) {
        return false;
    }
    relative = WireToPath(rest);
    return true;
}

std::string ServerNameToRelativePath(const std::string& name) {
    std::string relative;
    if (!ConfinedServerName(name, relative)) {
        Fail("Недопустимое имя файла в ответе сервера: \"" + Printable(name) + "\"");
    }
    return relative;
}

// ---- Server parameters ----

void TUpdateEngine::LoadParamsFromServer() {
    if (GlobalServer == nullptr) {
        throw ENError("Server connection is not initialized", -1);
    }
    std::string data;
    GetNServerTaskIntf(GlobalServer, ProcTypeProvider, "CLIENTUPDATE", "get_resource_description")
        ->Exec(data);
    const TXMLNode answer = GetXMLRoot(ProcessXMLResultText(data));
    TUpdaterParams& params = *GlobalUpdaterParams;
    std::string value;
    if (GetAttrNotEmpty(answer, "client_resource_description", value)) {
        params.SetResData(DecodeLineBreakRefs(value, true));
    }
    if (GetAttrNotEmpty(answer, "client_update_type_default", value)) {
        params.SetServerUpdateKind(StrToInt(value));
        params.SetTakedServer(true);
    }
    if (GetAttrNotEmpty(answer, "client_share_folder", value)) {
        params.SetPath(value);
    }
    if (GetAttrNotEmpty(answer, "client_pathes_list", value)) {
        params.SetExPathes(value);
    }
    if (GetAttrNotEmpty(answer, "update_server_ini", value)) {
        params.SetConnectionIni(value);
    }
    std::string updaterParams;
    if (GetChildValueStr(answer, "client_updater_params", updaterParams) &&
        !updaterParams.empty()) {
        const TXMLNode root = GetXMLRoot(updaterParams);
        std::string ini;
        if (GetChildValueStr(root, "ini", ini) && !ini.empty()) {
            params.SetConnectionIni(ini);
        }
    }
}

bool TUpdateEngine::GetUpdateServerConnection(std::unique_ptr<TNServer>& server) {
    if (GlobalUpdaterParams->ConnectionIni().empty()) {
        return false;
    }
    WriteBootLog("Switching to update server..");
    auto created = std::make_unique<TNServer>();
    {
        const std::unique_ptr<TIniFile> ini = GlobalUpdaterParams->CreateConnectionIniFile();
        created->Init(ini.get());
    }
    WriteBootLog("Open connection...");
    created->OpenNoBody();
    server = std::move(created);
    return true;
}

// ---- TUpdateFromServer ----

TUpdateFromServer::TUpdateFromServer() = default;

TUpdateFromServer::~TUpdateFromServer() {
    if (FSaveServer != nullptr) {
        GlobalServer = FSaveServer;
    }
}

void TUpdateFromServer::BeginUpdate() {
    WriteBootLog("Update from server...");
    std::unique_ptr<TNServer> server;
    if (GetUpdateServerConnection(server)) {
        FUpdateServer = std::move(server);
        FSaveServer = GlobalServer;
        GlobalServer = FUpdateServer.get();
    }
}

void TUpdateFromServer::EndUpdate() {
    if (FSaveServer == nullptr) {
        return;
    }
    WriteBootLog("Switching back to main server..");
    GlobalServer = FSaveServer;
    FSaveServer = nullptr;
    std::unique_ptr<TNServer> server = std::move(FUpdateServer);
    try {
        server->Done();
    } catch (const std::exception&) {
        // The session of the update server ends with its object either way.
    }
}

void TUpdateFromServer::AddLocalFiles(const std::vector<std::string>& masks,
                                      const TXMLNode& container) {
    const std::string folder = ClientFolder();
    if (!DirectoryExists(folder)) {
        const std::string text = "Указанный путь: " + FExePath + " не доступен. ";
        const ENError error(text, -1);
        WriteBootLogError(error);
        throw error;
    }
    TFilesList files;
    if (!files.BuildFileList(masks, folder)) {
        return;
    }
    for (int i = 0; i < files.Count(); ++i) {
        const TFileInfo* info = files.GetData(i);
        const TXMLNode file = container.AddChild("FILE");
        file.SetAttr("NAME", files[i]);
        file.SetAttr("SIZE", std::to_string(info->Size()));
        file.SetAttr("TIME", DateTimeToText(info->FileTime()));
        file.SetAttr("CRC", std::to_string(info->CRC32()));
    }
}

TXMLNode TUpdateFromServer::CompareFiles(const std::vector<std::string>& names) {
    const TXMLNode request = GetXMLRoot("<CLIENTUPDATE action=\"compare_files\"/>");
    const TXMLNode files = request.AddChild("FILE");
    AddLocalFiles(GetResourceMasks(names), files);
    const TXMLNode resources = request.AddChild("RESOURCE");
    for (const std::string& name : names) {
        resources.AddChild("RESOURCE").SetAttr("NAME", name);
    }
    return Execute(request);
}

// A loop, not a recursion: the answer comes from outside.
std::vector<TXMLNode> CompareFilesAnswerFiles(const TXMLNode& node) {
    std::vector<TXMLNode> files;
    if (!node) {
        return files;
    }
    const pugi::xml_node top = node.Raw();
    for (pugi::xml_node current = top.first_child(); current;
         current = NextInDocumentOrder(current, top)) {
        if (current.type() == pugi::node_element && std::string_view(current.name()) == "FILE") {
            files.push_back(node.Wrap(current));
        }
    }
    return files;
}

namespace {

TFilePart ReadFilePart(const TXMLNode& answer, const std::string& name, TPartRun* run) {
    if (!answer) {
        Fail("Пустой ответ сервера при получении файла: " + Printable(name));
    }
    pugi::xml_node data = answer.Raw().find_node([](pugi::xml_node node) {
        return node.type() == pugi::node_element && std::string_view(node.name()) == "FILE";
    });
    if (!data) {
        Fail("Ответ сервера не содержит данных файла: " + Printable(name));
    }
    TFilePart part;
    const pugi::xml_text text = data.text();
    part.Data =
        run != nullptr && text.data() == run->Text ? std::move(run->Bytes) : DecodePart(text.get());
    if (!part.Data.empty() && StrToInt(GetAttrDef(answer, "part_size", "")) !=
                                  static_cast<std::int64_t>(part.Data.size())) {
        throw Exception("Assertion failure (client\\updater\\src\\ClientUpdateUtils, line 595)");
    }
    part.Finished = StrToBool(GetAttrDef(answer, "finished", ""));
    part.Time = GetAttrDef(answer, "time", "");
    return part;
}

}  // namespace

TFilePart ReadFilePartAnswer(std::string answer, const std::string& name, std::size_t runFrom) {
    if (std::optional<TPartRun> run = FindPartRun(answer, runFrom)) {
        const std::string placeholder = RandomPlaceholder();
        const std::string_view before(answer.data(), run->Begin);
        const std::string_view after(answer.data() + run->End, answer.size() - run->End);
        if (before.find(placeholder) == std::string_view::npos &&
            after.find(placeholder) == std::string_view::npos) {
            std::string standIn;
            standIn.reserve(before.size() + placeholder.size() + after.size());
            standIn.append(before).append(placeholder).append(after);
            // A stand-in the parser refuses is left to the whole answer, which is refused the
            // same way with its own words.
            if (const TXMLNode element = ParseDomElementInPlace(std::move(standIn), false)) {
                run->Text = PlaceholderText(element, placeholder);
                if (run->Text) {
                    return ReadFilePart(DocumentElement(ProcessXMLResultElement(element)), name,
                                        &*run);
                }
            }
        }
    }
    return ReadFilePart(DocumentElement(ProcessXMLResult(std::move(answer))), name, nullptr);
}

bool TUpdateFromServer::IsRefusedDelete(const TXMLNode& file, std::string& name) const {
    if (GetAttrDef(file, "action", "") != "delete") {
        return false;
    }
    name = GetAttrDef(file, "NAME", "");
    const std::string relative = ServerNameToRelativePath(name);
    return IsProtectedFile(ResolveCaseInsensitive(ClientFolder(), relative));
}

bool TUpdateFromServer::IsUpdateNeeded() {
    const std::vector<TXMLNode> files = CompareFilesAnswerFiles(CompareFiles(FResNames));
    // A delete that would be refused is no reason to update: it would be asked for forever.
    std::string name;
    return std::any_of(files.begin(), files.end(), [&](const TXMLNode& file) {
        try {
            return !IsRefusedDelete(file, name);
        } catch (const Exception&) {
            return true;  // a name to refuse is the update's to report
        }
    });
}

void TUpdateFromServer::UpdateResources(const std::vector<std::string>& names) {
    WriteBootLog("Synchronize...");
    const std::vector<TXMLNode> files = CompareFilesAnswerFiles(CompareFiles(names));
    WriteBootLog("Changed files: " + std::to_string(files.size()));
    GlobalProgForm = nullptr;
    std::unique_ptr<TProgForm> form;
    if (ShowProgress && !files.empty()) {
        form = CreateProgForm();
        form->SetCaption("Обновление файлов программы");
        form->SetMax(static_cast<int>(files.size()));
        form->SetStatusLabel("Процесс обновления..");
        form->Show();
        GlobalProgForm = form.get();
    }
    // The names to download, in the order of the loop below: the fetcher sends their requests
    // ahead while earlier parts are written. A name the loop refuses is never asked for, nor a
    // file that may be staged already; a target the loop will fail on is left to the loop.
    std::vector<TPartFetcher::TFile> downloads;
    for (const TXMLNode& file : files) {
        if (GetAttrDef(file, "action", "") == "copy") {
            TPartFetcher::TFile download{GetAttrDef(file, "NAME", ""), false};
            std::string relative;
            try {
                download.Guessed =
                    ConfinedServerName(download.Name, relative) &&
                    !GetLinkStatus(LocalTarget(download.Name, relative) + ".~new").isFile;
            } catch (const Exception&) {
                download.Guessed = false;
            }
            downloads.push_back(std::move(download));
        }
    }
    RunInTransaction([&] {
        std::unique_ptr<TPartFetcher> fetcher;
        if (GlobalServer != nullptr && GlobalServer->DownloadWindow() > 1 && !downloads.empty()) {
            fetcher = std::make_unique<TPartFetcher>(*GlobalServer, downloads,
                                                     GlobalServer->DownloadWindow(), kPartSize);
        }
        std::size_t fetchIndex = 0;
        std::string status;
        for (const TXMLNode& file : files) {
            const std::string action = GetAttrDef(file, "action", "");
            std::string refused;
            if (IsRefusedDelete(file, refused)) {
                WriteBootLog("Отказано в удалении файла: " + Printable(refused) +
                             " (программа обновления или файл параметров клиента)");
            } else if (action == "delete") {
                const std::string name = GetAttrDef(file, "NAME", "");
                const std::string relative = ServerNameToRelativePath(name);
                status = "Удаляется файл: " + name;
                WriteBootLog(status);
                ParkAtCommit(ResolveCaseInsensitive(ClientFolder(), relative));
            } else if (action == "copy") {
                const std::string name = GetAttrDef(file, "NAME", "");
                std::uint32_t crc = 0;
                try {
                    crc = static_cast<std::uint32_t>(StrToInt64(GetAttrDef(file, "CRC", "")));
                } catch (const EConvertError&) {
                    crc = 0;  // absent or not a number as a whole: unknown
                }
                DownloadFile(name, crc, fetcher.get(), fetchIndex++);
                status = "Копируется файл: " + name;
            }
            if (GlobalProgForm != nullptr) {
                GlobalProgForm->SetStatus(status);
            }
        }
    });
}

std::string TUpdateFromServer::LocalTarget(const std::string& name,
                                           const std::string& relative) const {
    // The server-interface library is in use by the client and never written under its own
    // name: its new copy waits beside it.
    const std::string library = LibraryFileName("corvo");
    const std::string stored =
        EqualsNoCase(name, "\\" + library) ? "_" + UpperCase(library) : relative;
    return ResolveCaseInsensitive(ClientFolder(), stored);
}

void TUpdateFromServer::DownloadFile(const std::string& name, std::uint32_t crc,
                                     TPartFetcher* fetcher, std::size_t fetchIndex) {
    const std::string relative = ServerNameToRelativePath(name);
    const std::string folder = ClientFolder();
    WriteBootLog("Копируется файл: " + folder + "/" + relative);
    const std::string local = LocalTarget(name, relative);
    const auto slash = local.find_last_of(kPathDelim);
    if (slash != std::string::npos && slash > 0) {
        ForceDirectories(local.substr(0, slash));
    }
    const std::string staged = local + ".~new";
    // The entry itself: a link at the target does not make the new file runnable.
    const TFileStatus current = GetLinkStatus(local);
    const bool wasExecutable = current.isFile && IsExecutableFile(local);
    ParkAtCommit(local);
    // Only a staged file of our own: a link planted at the staged name is replaced, never reused.
    const bool reuse = crc != 0 && GetLinkStatus(staged).isFile && FileCRC32(staged) == crc;
    if (reuse) {
        if (wasExecutable || LooksLikeProgram(FileHead(staged))) {
            SetExecutable(staged);
        }
    } else {
        TUpdaterTransaction::GlobalIntendChange(staged, actCopy);
        TNewFile out(staged, 0666);
        std::string head;
        std::uint32_t written = 0;  // the CRC-32 of what was written
        std::int64_t offset = 0;
        std::string time;
        bool finished = false;
        int emptyParts = 0;
        while (!finished) {
            std::optional<std::string> sentAhead;
            if (fetcher != nullptr) {
                sentAhead = fetcher->Take(fetchIndex, offset);
            }
            const TFilePart part = ReadFilePartAnswer(
                Exchange(GetFileRequest(name, offset, kPartSize), std::move(sentAhead)), name);
            const std::string& bytes = part.Data;
            if (!bytes.empty()) {
                try {
                    out.Write(bytes);
                } catch (const Exception& e) {
                    Fail("Не удалось обновить файл: " + CollapseDelims(local) + "\r\r" +
                         e.Message());
                }
                if (head.size() < 4) {
                    head += bytes.substr(0, 4 - head.size());
                }
                written = ContinueCRC32(written, bytes);
                emptyParts = 0;
                FaultPoint("download part");
            }
            finished = part.Finished;
            time = part.Time;
            offset += static_cast<std::int64_t>(bytes.size());
            if (bytes.empty() && !finished && ++emptyParts >= kMaxEmptyParts) {
                Fail("Сервер не завершил передачу файла: " + Printable(name));
            }
            ProcessMessages();
        }
        // The bytes carry no permissions: a program, or a file that replaces a runnable one,
        // stays runnable.
        if (wasExecutable || LooksLikeProgram(head)) {
            out.MakeExecutable();
        }
        std::int64_t seconds = 0;
        if (PackedFileTime(time, seconds)) {
            out.SetLastWriteTime(seconds);
        }
        try {
            out.Close();
        } catch (const Exception& e) {
            Fail("Не удалось обновить файл: " + CollapseDelims(local) + "\r\r" + e.Message());
        }
        if (crc != 0) {
            if (written != crc) {
                Fail(
                    "Контрольная сумма полученного файла не совпадает с контрольной суммой на "
                    "сервере: " +
                    Printable(name));
            }
            TUpdaterTransaction::GlobalMarkReusable(staged);
        }
        FaultPoint("stage");
    }
    TUpdaterTransaction::GlobalAddChange(staged, actCopy);
}

}  // namespace velm
