/*
 * Serves the CLIENTUPDATE provider of the test server through one object built from the
 * configuration's CLIENTUPDATE section. That object answers three actions.
 * get_resource_description echoes chosen settings. compare_files turns the requested resource
 * names into path masks taken from the resource description, walks the published folder with those
 * masks, and checks each file found against the client's listed size and CRC-32 to produce copy
 * and delete entries. get_file reads one part of a published file at an offset and returns it
 * Base64-encoded with its size, a finished flag and a time. Test settings inject faults, delays
 * and busy answers, and the CRC cache and in-flight counter are shared between request threads.
 */
#include "testing/appserver/ClientUpdate.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <tuple>

#include "client/common/DateTime.h"
#include "client/common/IniFile.h"
#include "client/common/Utils.h"
#include "codec/Base64.h"
#include "platform/FileSystem.h"
#include "platform/TextCase.h"

namespace velm::appserver {

namespace {

namespace fs = std::filesystem;

// Upper bound of a get_file part, 1048576 bytes, whatever max_size the request asks for.
constexpr std::size_t kMaxPart = 1 << 20;
// Setting returns a reference to this for a missing key, so the empty value must outlive every
// call.
const std::string kNone;

// A file descriptor closed with its holder.
struct TFd {
    // Takes ownership of the descriptor; a negative value means there is none, and closing is
    // skipped.
    explicit TFd(int fd) : Fd(fd) {}
    ~TFd() {
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
    // Copying is deleted so that the descriptor is closed exactly once.
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Fd;
};

// Yields the attribute's text, or an empty string when the attribute is absent.
std::string Attr(const pugi::xml_node& node, const char* name) {
    return node.attribute(name).value();
}

// Serialises a node without indentation or line breaks; every XML answer of the provider goes
// through this.
std::string Xml(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}

// Throws when the file cannot be opened, which during construction propagates out of
// RegisterClientUpdate.
std::string ReadWhole(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + fileName);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The client's own description, for a server that is given none.
const char* const kDefaultDescription =
    "<RESOURCELIST><RESOURCE>"
    "<RESOURCE NAME=\"INI\" CAPTION=\"Конфигурация подключения\" REQUIRED=\"0\">"
    "<ITEM><ITEM PATH=\"*.INI\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление клиентской части\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"PAVANE\"/><ITEM PATH=\"*.OCX\"/><ITEM PATH=\"PURGEBOX.BAT\"/>"
    "<ITEM PATH=\"*.BPL\"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

// One file found in the published folder: Key is compared with the client's names, and Path is
// used to stat and read the file.
struct TPublished {
    std::string Key;  // backslash-separated, the folder's own spelling
    std::string Path;
};

// "*.*" is special-cased to take every name, including names without a dot, which fnmatch would
// reject. The exact case-folded comparison also accepts a name that equals a pattern containing
// glob characters, such as brackets, which fnmatch would not match literally.
bool MatchPart(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*") {
        return true;
    }
    return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0 ||
           FoldCase(pattern) == FoldCase(name);
}

// The mask walk of the client's inventory: a part matches files at its own level and folders
// that the next part walks.
void Walk(const fs::path& folder, const std::string& relative, std::size_t level,
          const std::vector<std::string>& parts, std::vector<TPublished>& out) {
    // An unreadable folder sets the error and leaves the iterator at its end, so it contributes no
    // entries instead of throwing.
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // A regular file is taken whenever its name matches the current part, even if more parts
        // follow. A folder is descended only while parts remain. For example, mask "DATA\*.TXT"
        // splits into DATA and *.TXT, the folder data is walked at level 1, and data\a.txt is kept
        // under that key.
        if (!MatchPart(parts[level], name)) {
            continue;
        }
        // Keys join the on-disk spelling of each level with backslashes, whatever separator the
        // mask used.
        const std::string key = relative.empty() ? name : relative + "\\" + name;
        if (entry.is_directory()) {
            if (level + 1 < parts.size()) {
                Walk(entry.path(), key, level + 1, parts, out);
            }
        } else if (entry.is_regular_file()) {
            out.push_back({key, entry.path().string()});
        }
    }
}

// Splits on either slash and drops empty pieces, so "\A\\B\" gives A and B, while a mask made only
// of separators gives no parts, which Published skips.
std::vector<std::string> SplitMask(const std::string& mask) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : mask) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(part);
    }
    return parts;
}

