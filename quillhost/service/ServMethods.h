// The six service methods behind the commands of the HTTP interface. Each takes the callback
// interface (and, for commands with a body, the parsed JSON object) and returns the answer text
// in the exact shape the interface defines; every failure is an exception that the dispatcher
// turns into the error answer. No socket is involved, so the methods are tested directly.
//
// Threads: methods run on the request's server thread, several at once. `ServSign` holds the
// signing object's lease (and with it the lock of the cached object) until its last signature.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/service/NLibLogger.h"
#include "quillhost/service/ServKeyGate.h"

namespace velm {

// The cached signing object lent to one request, with the lock that keeps other requests off
// it until the lease ends.
struct TSignProcLease {
    std::unique_lock<std::mutex> Lock;
    ICryptoSignProcPtr SignProc;
};

// How the methods reach the shared objects of the service.
class IQuillhostCallBack {
  public:
    virtual ~IQuillhostCallBack() = default;
    // The cached signing object configured with the NAME=VALUE `params`; created (loading the
    // crypto adapter library) when there is none. Restarts the idle countdown.
    virtual TSignProcLease GetSignProc(const std::string& params) = 0;
    // The logger of the current day.
    virtual ILoggerPtr GetLogger() = 0;
    // The user's answer before a key is used (see ServKeyGate.h).
    virtual TKeyGate& KeyGate() = 0;
    // The origin of the request being served on this thread; empty when it came without one.
    virtual std::string RequestOrigin() = 0;
};

using TJson = nlohmann::json;

std::string ServSign(IQuillhostCallBack& callback, const TJson& request);
// The Sign answer for the XML document: every "doc" element (at any depth, in document order)
// signed by `sign`, its attributes echoed. `beforeSigning` runs with the number of documents once
// the document has loaded and before the first signature (where the user is asked and the
// signing object is obtained). Iterative for any depth.
using TSignBlock = std::function<TBytes(const TBytes& data, bool signData)>;
std::string SignXmlDocs(const std::string& xmlData,
                        const std::function<void(std::size_t documents)>& beforeSigning,
                        const TSignBlock& sign);
std::string ServTest(IQuillhostCallBack& callback);
std::string ServGetSystemCertificates(IQuillhostCallBack& callback);
std::string ServGenerateKeys(IQuillhostCallBack& callback, const TJson& request);
std::string ServReGenerateKeys(IQuillhostCallBack& callback, const TJson& request);
std::string ServGetVersion(IQuillhostCallBack& callback);

// A member of a request object read as text: a string as it stands, a number or a Boolean as
// its JSON text. Fails when the member is missing or is null, an array or an object.
std::string JsonFieldText(const TJson& request, const char* name);
// True only for the JSON literal true; the member must be present.
bool JsonFieldIsTrue(const TJson& request, const char* name);

}  // namespace velm
