// The corvo stand-in: implements the server-interface library's classes over the HTTP protocol
// of the application server, so that a server that speaks HTTP serves the CORBA connection kind
// too. A location "corbaloc:iiop:1.2@HOST:PORT/Object" stands for http://HOST:PORT/ (https when
// the ORB's TLS mode is set); every request is sent with the HTTP connection of the client
// (same envelopes, same transport and the same bounds: timeouts and answer caps).
//
// Test mode: when the environment variable CORVO_TRACE_FILE names a file, every call is
// appended to it as one line "Object.Operation(arguments)" (a key password as "***"); when
// CORVO_LOADED_FILE names a file, each class factory handed out appends the path of the file
// the library was loaded from.
//
// Nothing thrown crosses the library's boundary: each method turns a failure into its COM
// result and keeps the message for ComGetErrorText on the calling thread.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/common/IniFile.h"
#include "client/common/NXMLUtils.h"
#include "client/serverconn/CORVOLib_TLB.h"
#include "client/serverconn/CompressionUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerConnHttp.h"

namespace velm::corvo {
namespace {

using namespace velm::com;

// The message of the last failure on this thread, written by Guard and read by ComGetErrorText.
// Each guarded call clears it first, so it only ever describes the most recent guarded call made
// on the calling thread.
thread_local std::string LastErrorText;

// The ORB's settings are process-wide, as an ORB is.
struct TOrbState {
    std::mutex Lock;
    bool Initialized = false;
    bool SSL = false;
    std::string Certificate, PrivateKey, PrivateKeyPassword, CACertificate;
};
// The state is allocated once and never destroyed, so it stays reachable from any thread for the
// whole life of the process. All providers of every kind read the same instance.
TOrbState& Orb() {
    static auto* state = new TOrbState;
    return *state;
}

// The session ids the server handed out through this library, by their low 32 bits: the
// connection passes only those, while the HTTP protocol needs the whole id.
struct TSessionIds {
    std::mutex Lock;
    std::map<std::uint32_t, std::int64_t> ByLow;
};
// Allocated once and never freed, like Orb(); every service object of every class shares this one
// map.
TSessionIds& Sessions() {
    static auto* ids = new TSessionIds;
    return *ids;
}

// Looks for the first SESSION_ID="digits" in a server answer and records that id under its low 32
// bits. Anything malformed leaves the map untouched. Example: SESSION_ID="4294967301" parses to
// 4294967301, whose low 32 bits are 5, so ByLow[5] becomes 4294967301.
void RememberSession(const std::string& answer) {
    constexpr std::string_view marker = "SESSION_ID=\"";
    const std::size_t at = answer.find(marker);
    if (at == std::string::npos) {
        return;
    }
    const std::size_t start = at + marker.size();
    const std::size_t end = answer.find('"', start);
    // A missing closing quote, an empty value or more than 19 digits records nothing. A non-digit
    // inside the quotes returns from the loop below.
    if (end == std::string::npos || end == start || end - start > 19) {
        return;
    }
    std::int64_t id = 0;
    for (std::size_t i = start; i < end; ++i) {
        if (answer[i] < '0' || answer[i] > '9') {
            return;
        }
        id = id * 10 + (answer[i] - '0');
    }
    std::lock_guard<std::mutex> guard(Sessions().Lock);
    // A later id with the same low 32 bits replaces the earlier one.
    Sessions().ByLow[static_cast<std::uint32_t>(id)] = id;
}

// Turns the 32-bit id a caller holds back into the full server id. An id never seen in an answer
// is widened as unsigned, so -1 becomes 4294967295 rather than -1.
std::int64_t FullSessionID(std::int32_t low) {
    const auto key = static_cast<std::uint32_t>(low);
    std::lock_guard<std::mutex> guard(Sessions().Lock);
    const auto it = Sessions().ByLow.find(key);
    return it == Sessions().ByLow.end() ? std::int64_t{key} : it->second;
}

// The variable is read on every call, so a test may set it at any time. The file is reopened and
// closed for each line. The static mutex keeps lines from different threads of this process from
// interleaving.
void Trace(const std::string& line) {
    const char* file = std::getenv("CORVO_TRACE_FILE");
    if (!file || !*file) {
        return;
    }
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (FILE* out = std::fopen(file, "a")) {
        std::fputs((line + "\n").c_str(), out);
        std::fclose(out);
    }
}

// The one catch-all of each method.
template <class F>
HRESULT Guard(F&& body) {
    // Runs the body and turns whatever it throws into an HRESULT plus error text. Handlers are
    // ordered from most to least specific, so std::bad_alloc is caught before std::exception.
    try {
        LastErrorText.clear();
        body();
        return S_OK;
    } catch (const ENError& e) {
        LastErrorText = e.what();
        // A code that is not a failure would read as success to the caller, so E_FAIL is returned
        // in its place. The EOleSysError handler below does the same.
        return Failed(e.Code()) ? e.Code() : E_FAIL;
    } catch (const EOleSysError& e) {
        LastErrorText = e.what();
        return Failed(e.ErrorCode()) ? e.ErrorCode() : E_FAIL;
    } catch (const std::bad_alloc&) {
        LastErrorText = "Out of memory";
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        LastErrorText = e.what();
        return E_FAIL;
    } catch (...) {
        LastErrorText = "Unknown error";
        return E_UNEXPECTED;
    }
}

// Throws EOleSysError, which Guard turns back into `code`, with `text` kept for ComGetErrorText.
[[noreturn]] void Fail(const std::string& text, HRESULT code) {
    throw EOleSysError(text, code);
}

// Copies text into memory from ComStrAlloc, which the caller of the interface owns. A null result
// becomes bad_alloc, which Guard answers with E_OUTOFMEMORY.
char* OutText(const std::string& text) {
    char* copy = ComStrAlloc(text);
    if (!copy) {
        throw std::bad_alloc();
    }
    return copy;
}

// Reference counting shared by every object of the library.
class TRefCounted {
  protected:
    std::uint32_t DoAddRef() { return ++FRefs; }
    // When the count reaches zero, the object is deleted through the virtual destructor, so the
    // derived class is destroyed whole.
    std::uint32_t DoRelease() {
        const std::uint32_t left = --FRefs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // The end of every QueryInterface: `found` (the object as the asked interface, null when it
    // has none such) handed out with one reference for the caller.
    HRESULT Answer(void** object, void* found) {
        // A null out-pointer is refused before anything is written. When the interface is missing,
        // *object is set to null and no reference is added.
        if (!object) {
            return E_POINTER;
        }
        *object = found;
        if (!found) {
            return E_NOINTERFACE;
        }
        DoAddRef();
        return S_OK;
    }
    virtual ~TRefCounted() = default;

  private:
    // Starts at 1, so a newly made object already counts its creator's reference. CreateInstance
    // and DllGetClassObject give that reference back after QueryInterface has added the caller's.
    std::atomic<std::uint32_t> FRefs{1};
};

// Each class has several interface bases that each declare AddRef and Release. This macro routes
// both to the one count in TRefCounted.
#define VELM_CORVO_REFCOUNT            \
    std::uint32_t AddRef() override {  \
        return DoAddRef();             \
    }                                  \
    std::uint32_t Release() override { \
        return DoRelease();            \
    }

// Serves two interfaces from one object. IComUnknown resolves through the IORBProvider base, so
// every query for it yields the same pointer. All state lives in Orb(), so every provider sees and
// changes the same settings.
class TORBProvider final : public IORBProvider, public IORBProviderSSL, public TRefCounted {
  public:
    VELM_CORVO_REFCOUNT
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        void* found = nullptr;
        if (iid == IID_IComUnknown || iid == IID_IORBProvider) {
            found = static_cast<IORBProvider*>(this);
        } else if (iid == IID_IORBProviderSSL) {
            found = static_cast<IORBProviderSSL*>(this);
        }
        return Answer(object, found);
    }
    HRESULT GetInitialized(std::int32_t* mode) override {
        return Guard([&] {
            std::lock_guard<std::mutex> guard(Orb().Lock);
            *mode = Orb().Initialized ? 1 : 0;
        });
    }
    // Any non-zero mode counts as initialized. Connections that already exist keep their settings,
    // because TServiceState::Connection reads the ORB only when it builds one.
    HRESULT Initialize(std::int32_t mode) override {
        return Guard([&] {
            Trace("ORBProvider.Initialize(" + std::to_string(mode) + ")");
            std::lock_guard<std::mutex> guard(Orb().Lock);
            Orb().Initialized = mode != 0;
        });
    }
    // On is reported as -1, a COM-style true, and off as 0. SetSSLMode accepts any non-zero value
    // as on.
    HRESULT GetSSLMode(std::int32_t* mode) override {
        return Guard([&] {
            std::lock_guard<std::mutex> guard(Orb().Lock);
            *mode = Orb().SSL ? -1 : 0;
        });
    }
    HRESULT SetSSLMode(std::int32_t mode) override {
        return Guard([&] {
            Trace("ORBProviderSSL.SetSSLMode(" + std::to_string(mode) + ")");
            std::lock_guard<std::mutex> guard(Orb().Lock);
            Orb().SSL = mode != 0;
        });
    }
    HRESULT SetCertificate(const char* text) override {
        return SetText("SetCertificate", text, &TOrbState::Certificate);
    }
    HRESULT SetPrivateKey(const char* text) override {
        return SetText("SetPrivateKey", text, &TOrbState::PrivateKey);
    }
    HRESULT SetPrivateKeyPassword(const char* text) override {
        return SetText("SetPrivateKeyPassword", text, &TOrbState::PrivateKeyPassword, true);
    }
    HRESULT SetCACertificate(const char* text) override {
        return SetText("SetCACertificate", text, &TOrbState::CACertificate);
    }