// A NAME as the client reads it: doubled backslashes after the first character collapsed, then
// one leading backslash (the folder's root) dropped.
std::string RelativeName(const std::string& name) {
    std::string relative;
    // Example: "\data\\a.txt" collapses to "\data\a.txt" and then loses its leading backslash,
    // giving "data\a.txt".
    for (std::size_t i = 0; i < name.size(); ++i) {
        relative += name[i];
        if (i > 0 && name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '\\') {
            ++i;
        }
    }
    // A name starting with two backslashes keeps both, because the first character is never
    // collapsed and the drop needs a non-backslash second character.
    if (relative.size() > 1 && relative[0] == '\\' && relative[1] != '\\') {
        relative.erase(0, 1);
    }
    return relative;
}

// Settings are written only in the constructor, so request threads read FSettings without a lock.
// Only the CRC cache and the in-flight count change after construction.
class TClientUpdate {
  public:
    // Each NAME=VALUE line becomes a setting. A key ending in "_file" other than fault_file names
    // a file whose content is stored under the key without that suffix; for example,
    // update_server_ini_file=u.ini stores the text of u.ini as update_server_ini. Lines without
    // '=' are ignored, and a repeated key keeps its last value.
    explicit TClientUpdate(const TServerConfig& config) : FPublish(config.PublishFolder) {
        if (!config.ConfigFile.empty()) {
            const TIniFile ini = TIniFile::LoadFromFile(config.ConfigFile);
            for (const std::string& line : ini.ReadSectionValues("CLIENTUPDATE")) {
                const auto equals = line.find('=');
                if (equals != std::string::npos) {
                    std::string key = line.substr(0, equals);
                    std::string value = line.substr(equals + 1);
                    if (key.size() > 5 && key.ends_with("_file") && key != "fault_file") {
                        key.resize(key.size() - 5);
                        value = ReadWhole(value);
                    }
                    FSettings[key] = value;
                }
            }
        }
        // Missing or non-numeric values give 0, which turns off the busy limit, the delay and the
        // part limit.
        FBusyLimit = std::atoi(Setting("busy_limit").c_str());
        FDelayMs = std::atoi(Setting("delay_ms").c_str());
        FPartLimit = std::atoll(Setting("part_limit").c_str());
    }

    // get_resource_description is answered even without a published folder. The other actions need
    // the folder to exist and otherwise get error 21, and unknown actions get error 3.
    std::string Answer(TAppServer& server, TRequest& request) {
        const std::string action = Attr(request.Element, "action");
        if (action == "get_resource_description") {
            return ResourceDescription();
        }
        if (FPublish.empty() || !fs::is_directory(FPublish)) {
            return TAppServer::ErrorText(21, "Папка клиента не опубликована");
        }
        if (action == "compare_files") {
            return CompareFiles(server, request.Element);
        }
        if (action == "get_file") {
            return GetFileHeld(server, request);
        }
        return TAppServer::ErrorText(3, "Неизвестное действие: " + action);
    }

  private:
    // The returned reference stays valid because the map is never changed after construction.
    const std::string& Setting(const std::string& key) const {
        const auto found = FSettings.find(key);
        return found == FSettings.end() ? kNone : found->second;
    }

    // Each of the five settings becomes an attribute only when it is non-empty. The params ini is
    // wrapped in PARAMS/ini and then stored as serialised text, so its markup is escaped inside
    // client_updater_params.
    std::string ResourceDescription() const {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("CLIENTUPDATE");
        for (const char* name :
             {"client_resource_description", "client_update_type_default", "client_share_folder",
              "client_pathes_list", "update_server_ini"}) {
            if (!Setting(name).empty()) {
                root.append_attribute(name) = Setting(name).c_str();
            }
        }
        if (!Setting("client_updater_params_ini").empty()) {
            pugi::xml_document params;
            params.append_child("PARAMS").append_child("ini").text() =
                Setting("client_updater_params_ini").c_str();
            root.append_child("client_updater_params").text() = Xml(params.first_child()).c_str();
        }
        return Xml(root);
    }

