/*
 * Drives the CORBA objects of the corvo library. The constructor works out the three object
 * locations from settings. Connect loads the library, then creates and configures the ORB and the
 * three provider objects, with TLS material when asked. The job and metadata calls then go to the
 * transaction engine or the data-set provider. Library answers arrive as COM variants and become
 * TNServerValue trees or string lists. Variants and texts owned by the library sit in small
 * holders, so they are freed on every path.
 */
#include "client/serverconn/NServerConnCorba.h"

#include <algorithm>

#include "client/common/KsComObj.h"
#include "client/common/StrUtils.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/serverconn/CompressionUtils.h"
#include "client/serverconn/NServerConnHttp.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Names.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// Nested arrays deeper than this are refused: the metadata answer has three levels.
constexpr int kMaxVariantDepth = 4;

// Scalar variant to text: empty and null give "", an integer its decimal digits (-7 gives "-7"), a
// Boolean "1" or "0", and a null string pointer "". Any other type throws E_INVALIDARG.
std::string VariantText(const com::TComVariant& value) {
    switch (value.vt) {
        case com::kVarEmpty:
        case com::kVarNull:
            return {};
        case com::kVarInt:
            return std::to_string(value.intVal);
        case com::kVarBool:
            return value.boolVal ? "1" : "0";
        case com::kVarStr:
            return value.strVal ? value.strVal : "";
        default:
            throw EOleException("Invalid variant type", com::E_INVALIDARG);
    }
}

// Only an array-of-variant value is treated as an array; anything else becomes a leaf through
// VariantText. Arrays must be one-dimensional and may sit at depths 0 to 3. The metadata answer
// (top, groups, columns) uses depths 0, 1 and 2. An array met at depth 4 throws.
TNServerValue ToServerValue(const com::TComVariant& value, int depth) {
    TNServerValue result;
    if (value.vt != (com::kVarArray | com::kVarVariant)) {
        result.Text = VariantText(value);
        return result;
    }
    if (depth >= kMaxVariantDepth || !value.arrayVal || value.arrayVal->Dims != 1) {
        throw EOleException("Invalid variant array", com::E_INVALIDARG);
    }
    result.IsArray = true;
    const com::TComSafeArray& array = *value.arrayVal;
    for (std::uint32_t i = 0; i < array.Count[0]; ++i) {
        result.Items.push_back(ToServerValue(array.Data[i], depth + 1));
    }
    return result;
}

// Owns a variant handed out by the library.
struct TVariantHolder {
    com::TComVariant Value;
    // Initialised on construction and cleared on destruction, so a variant filled by a failing
    // library call is released as well. Copying is deleted so the clear happens once.
    TVariantHolder() { com::ComVariantInit(Value); }
    ~TVariantHolder() { com::ComVariantClear(Value); }
    TVariantHolder(const TVariantHolder&) = delete;
    TVariantHolder& operator=(const TVariantHolder&) = delete;
};

// Owns a text handed out by the library.
struct TTextHolder {
    char* Text = nullptr;
    // Freed when the holder leaves scope, also when a later Check throws. Take copies the text and
    // leaves ownership here.
    ~TTextHolder() { com::ComTaskMemFree(Text); }
    std::string Take() const { return Text ? Text : ""; }
};

// Directory of the running executable, cut at the last '/', or "." when the path has none.
std::string ProgramFolder() {
    const std::string self = OwnExecutablePath();
    const auto slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

}  // namespace

// The answer must be an array whose elements are all scalars. A scalar top level or a nested array
// throws E_INVALIDARG. Example: array {5, true, "x"} gives "5", "1", "x".
std::vector<std::string> VariantArrayToStrings(const com::TComVariant& value) {
    const TNServerValue converted = ToServerValue(value, 0);
    if (!converted.IsArray) {
        throw EOleException("Invalid variant array", com::E_INVALIDARG);
    }
    std::vector<std::string> result;
    for (const TNServerValue& item : converted.Items) {
        if (item.IsArray) {
            throw EOleException("Invalid variant array", com::E_INVALIDARG);
        }
        result.push_back(item.Text);
    }
    return result;
}