  private:
    // The four setters share this path, with a pointer to member choosing the field. A null text
    // stores an empty string. With `secret` set, the trace shows "***" instead of the value.
    HRESULT SetText(const char* name, const char* text, std::string TOrbState::*field,
                    bool secret = false) {
        return Guard([&] {
            const std::string value = text ? text : "";
            Trace(std::string("ORBProviderSSL.") + name + "(" + (secret ? "***" : value) + ")");
            std::lock_guard<std::mutex> guard(Orb().Lock);
            Orb().*field = value;
        });
    }
};

// What every service object shares: its location, session and the HTTP connection it opens on
// first use.
class TServiceState {
  public:
    // Holds the members that the three service classes forward to through VELM_CORVO_SERVICE.
    // FLock guards FLocation and FConnection; the numeric fields are atomics and are read without
    // the lock.
    explicit TServiceState(std::string name) : FName(std::move(name)) {}

    HRESULT GetLocation(char** location) {
        return Guard([&] {
            std::lock_guard<std::mutex> guard(FLock);
            *location = OutText(FLocation);
        });
    }
    // Dropping the connection makes the next request build a new one for the new location. A
    // request that already holds the shared pointer finishes on the old connection.
    HRESULT SetLocation(const char* location) {
        return Guard([&] {
            const std::string value = location ? location : "";
            Trace(FName + ".SetLocation(" + value + ")");
            std::lock_guard<std::mutex> guard(FLock);
            FLocation = value;
            FConnection.reset();
        });
    }
    HRESULT GetSessionID(std::int32_t* id) {
        return Guard([&] { *id = FSessionID; });
    }
    // An existing connection gets the full id at once, found through FullSessionID. Without a
    // connection, Connection applies the id when it builds one.
    HRESULT SetSessionID(std::int32_t id) {
        return Guard([&] {
            Trace(FName + ".SetSessionID(" + std::to_string(id) + ")");
            std::lock_guard<std::mutex> guard(FLock);
            FSessionID = id;
            if (FConnection) {
                FConnection->SetSessionID(FullSessionID(id));
            }
        });
    }
    HRESULT GetTimeout(std::int32_t* milliseconds) {
        return Guard([&] { *milliseconds = FTimeout; });
    }
    HRESULT SetTimeout(std::int32_t milliseconds) {
        return Guard([&] {
            Trace(FName + ".SetTimeout(" + std::to_string(milliseconds) + ")");
            FTimeout = milliseconds;
        });
    }
    HRESULT GetKeepAlive(std::int32_t* keep) {
        return Guard([&] { *keep = FKeepAlive; });
    }
    HRESULT SetKeepAlive(std::int32_t keep) {
        return Guard([&] {
            Trace(FName + ".SetKeepAlive(" + std::to_string(keep) + ")");
            FKeepAlive = keep;
        });
    }