    // The masks of the named resources in the description in force.
    std::vector<std::string> Masks(const std::vector<std::string>& names) const {
        // A configured description replaces the built-in one entirely; the two are never merged.
        const std::string text = Setting("client_resource_description").empty()
                                     ? std::string(kDefaultDescription)
                                     : Setting("client_resource_description");
        pugi::xml_document doc;
        doc.load_string(text.c_str());
        std::vector<std::string> masks;
        // Resources are read from the children of the document element's first RESOURCE, and names
        // are matched without regard to case. With the built-in description, the name "client"
        // gives the masks PAVANE, *.OCX, PURGEBOX.BAT and *.BPL.
        for (pugi::xml_node resource : doc.document_element().child("RESOURCE").children()) {
            const std::string name = Attr(resource, "NAME");
            const bool wanted = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return EqualsNoCase(n, name);
            });
            if (!wanted) {
                continue;
            }
            for (pugi::xml_node item : resource.child("ITEM").children("ITEM")) {
                if (!Attr(item, "PATH").empty()) {
                    masks.push_back(Attr(item, "PATH"));
                }
            }
        }
        return masks;
    }

    // Walks once per mask, so a file matched by several masks is found several times. Sorting by
    // folded key and then std::unique keep one entry per case-insensitive name, and this order is
    // also the order of the copy entries.
    std::vector<TPublished> Published(const std::vector<std::string>& masks) const {
        std::vector<TPublished> files;
        for (const std::string& mask : masks) {
            const std::vector<std::string> parts = SplitMask(mask);
            if (!parts.empty()) {
                Walk(FPublish, "", 0, parts, files);
            }
        }
        std::sort(files.begin(), files.end(), [](const TPublished& a, const TPublished& b) {
            return FoldCase(a.Key) < FoldCase(b.Key);
        });
        files.erase(std::unique(files.begin(), files.end(),
                                [](const TPublished& a, const TPublished& b) {
                                    return EqualsNoCase(a.Key, b.Key);
                                }),
                    files.end());
        return files;
    }

    // The cache key includes size and modification time, so a rewritten file is read again. The
    // lock is not held while reading, so two threads may compute the same CRC at once; both store
    // the same value.
    std::uint32_t FileCRC(const std::string& path, std::int64_t size, std::int64_t mtime) {
        const auto key = std::make_tuple(path, size, mtime);  // mtime in nanoseconds
        {
            std::lock_guard lock(FMutex);
            const auto found = FCRCs.find(key);
            if (found != FCRCs.end()) {
                return found->second;
            }
        }
        std::ifstream file(path, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        uLong crc = crc32(0, nullptr, 0);
        // The final short read still adds the bytes it got, because gcount counts only those; the
        // loop ends once a read fails to fill the buffer.
        while (file) {
            file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()),
                        static_cast<uInt>(file.gcount()));
        }
        std::lock_guard lock(FMutex);
        FCRCs[key] = static_cast<std::uint32_t>(crc);
        return static_cast<std::uint32_t>(crc);
    }

    // Names are written from the folder's root ("\\corvo.so", "\\data\\a.txt"), the form the
    // client's rules for the server-interface library rely on; plain_names=1 writes the inventory
    // key form instead.
    std::string WireName(const std::string& key) const {
        // Example: key "data\a.txt" goes out as "\data\a.txt", or unchanged with plain_names=1.
        return Setting("plain_names") == "1" ? key : "\\" + key;
    }

    // Fault kinds here are matched by key alone; fault_offset applies only to get_file.
    bool Faulty(const std::string& name, const char* fault) const {
        return Setting("fault") == fault && !Setting("fault_file").empty() &&
               EqualsNoCase(Setting("fault_file"), name);
    }

    // The requested resource names select the masks, and the FILE entries are the client's
    // inventory. Sizes and CRCs are kept as the client's text and compared as decimal strings.
    std::string CompareFiles(TAppServer& server, const pugi::xml_node& request) {
        std::vector<std::string> names;
        for (pugi::xml_node resource : request.child("RESOURCE").children("RESOURCE")) {
            names.push_back(Attr(resource, "NAME"));
        }
        struct TClientFile {
            std::string Name;
            std::string Size;
            std::string CRC;
            bool Matched = false;
        };
        std::vector<TClientFile> client;
        for (pugi::xml_node file : request.child("FILE").children("FILE")) {
            client.push_back({Attr(file, "NAME"), Attr(file, "SIZE"), Attr(file, "CRC")});
        }
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("CLIENTUPDATE");
        int copies = 0;
        int deletes = 0;
        // Files that can no longer be stat'ed after the walk are left out of both the copy and the
        // delete lists.
        for (const TPublished& file : Published(Masks(names))) {
            struct stat st {};
            if (::stat(file.Path.c_str(), &st) != 0) {
                continue;
            }
            // The time is in nanoseconds; for example, tv_sec 10 and tv_nsec 5 give 10000000005.
            std::uint32_t crc = FileCRC(file.Path, st.st_size,
                                        st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
            if (Faulty(file.Key, "badcrc")) {
                // Flipping the lowest bit makes the announced CRC differ from the real one, so the
                // file is copied unless the client listed exactly the flipped value.
                crc ^= 1;
            }
            // A client lists a file once per mask that matches it: every entry of the name is
            // accounted for.
            bool found = false;
            bool same = false;
            for (TClientFile& local : client) {
                if (EqualsNoCase(local.Name, file.Key)) {
                    if (!found) {
                        // Only the first client entry with this name decides. The comparison is
                        // textual, so a client SIZE of "0100" does not equal 100. Later entries
                        // are still marked matched so they are not deleted.
                        same = local.Size == std::to_string(st.st_size) &&
                               local.CRC == std::to_string(crc);
                    }
                    found = true;
                    local.Matched = true;
                }
            }
            // A file the client lacks, or lists with another size or CRC, becomes a copy entry.
            if (!same) {
                pugi::xml_node copy = root.append_child("FILE");
                copy.append_attribute("action") = "copy";
                copy.append_attribute("NAME") = WireName(file.Key).c_str();
                const std::string crcText =
                    Setting("crc_text").empty() ? std::to_string(crc) : Setting("crc_text");
                copy.append_attribute("CRC") = crcText.c_str();
                ++copies;
            }
        }
        // Entries no published file matched are deleted, and a name repeated without regard to
        // case gets one delete. The check against earlier entries makes this loop quadratic in the
        // number of client entries.
        for (std::size_t i = 0; i < client.size(); ++i) {
            const TClientFile& local = client[i];
            const bool listedBefore = std::any_of(
                client.begin(), client.begin() + static_cast<std::ptrdiff_t>(i),
                [&](const TClientFile& other) { return EqualsNoCase(other.Name, local.Name); });
            if (!local.Matched && !listedBefore) {
                pugi::xml_node del = root.append_child("FILE");
                del.append_attribute("action") = "delete";
                del.append_attribute("NAME") = WireName(local.Name).c_str();
                ++deletes;
            }
        }
        // The extra entry's NAME is sent verbatim, without WireName and without a CRC.
        if (!Setting("extra_copy").empty()) {
            pugi::xml_node copy = root.append_child("FILE");
            copy.append_attribute("action") = "copy";
            copy.append_attribute("NAME") = Setting("extra_copy").c_str();
        }
        // files counts the client's entries including repeats; the extra_copy entry is not in
        // copy.
        server.Log("CLIENTUPDATE compare_files files=" + std::to_string(client.size()) +
                   " copy=" + std::to_string(copies) + " delete=" + std::to_string(deletes));
        return Xml(root);
    }

    // A get_file request within the test limits: busy_limit answers 503 while that many are
    // being answered, delay_ms holds the answers of the matching parts back.
    std::string GetFileHeld(TAppServer& server, TRequest& request) {
        // fetch_add returns the previous count. With busy_limit=2, a third concurrent request sees
        // 2, undoes its increment and gets an empty body with status 503.
        if (FBusyLimit > 0 && FInFlight.fetch_add(1) >= FBusyLimit) {
            FInFlight.fetch_sub(1);
            server.Log("CLIENTUPDATE get_file busy");
            request.HttpStatus = 503;
            return {};
        }
        // Decrements on every way out of this method, including an exception from GetFile. It
        // holds null when no limit is set, because the counter was not incremented then.
        struct TDone {
            std::atomic<int>* Count;
            ~TDone() {
                if (Count != nullptr) {
                    Count->fetch_sub(1);
                }
            }
        } done{FBusyLimit > 0 ? &FInFlight : nullptr};
        std::string answer = GetFile(server, request.Element);
        // The delay follows the read, so it holds back only the answer. A request matches when
        // delay_name is empty or equals the normalised name, and delay_offset is empty or
        // numerically equals the request's offset.
        if (FDelayMs > 0) {
            const std::string name = RelativeName(Attr(request.Element, "file_name"));
            const std::string offset = Setting("delay_offset");
            if ((Setting("delay_name").empty() || EqualsNoCase(Setting("delay_name"), name)) &&
                (offset.empty() || std::atoll(offset.c_str()) ==
                                       std::atoll(Attr(request.Element, "offset").c_str()))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(FDelayMs));
            }
        }
        return answer;
    }

    std::string GetFile(TAppServer& server, const pugi::xml_node& request) {
        std::string name = Attr(request, "file_name");
        const std::int64_t offset = std::atoll(Attr(request, "offset").c_str());
        std::size_t maxSize =
            static_cast<std::size_t>(std::atoll(Attr(request, "max_size").c_str()));
        // A missing or zero max_size means 1048576 bytes, and larger requests are capped there. A
        // negative value converts to a huge size and is capped too. Example: max_size=4096 with
        // part_limit=1000 gives 1000.
        maxSize = std::min(maxSize == 0 ? kMaxPart : maxSize, kMaxPart);
        if (FPartLimit > 0) {
            maxSize = std::min(maxSize, static_cast<std::size_t>(FPartLimit));
        }
        const std::string relative = RelativeName(name);
        server.Log("CLIENTUPDATE get_file " + relative + " offset=" + std::to_string(offset));
        // A name that fails this check gets error 22 before any path is resolved or opened.
        if (!IsConfinedRelativeName(relative)) {
            return TAppServer::ErrorText(22, "Недопустимое имя файла: " + name);
        }
        const std::string path = ResolveCaseInsensitive(FPublish, WireToPath(relative));
        // Non-blocking: a FIFO planted in the folder must not hold the thread before the check.
        const TFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        // One error, 23, covers a missing file, a non-regular file, a negative offset and an
        // offset past the end. An offset equal to the size is allowed and yields an empty part.
        if (file.Fd < 0 || ::fstat(file.Fd, &st) != 0 || !S_ISREG(st.st_mode) || offset < 0 ||
            offset > st.st_size) {
            return TAppServer::ErrorText(23, "Файл не найден: " + relative);
        }
        // The fault applies to every offset from fault_offset on; an empty fault_offset reads as
        // 0, so it applies to all of them.
        const bool fault = !Setting("fault_file").empty() &&
                           EqualsNoCase(Setting("fault_file"), relative) &&
                           offset >= std::atoll(Setting("fault_offset").c_str());
        const std::string& kind = fault ? Setting("fault") : kNone;
        if (kind == "error") {
            return TAppServer::ErrorText(24, "Ошибка чтения файла на сервере: " + relative);
        }
        // One read at the offset into this thread's buffer, kept from part to part.
        thread_local std::vector<unsigned char> bytes;
        // Example: a 2500000-byte file at offset 2097152 with maxSize 1048576 gives a part of
        // 402848 bytes.
        std::size_t size = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(maxSize), st.st_size - offset));
        // The buffer only grows, so later parts on this thread reuse the space; bytes beyond size
        // are left over from earlier parts and are never sent.
        bytes.resize(std::max<std::size_t>(bytes.size(), size));
        for (std::size_t done = 0; done < size;) {
            const ssize_t got = ::pread(file.Fd, bytes.data() + done, size - done,
                                        offset + static_cast<std::int64_t>(done));
            // An interrupted read is retried. A return of 0, as when the file shrank after fstat,
            // or any other error gives error 25.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return TAppServer::ErrorText(25, "Ошибка чтения файла на сервере: " + relative);
            }
            done += static_cast<std::size_t>(got);
        }
        // nofinish reads the data but sends none of it.
        if (kind == "nofinish") {
            size = 0;
        }
        const bool lazy = Setting("lazy_finish") == "1";
        // Normally the part that reaches the end is finished. With lazy_finish, a 100-byte file
        // read from offset 0 is not finished, and the client must ask again at offset 100 to get
        // an empty, finished part.
        bool finished = lazy ? size == 0 : offset + static_cast<std::int64_t>(size) >= st.st_size;
        if (kind == "nofinish") {
            finished = false;
        }
        // early_finish marks only the part that starts exactly at fault_offset.
        if (kind == "early_finish" && offset == std::atoll(Setting("fault_offset").c_str())) {
            finished = true;
        }
        // badsize announces one byte more than the part carries.
        const std::int64_t partSize = static_cast<std::int64_t>(size) + (kind == "badsize" ? 1 : 0);
        // The modification time is shifted by the local zone offset of that moment and truncated
        // to milliseconds; tv_nsec 987654321 contributes 0.987.
        const TDateTime time = DateTimeFromUnix(
            static_cast<double>(st.st_mtim.tv_sec + LocalOffset(st.st_mtim.tv_sec)) +
            static_cast<double>(st.st_mtim.tv_nsec / 1000000) / 1000.0);
        // finished_true and finished_false replace the literal true or false when they are set;
        // time_text likewise replaces the formatted time.
        const std::string& finishedText =
            finished ? Setting("finished_true") : Setting("finished_false");
        const std::string& timeText = Setting("time_text");
        // The answer is written as text, the part encoded straight into it.
        const std::size_t encodedSize = Base64EncodedSize(size);
        std::string answer;
        answer.reserve(encodedSize + 128);
        answer += "<CLIENTUPDATE part_size=\"";
        answer += std::to_string(partSize);
        answer += "\" finished=\"";
        answer += finishedText.empty() ? (finished ? "true" : "false") : finishedText;
        answer += "\" time=\"";
        answer += timeText.empty() ? DateTimeToText(time) : timeText;
        answer += "\">";
        // nofile drops the FILE element while part_size, finished and time still describe the
        // part.
        if (kind != "nofile") {
            answer += "<FILE>";
            const std::size_t at = answer.size();
            answer.resize(at + encodedSize);
            Base64EncodeInto(std::span(bytes.data(), size), answer.data() + at);
            answer += "</FILE>";
        }
        answer += "</CLIENTUPDATE>";
        return answer;
    }

    // Seconds east of UTC in the process's time zone at time t; for example, 10800 for UTC+3.
    static long LocalOffset(std::time_t t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        return local.tm_gmtoff;
    }

    // The published client folder; when it is empty, only get_resource_description is answered.
    std::string FPublish;
    std::map<std::string, std::string> FSettings;
    int FBusyLimit = 0;
    int FDelayMs = 0;
    std::int64_t FPartLimit = 0;
    std::atomic<int> FInFlight{0};  // get_file requests being answered (with busy_limit)
    // Guards only FCRCs; settings and limits are not changed after construction.
    std::mutex FMutex;
    std::map<std::tuple<std::string, std::int64_t, std::int64_t>, std::uint32_t>
        FCRCs;  // guarded by FMutex
};

}  // namespace

// One provider is built here and shared by every call of the handler. Its constructor reads the
// configuration, so an unreadable _file setting throws from registration.
void RegisterClientUpdate(TAppServer& server) {
    auto provider = std::make_shared<TClientUpdate>(server.Config());
    server.RegisterProvider("CLIENTUPDATE", [provider](TAppServer& owner, TRequest& request) {
        return provider->Answer(owner, request);
    });
}

}  // namespace velm::appserver