// Locations set explicitly in the settings win; only those left empty are built from "Server".
// Example: Server "h1;h2" gives the session location
// "corbaloc:iiop:1.2@h1/SessionProvider;corbaloc:iiop:1.2@h2/SessionProvider". Afterwards all
// three locations must be non-empty, or the constructor throws naming the settings file.
TCorbaIntf::TCorbaIntf(const TIniFile* iniFile) {
    auto setting = [&](std::string_view name) {
        return ReadConnectionSetting(iniFile, "CORBA", name);
    };
    FSessionProviderLocation = setting("SessionProvider");
    FDataSetProviderLocation = setting("DataSetProvider");
    FTransactEngineLocation = setting("TransactEngine");
    const std::string server = setting("Server");
    // Compared without letter case, so "true" also turns TLS on; any other text leaves it off.
    FUseSSL = EqualsNoCase(setting("UseSSL"), "TRUE");
    FSSLCertificateProviderName = setting("SSLProvider");
    if (!server.empty()) {
        // Empty hosts are kept: the library gets the list exactly as configured.
        std::vector<std::string> hosts;
        std::size_t start = 0;
        while (true) {
            // The last piece runs to the end, because substr with npos takes the rest, and then
            // the loop stops. "h1;" gives hosts "h1" and "".
            const std::size_t semicolon = server.find(';', start);
            hosts.push_back(server.substr(start, semicolon - start));
            if (semicolon == std::string::npos) {
                break;
            }
            start = semicolon + 1;
        }
        auto fill = [&](std::string& location, const std::string& object) {
            if (!location.empty()) {
                return;
            }
            for (std::size_t i = 0; i < hosts.size(); ++i) {
                location += (i ? ";" : "") + ("corbaloc:iiop:1.2@" + hosts[i] + "/" + object);
            }
        };
        fill(FSessionProviderLocation, "SessionProvider");
        fill(FDataSetProviderLocation, "DataSetProvider");
        fill(FTransactEngineLocation, "TransactEngine");
    }
    if (FSessionProviderLocation.empty() || FDataSetProviderLocation.empty() ||
        FTransactEngineLocation.empty()) {
        const std::string fileName = iniFile ? iniFile->FileName() : IniFileName;
        throw Exception("В ini-файле '" + fileName + "' не найдены параметры соединения к серверу");
    }
}

// FUseSSL stays false, so Connect never loads TLS material for a connection made this way.
TCorbaIntf::TCorbaIntf(const std::string& sessionProviderLocation,
                       const std::string& dataSetProviderLocation,
                       const std::string& transactEngineLocation)
    : FSessionProviderLocation(sessionProviderLocation),
      FDataSetProviderLocation(dataSetProviderLocation),
      FTransactEngineLocation(transactEngineLocation) {}

TCorbaIntf::~TCorbaIntf() = default;

// Codes go to OleCheck together with FLibraryFile, which stays empty until Connect has found the
// library.
void TCorbaIntf::Check(com::HRESULT code) const {
    OleCheck(code, FLibraryFile);
}

namespace {

// Queries the interface and throws E_NOINTERFACE naming it when the object lacks it, so callers
// never keep a null pointer from a failed query.
template <class T>
com::TComPtr<T> QueryOrFail(const com::TComPtr<com::IComUnknown>& object, const com::TGUID& iid,
                            const std::string& name) {
    com::TComPtr<T> result = object.Query<T>(iid);
    if (!result) {
        throw EOleException("Ошибка получения интерфейса " + name, com::E_NOINTERFACE);
    }
    return result;
}

}  // namespace