    // The connection for a request; made on first use from the location and the ORB's TLS
    // settings.
    std::shared_ptr<TfxHTTPConnection> Connection() {
        // FLock is held throughout construction, so concurrent first requests build one connection
        // between them. The lock order is always FLock, then Orb().Lock.
        std::lock_guard<std::mutex> guard(FLock);
        if (FConnection) {
            return FConnection;
        }
        TIniFile ini;
        {
            std::lock_guard<std::mutex> orbGuard(Orb().Lock);
            // A request made before Initialize fails here, and the lock guards release both locks.
            // Since no connection is stored, a later call after Initialize builds one normally.
            if (!Orb().Initialized) {
                Fail("ORB is not initialized", E_UNEXPECTED);
            }
            ini.WriteString(
                "HTTP", "URL",
                std::string(Orb().SSL ? "https://" : "http://") + HostOf(FLocation) + "/");
            if (Orb().SSL) {
                ini.WriteString("HTTP", "ClientCertificate", Orb().Certificate);
                ini.WriteString("HTTP", "ClientPrivateKey", Orb().PrivateKey);
                ini.WriteString("HTTP", "ClientPrivateKeyPass", Orb().PrivateKeyPassword);
                ini.WriteString("HTTP", "CACertificate", Orb().CACertificate);
            }
        }
        // No proxy: the object locations are reached directly.
        ini.WriteString("HTTP", "ProxyEnable", "FALSE");
        // The connection takes its settings from the ini, so every key has to be written before
        // this line.
        FConnection = std::make_shared<TfxHTTPConnection>(&ini);
        // Applies an id set through SetSessionID before the first request; a later SetSessionID
        // updates it directly.
        FConnection->SetSessionID(FullSessionID(FSessionID));
        return FConnection;
    }