void TCorbaIntf::Connect(const std::string& userName, bool byCertificate) {
    std::string library;
    // When the class is not in the table, the library is looked for in the program folder,
    // registered and looked up again. A missing file throws naming it.
    if (!FindClassLibrary(corvo::CLASS_ORBProvider, library)) {
        const std::string fileName = LibraryFileName("corvo");
        // Any letter case, as every name of the program folder (a copy from a Windows share may
        // be "CORVO.SO").
        const std::string path = ResolveCaseInsensitive(ProgramFolder(), fileName);
        if (!FileExists(path)) {
            throw Exception("Необходимая библиотека \"" + fileName + "\" не найдена!");
        }
        RegisterTypeLib(path);
        FindClassLibrary(corvo::CLASS_ORBProvider, library);
    }
    // Set before any object is created, so every following Check can name the library.
    FLibraryFile = library;

    FOrb = QueryOrFail<corvo::IORBProvider>(CreateComObjectByID(corvo::CLASS_ORBProvider),
                                            corvo::IID_IORBProvider, "IORBProvider");
    Check(FOrb->Initialize(1));

    // TLS material is loaded only when the connection uses TLS and the login is not by
    // certificate. The key, password and certificate are looked up by user name; the CA
    // certificate is not.
    if (!byCertificate && FUseSSL) {
        const auto provider = QueryOrFail<corvo::ISSLCertificateProvider>(
            CreateComObjectByName(FSSLCertificateProviderName), corvo::IID_ISSLCertificateProvider,
            "ISSLCertificateProvider");
        TTextHolder key, password, ca, certificate;
        Check(provider->GetPrivateKey(userName.c_str(), &key.Text));
        Check(provider->GetPrivateKeyPassword(userName.c_str(), &password.Text));
        Check(provider->GetCACertificate(&ca.Text));
        Check(provider->GetCertificate(userName.c_str(), &certificate.Text));
        com::TComPtr<corvo::IORBProviderSSL> ssl =
            FOrb.Query<corvo::IORBProviderSSL>(corvo::IID_IORBProviderSSL);
        if (!ssl) {
            throw EOleException("Ошибка получения интерфейса IORBProviderSSL", com::E_NOINTERFACE);
        }
        Check(ssl->SetSSLMode(-1));
        Check(ssl->SetCertificate(certificate.Text ? certificate.Text : ""));
        Check(ssl->SetPrivateKey(key.Text ? key.Text : ""));
        // The result is kept and checked only after the password has been wiped, so a failed call
        // still leaves no password in memory.
        const com::HRESULT passed = ssl->SetPrivateKeyPassword(password.Text ? password.Text : "");
        if (password.Text) {
            // The key password lives no longer than the call that hands it on.
            std::fill_n(password.Text, std::char_traits<char>::length(password.Text), '\0');
        }
        Check(passed);
        Check(ssl->SetCACertificate(ca.Text ? ca.Text : ""));
    }

    // Each provider gets its location before use. The data-set provider and the transaction engine
    // also get timeout -1 and keep-alive 0; the session provider gets only the timeout.
    FDataSetProvider =
        QueryOrFail<corvo::IDataSetProvider>(CreateComObjectByID(corvo::CLASS_DataSetProvider),
                                             corvo::IID_IDataSetProvider, "IDataSetProvider");
    Check(FDataSetProvider->SetLocation(FDataSetProviderLocation.c_str()));
    Check(FDataSetProvider->SetTimeout(-1));
    Check(FDataSetProvider->SetKeepAlive(0));

    FTransactEngine =
        QueryOrFail<corvo::ITransactEngine>(CreateComObjectByID(corvo::CLASS_TransactEngine),
                                            corvo::IID_ITransactEngine, "ITransactEngine");
    Check(FTransactEngine->SetLocation(FTransactEngineLocation.c_str()));
    Check(FTransactEngine->SetTimeout(-1));
    Check(FTransactEngine->SetKeepAlive(0));

    FSessionProvider =
        QueryOrFail<corvo::ISessionProvider>(CreateComObjectByID(corvo::CLASS_SessionProvider),
                                             corvo::IID_ISessionProvider, "ISessionProvider");
    Check(FSessionProvider->SetLocation(FSessionProviderLocation.c_str()));
    Check(FSessionProvider->SetTimeout(-1));
}

void TCorbaIntf::SetSessionID(std::int64_t id) {
    // Only the low 32 bits go to the library: id 0x100000005 sends 5, and id 0xFFFFFFFF sends -1.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(id & 0xFFFFFFFF));
    // Objects not created yet are skipped, so this may run before Connect.
    if (FSessionProvider) {
        Check(FSessionProvider->SetSessionID(low));
    }
    if (FTransactEngine) {
        Check(FTransactEngine->SetSessionID(low));
    }
    if (FDataSetProvider) {
        Check(FDataSetProvider->SetSessionID(low));
    }
}