    const std::string& Name() const { return FName; }

  private:
    // HOST:PORT of the first location of the list that names one.
    std::string HostOf(const std::string& locations) const {
        constexpr std::string_view prefix = "corbaloc:iiop:1.2@";
        std::size_t start = 0;
        // The `<=` lets an empty list, or an empty part after a trailing ';', be checked once.
        // `start` passes the size only after the last part.
        while (start <= locations.size()) {
            std::size_t end = locations.find(';', start);
            if (end == std::string::npos) {
                end = locations.size();
            }
            const std::string_view location(locations.data() + start, end - start);
            if (location.starts_with(prefix)) {
                const std::string_view rest = location.substr(prefix.size());
                const std::string_view host = rest.substr(0, rest.find('/'));
                if (!host.empty() && host.find_first_of(" /?#@") == std::string_view::npos) {
                    return std::string(host);
                }
            }
            start = end + 1;
        }
        // When no part qualifies, including an empty list, Fail throws, so the function never
        // falls off its end.
        Fail("Invalid object location: " + locations, E_INVALIDARG);
    }

    std::string FName;
    std::mutex FLock;
    std::string FLocation;
    // Read and written without FLock: Connection reads this field under the lock, while
    // GetSessionID reads it without the lock.
    std::atomic<std::int32_t> FSessionID{0};
    std::atomic<std::int32_t> FTimeout{-1};
    std::atomic<std::int32_t> FKeepAlive{0};
    // Shared, so a request can keep using a connection after SetLocation has reset this pointer.
    std::shared_ptr<TfxHTTPConnection> FConnection;
};

// Forwards the IService members of each service class to its FState, so all three classes behave
// alike there.
#define VELM_CORVO_SERVICE                           \
    HRESULT GetLocation(char** v) override {         \
        return FState.GetLocation(v);                \
    }                                                \
    HRESULT SetLocation(const char* v) override {    \
        return FState.SetLocation(v);                \
    }                                                \
    HRESULT GetSessionID(std::int32_t* v) override { \
        return FState.GetSessionID(v);               \
    }                                                \
    HRESULT SetSessionID(std::int32_t v) override {  \
        return FState.SetSessionID(v);               \
    }                                                \
    HRESULT GetTimeout(std::int32_t* v) override {   \
        return FState.GetTimeout(v);                 \
    }                                                \
    HRESULT SetTimeout(std::int32_t v) override {    \
        return FState.SetTimeout(v);                 \
    }                                                \
    HRESULT GetKeepAlive(std::int32_t* v) override { \
        return FState.GetKeepAlive(v);               \
    }                                                \
    HRESULT SetKeepAlive(std::int32_t v) override {  \
        return FState.SetKeepAlive(v);               \
    }

TComVariant IntVariant(std::int32_t value) {
    TComVariant v;
    v.vt = kVarInt;
    v.intVal = value;
    return v;
}
TComVariant TextVariant(const std::string& value) {
    TComVariant v;
    v.vt = kVarStr;
    // The variant owns the copied string; a bad_alloc from OutText leaves it unmade.
    v.strVal = OutText(value);
    return v;
}
// A one-dimensional array variant that takes over the elements.
void SetArray(TComVariant* out, std::vector<TComVariant>& items) {
    TComSafeArray* array = ComSafeArrayCreate(1, static_cast<std::uint32_t>(items.size()));
    if (!array) {
        for (auto& item : items) {
            ComVariantClear(item);
        }
        throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        array->Data[i] = items[i];
    }
    items.clear();
    out->vt = kVarArray | kVarVariant;
    out->arrayVal = array;
}

// A missing or empty attribute reads as 0. Text that is not a number makes std::stol throw, and
// Guard turns that into a failed call.
std::int32_t IntAttr(const TXMLNode& node, const char* name) {
    const std::string text = GetAttrDef(node, name, "");
    return text.empty() ? 0 : static_cast<std::int32_t>(std::stol(text));
}

// Offers only the IService members shared through FState, with no operations of its own.
class TSessionProvider final : public ISessionProvider, public TRefCounted {
  public:
    VELM_CORVO_REFCOUNT
    VELM_CORVO_SERVICE
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        return Answer(object,
                      iid == IID_IComUnknown || iid == IID_IService || iid == IID_ISessionProvider
                          ? static_cast<ISessionProvider*>(this)
                          : nullptr);
    }

  private:
    TServiceState FState{"SessionProvider"};
};

class TDataSetProvider final : public IDataSetProvider, public TRefCounted {
  public:
    VELM_CORVO_REFCOUNT
    VELM_CORVO_SERVICE
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        return Answer(object,
                      iid == IID_IComUnknown || iid == IID_IService || iid == IID_IDataSetProvider
                          ? static_cast<IDataSetProvider*>(this)
                          : nullptr);
    }
    // Returns E_NOTIMPL without tracing and without touching the error text.
    HRESULT GetProviderNames(TComVariant*) override { return E_NOTIMPL; }
    // Returns nested arrays. The outer array has three entries, for fields, header and params in
    // that order. Each entry is an array of four columns (type, name, len, scale), with one
    // element per child element. Example: a fields element with two children gives four arrays of
    // two elements each.
    HRESULT GetMetadata(const char* providerName, TComVariant* metadata) override {
        return Guard([&] {
            const std::string name = providerName ? providerName : "";
            Trace("DataSetProvider.GetMetadata(" + name + ")");
            const TNServerVariant answer = FState.Connection()->GetMetadata(name);
            // Throws std::bad_variant_access when the answer does not hold a string, which Guard
            // reports as E_FAIL.
            const TXMLNode root = GetXMLRoot(std::get<std::string>(answer));
            std::vector<TComVariant> parts;
            try {
                for (const char* part : {"fields", "header", "params"}) {
                    std::vector<TComVariant> types, names, lengths, scales;
                    for (const pugi::xml_node raw : GetChildNode(root, part).Raw().children()) {
                        // Text and comment children are skipped, so only elements become rows.
                        if (raw.type() != pugi::node_element) {
                            continue;
                        }
                        const TXMLNode field = root.Wrap(raw);
                        types.push_back(IntVariant(IntAttr(field, "type")));
                        names.push_back(TextVariant(GetAttrDef(field, "name", "")));
                        lengths.push_back(IntVariant(IntAttr(field, "len")));
                        scales.push_back(IntVariant(IntAttr(field, "scale")));
                    }
                    std::vector<TComVariant> columns(4);
                    SetArray(&columns[0], types);
                    SetArray(&columns[1], names);
                    SetArray(&columns[2], lengths);
                    SetArray(&columns[3], scales);
                    parts.emplace_back();
                    SetArray(&parts.back(), columns);
                }
            } catch (...) {
                for (auto& item : parts) {
                    ComVariantClear(item);
                }
                throw;
            }
            SetArray(metadata, parts);
        });
    }