void TCorbaIntf::Disconnect() {
    // The session id is cleared while the objects are still held, then every reference is dropped.
    // Connect must run again before further calls.
    SetSessionID(0);
    FOrb.Reset();
    FSessionProvider.Reset();
    FDataSetProvider.Reset();
    FTransactEngine.Reset();
}

void TCorbaIntf::BeforeLogout() {
    if (FTransactEngine) {
        Check(FTransactEngine->SetKeepAlive(0));
    }
}

namespace {

// Job and metadata calls made before Connect or after Disconnect throw here instead of calling
// through a null pointer.
void CheckConnected(const void* object) {
    if (!object) {
        throw Exception("Server connection is not initialized");
    }
}

}  // namespace

// Makes one raw block exchange on the extended engine interface, which is queried on each call.
// With fetch set it reads job jobID's result; otherwise it sends data. The block is copied only on
// success with a non-null, non-empty block. It is freed before Check, so a failure does not leave
// it allocated. A successful call with a negative size throws E_UNEXPECTED, and the copy then goes
// through DecompressData.
std::string TCorbaIntf::BlockCall(bool fetch, std::int32_t jobID, const std::string& data) {
    CheckConnected(FTransactEngine.Get());
    com::TComPtr<corvo::ITransactEngineEx> engine;
    if (com::Failed(
            FTransactEngine->QueryInterface(corvo::IID_ITransactEngineEx, engine.OutVoid())) ||
        !engine) {
        throw EOleException("Ошибка получения интерфейса ITransactEngineEx", com::E_NOINTERFACE);
    }
    std::int32_t size = 0;
    std::uint8_t* block = nullptr;
    const com::HRESULT result =
        fetch ? engine->FetchJobEx(jobID, &size, &block)
              : engine->ProcessJobEx(static_cast<std::int32_t>(data.size()),
                                     reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                     &block);
    std::string answer;
    if (com::Succeeded(result) && block && size > 0) {
        answer.assign(reinterpret_cast<const char*>(block), static_cast<std::size_t>(size));
    }
    com::ComTaskMemFree(block);
    Check(result);
    if (size < 0) {
        throw EOleException("Invalid result size", com::E_UNEXPECTED);
    }
    return DecompressData(answer);
}

std::string TCorbaIntf::ProcessJob(const std::string& task, bool compress) {
    // ProcessJobEx takes the length as a 32-bit value; the task is checked before compression.
    if (task.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw EOleException("Task too large", com::E_INVALIDARG);
    }
    return BlockCall(false, 0, compress ? CompressData(task) : task);
}

std::int32_t TCorbaIntf::StartJob(const std::string& task) {
    CheckConnected(FTransactEngine.Get());
    std::int32_t id = 0;
    Check(FTransactEngine->StartJob(task.c_str(), &id));
    return id;
}

bool TCorbaIntf::CancelJob(std::int32_t jobID) {
    CheckConnected(FTransactEngine.Get());
    std::int16_t ok = 0;
    Check(FTransactEngine->CancelJob(jobID, &ok));
    return ok != 0;
}

TNServerVariant TCorbaIntf::GetJobStatus(std::int32_t jobID) {
    CheckConnected(FTransactEngine.Get());
    TVariantHolder status;
    Check(FTransactEngine->GetJobStatus(jobID, &status.Value));
    // The status must come as a flat array; its elements come back as texts.
    return VariantArrayToStrings(status.Value);
}

std::string TCorbaIntf::FetchJob(std::int32_t jobID) {
    return BlockCall(true, jobID, {});
}

TNServerVariant TCorbaIntf::GetMetadata(const std::string& providerName) {
    CheckConnected(FDataSetProvider.Get());
    TVariantHolder metadata;
    Check(FDataSetProvider->GetMetadata(providerName.c_str(), &metadata.Value));
    return ToServerValue(metadata.Value, 0);
}

std::shared_ptr<INServerConnection> CreateCorbaConnection(const TIniFile* iniFile) {
    return std::make_shared<TCorbaIntf>(iniFile);
}

}  // namespace velm