  private:
    TServiceState FState{"DataSetProvider"};
};

// Serves ITransactEngine and ITransactEngineEx from one object; IService and IComUnknown resolve
// through ITransactEngine.
class TTransactEngine final : public ITransactEngine, public ITransactEngineEx, public TRefCounted {
  public:
    VELM_CORVO_REFCOUNT
    VELM_CORVO_SERVICE
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        void* found = nullptr;
        if (iid == IID_IComUnknown || iid == IID_IService || iid == IID_ITransactEngine) {
            found = static_cast<ITransactEngine*>(this);
        } else if (iid == IID_ITransactEngineEx) {
            found = static_cast<ITransactEngineEx*>(this);
        }
        return Answer(object, found);
    }
    // The task text is not traced. The answer is scanned for a session id, so a later SetSessionID
    // with its low 32 bits can be mapped back to the full id.
    HRESULT ProcessJob(const char* task, char** answer) override {
        return Guard([&] {
            Trace("TransactEngine.ProcessJob");
            const std::string text = FState.Connection()->ProcessJob(task ? task : "", false);
            RememberSession(text);
            *answer = OutText(text);
        });
    }
    HRESULT StartJob(const char* task, std::int32_t* jobID) override {
        return Guard([&] {
            Trace("TransactEngine.StartJob");
            *jobID = FState.Connection()->StartJob(task ? task : "");
        });
    }
    HRESULT FetchJob(std::int32_t jobID, char** answer) override {
        return Guard([&] {
            Trace("TransactEngine.FetchJob(" + std::to_string(jobID) + ")");
            *answer = OutText(FState.Connection()->FetchJob(jobID));
        });
    }
    HRESULT GetJobStatus(std::int32_t jobID, TComVariant* status) override {
        return Guard([&] {
            Trace("TransactEngine.GetJobStatus(" + std::to_string(jobID) + ")");
            const TNServerVariant answer = FState.Connection()->GetJobStatus(jobID);
            const TXMLNode node = GetChildNode(GetXMLRoot(std::get<std::string>(answer)), "status");
            std::vector<TComVariant> items;
            items.push_back(IntVariant(IntAttr(node, "global_work_amount")));
            items.push_back(IntVariant(IntAttr(node, "global_completion_status")));
            items.push_back(TextVariant(GetAttrDef(node, "global_task_name", "")));
            items.push_back(IntVariant(IntAttr(node, "local_work_amount")));
            items.push_back(IntVariant(IntAttr(node, "local_completion_status")));
            items.push_back(TextVariant(GetAttrDef(node, "local_task_name", "")));
            SetArray(status, items);
        });
    }
    // A cancelled job is reported as -1, a COM-style true, and otherwise 0.
    HRESULT CancelJob(std::int32_t jobID, std::int16_t* ok) override {
        return Guard([&] {
            Trace("TransactEngine.CancelJob(" + std::to_string(jobID) + ")");
            *ok = FState.Connection()->CancelJob(jobID) ? -1 : 0;
        });
    }
    HRESULT ProcessJobEx(std::int32_t size, const std::uint8_t* data, std::int32_t* resultSize,
                         std::uint8_t** result) override {
        return Guard([&] {
            Trace("TransactEngineEx.ProcessJobEx(" + std::to_string(size) + ")");
            // A negative size, or a positive size with no data, is refused. Size 0 with null data
            // sends an empty task.
            if (size < 0 || (size > 0 && !data)) {
                Fail("Invalid block", E_INVALIDARG);
            }
            const std::string_view block(reinterpret_cast<const char*>(data),
                                         static_cast<std::size_t>(size));
            // A compressed task goes out compressed, as the HTTP connection sends it.
            const bool compressed = block.starts_with("gzipv2");
            // A block starting with "gzipv2" is unpacked and passed with compressed=true, so the
            // connection packs it again when sending. Any other block goes out as it is.
            const std::string task = compressed ? DecompressData(block) : std::string(block);
            const std::string answer = FState.Connection()->ProcessJob(task, compressed);
            RememberSession(answer);
            // Handed back as bytes with a length rather than as text, so the answer may contain
            // zero bytes.
            OutBlock(answer, resultSize, result);
        });
    }
    HRESULT FetchJobEx(std::int32_t jobID, std::int32_t* resultSize,
                       std::uint8_t** result) override {
        return Guard([&] {
            Trace("TransactEngineEx.FetchJobEx(" + std::to_string(jobID) + ")");
            OutBlock(FState.Connection()->FetchJob(jobID), resultSize, result);
        });
    }

  private:
    // Copies the answer into memory from ComTaskMemAlloc for the caller to free. Answers longer
    // than INT32_MAX bytes cannot be described by the 32-bit size, so they are refused.
    static void OutBlock(const std::string& answer, std::int32_t* size, std::uint8_t** block) {
        if (answer.size() > static_cast<std::size_t>(INT32_MAX)) {
            Fail("Answer too large", E_OUTOFMEMORY);
        }
        auto* copy = static_cast<std::uint8_t*>(ComTaskMemAlloc(answer.size()));
        if (!copy) {
            throw std::bad_alloc();
        }
        std::memcpy(copy, answer.data(), answer.size());
        *block = copy;
        *size = static_cast<std::int32_t>(answer.size());
    }

    TServiceState FState{"TransactEngine"};
};

// A certificate provider for tests and simple set-ups: the texts (file names of the PEM files)
// come from the environment variables CORVO_SSL_CERTIFICATE, CORVO_SSL_KEY,
// CORVO_SSL_KEY_PASSWORD and CORVO_SSL_CA.
class TCertificateFiles final : public ISSLCertificateProvider, public TRefCounted {
  public:
    VELM_CORVO_REFCOUNT
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        return Answer(object, iid == IID_IComUnknown || iid == IID_ISSLCertificateProvider
                                  ? static_cast<ISSLCertificateProvider*>(this)
                                  : nullptr);
    }
    HRESULT GetCertificate(const char* user, char** text) override {
        return Get("GetCertificate", user, "CORVO_SSL_CERTIFICATE", text);
    }
    HRESULT GetPrivateKey(const char* user, char** text) override {
        return Get("GetPrivateKey", user, "CORVO_SSL_KEY", text);
    }
    HRESULT GetPrivateKeyPassword(const char* user, char** text) override {
        return Get("GetPrivateKeyPassword", user, "CORVO_SSL_KEY_PASSWORD", text);
    }
    HRESULT GetCACertificate(char** text) override {
        return Get("GetCACertificate", nullptr, "CORVO_SSL_CA", text);
    }

  private:
    // An unset variable yields empty text rather than a failure. `user` appears only in the trace
    // and does not select a file.
    static HRESULT Get(const char* name, const char* user, const char* variable, char** text) {
        return Guard([&] {
            Trace(std::string("CertificateFiles.") + name + "(" + (user ? user : "") + ")");
            const char* value = std::getenv(variable);
            *text = OutText(value ? value : "");
        });
    }
};

// The class id of TCertificateFiles. Listing it in kClasses is what lets DllGetClassObject hand
// out a factory for it.
constexpr TGUID CLASS_CertificateFiles = {
    0x6C0A51E2, 0x3B7D, 0x4E15, {0x9A, 0x41, 0x2F, 0x8E, 0x57, 0xC3, 0x10, 0xB6}};

// Created by DllGetClassObject for one class id taken from kClasses. Each CreateInstance makes a
// new object of that class.
class TClassFactory final : public IComClassFactory, public TRefCounted {
  public:
    explicit TClassFactory(const TGUID& classID) : FClassID(classID) {}
    VELM_CORVO_REFCOUNT
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        return Answer(object, iid == IID_IComUnknown || iid == IID_IComClassFactory
                                  ? static_cast<IComClassFactory*>(this)
                                  : nullptr);
    }
    HRESULT CreateInstance(IComUnknown* outer, const TGUID& iid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        *object = nullptr;
        // Aggregation is refused, so `outer` must be null.
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        IComUnknown* made = nullptr;
        const HRESULT created = Guard([&] {
            if (FClassID == CLASS_ORBProvider) {
                made = static_cast<IORBProvider*>(new TORBProvider);
            } else if (FClassID == CLASS_SessionProvider) {
                made = static_cast<ISessionProvider*>(new TSessionProvider);
            } else if (FClassID == CLASS_DataSetProvider) {
                made = static_cast<IDataSetProvider*>(new TDataSetProvider);
            } else if (FClassID == CLASS_TransactEngine) {
                made = static_cast<ITransactEngine*>(new TTransactEngine);
            } else {
                // DllGetClassObject builds factories only for ids listed in kClasses, so the only
                // id that reaches this branch is CLASS_CertificateFiles.
                made = static_cast<ISSLCertificateProvider*>(new TCertificateFiles);
            }
        });
        if (Failed(created)) {
            return created;
        }
        // QueryInterface adds the caller's reference, and Release then drops the creator's. For an
        // unsupported iid, the count falls to zero, which deletes the object, leaves *object null
        // and returns E_NOINTERFACE.
        const HRESULT queried = made->QueryInterface(iid, object);
        made->Release();
        return queried;
    }
    // Accepted and ignored; the library keeps no lock count.
    HRESULT LockServer(std::int32_t) override { return S_OK; }

  private:
    TGUID FClassID;
};

// The classes the library offers. DllGetClassObject checks requested ids against this table, and
// ComGetTypeLibInfo reports it.
const TComCoClassInfo kClasses[] = {
    {"ORBProvider", CLASS_ORBProvider},           {"DataSetProvider", CLASS_DataSetProvider},
    {"TransactEngine", CLASS_TransactEngine},     {"SessionProvider", CLASS_SessionProvider},
    {"CertificateFiles", CLASS_CertificateFiles},
};
const TComTypeLibInfo kTypeLib = {"CORVOLib", sizeof kClasses / sizeof kClasses[0], kClasses};

}  // namespace
}  // namespace velm::corvo

// Returns a pointer to static data, which lives as long as the library stays loaded.
extern "C" __attribute__((visibility("default"))) const velm::com::TComTypeLibInfo*
ComGetTypeLibInfo() {
    return &velm::corvo::kTypeLib;
}

// Checks the class id before any allocation, so an unknown id fails with CLASS_E_CLASSNOTAVAILABLE
// and makes nothing. The factory is handed out with exactly one reference, the caller's.
extern "C" __attribute__((visibility("default"))) velm::com::HRESULT DllGetClassObject(
    const velm::com::TGUID* classID, const velm::com::TGUID* iid, void** object) {
    using namespace velm::com;
    if (!classID || !iid || !object) {
        return E_POINTER;
    }
    *object = nullptr;
    bool known = false;
    for (const TComCoClassInfo& coClass : velm::corvo::kClasses) {
        known = known || coClass.ClassID == *classID;
    }
    if (!known) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // Test mode: dladdr finds the file containing this very function, which is the library's own
    // path, and one line is appended per factory request.
    if (const char* loaded = std::getenv("CORVO_LOADED_FILE"); loaded && *loaded) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&DllGetClassObject), &info) && info.dli_fname) {
            if (FILE* out = std::fopen(loaded, "a")) {
                std::fprintf(out, "%s\n", info.dli_fname);
                std::fclose(out);
            }
        }
    }
    // A non-throwing new ensures that nothing thrown leaves this extern "C" function.
    auto* factory = new (std::nothrow) velm::corvo::TClassFactory(*classID);
    if (!factory) {
        return E_OUTOFMEMORY;
    }
    const HRESULT queried = factory->QueryInterface(*iid, object);
    factory->Release();
    return queried;
}

// Gives a copy of the text from the last guarded call on this thread, so it has to be called on
// the same thread right after the failing method. With no text, it returns S_FALSE and a null
// pointer.
extern "C" __attribute__((visibility("default"))) velm::com::HRESULT ComGetErrorText(char** text) {
    using namespace velm::com;
    if (!text) {
        return E_POINTER;
    }
    if (velm::corvo::LastErrorText.empty()) {
        *text = nullptr;
        return S_FALSE;
    }
    *text = ComStrAlloc(velm::corvo::LastErrorText);
    return *text ? S_OK : E_OUTOFMEMORY;
}
