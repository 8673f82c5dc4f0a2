// The six service methods behind the commands of the HTTP interface. Each takes the callback
// interface (and, for commands with a body, the parsed JSON object, or for Sign the body itself)
// and returns the answer text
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
#include <span>
#include <string>
#include <string_view>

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

class TRequestText;
// Sign reads its body by `TRequestText`: the document in it is megabytes of Base64. The XML
// document is parsed and decoded in the request's own text, which is used up.
std::string ServSign(IQuillhostCallBack& callback, TRequestText& request);
// The Sign answer for the XML document: every "doc" element (at any depth, in document order)
// signed by `sign`, its attributes echoed. `beforeSigning` runs with the number of documents once
// the document has loaded and before the first signature (where the user is asked and the
// signing object is obtained). Iterative for any depth.
// The document is parsed in `xmlData` itself, and each block is decoded from its Base64 in place
// and handed to `sign` from there: the text is used up.
using TSignBlock = std::function<TBytes(std::span<const std::uint8_t> data, bool signData)>;
std::string SignXmlDocs(std::span<char> xmlData,
                        const std::function<void(std::size_t documents)>& beforeSigning,
                        const TSignBlock& sign);
std::string ServTest(IQuillhostCallBack& callback);
std::string ServGetSystemCertificates(IQuillhostCallBack& callback);
std::string ServGenerateKeys(IQuillhostCallBack& callback, const TJson& request);
std::string ServReGenerateKeys(IQuillhostCallBack& callback, const TJson& request);
std::string ServGetVersion(IQuillhostCallBack& callback);

// How deep a request body may nest its arrays and objects.
constexpr int kMaxJsonDepth = 64;
// A request body as JSON; nesting deeper than kMaxJsonDepth fails while parsing ("nested deeper
// than 64 levels"), before the parser's stacks grow with it.
TJson ParseRequestJson(std::string_view body);

// How many entries simdjson's first pass may write into its index for this text at most: one
// per structural character, quote or whitespace byte (or control byte, which JSON refuses), and
// one per value that starts after such a byte.
std::size_t JsonIndexEntriesBound(std::string_view text);

// A member of a request object read as text: a string as it stands, a number or a Boolean as
// its JSON text. Fails when the member is missing or is null, an array or an object.
std::string JsonFieldText(const TJson& request, const char* name);
// True only for the JSON literal true; the member must be present.
bool JsonFieldIsTrue(const TJson& request, const char* name);

// The text fields of a request body, read as `JsonFieldText` reads them, without a copy of the
// long ones: simdjson validates the body and unescapes its strings into one buffer at memory
// speed, and a field is a view of that buffer (of the last member of the name, as in
// nlohmann-json's object). A body simdjson refuses (not JSON, or beyond its limits such as
// integers past 64 bits, nesting deeper than kMaxJsonDepth) is read by `ParseRequestJson` instead,
// so the verdict and the error texts are those of every other method.
class TRequestText {
  public:
    // `capacity`: the bytes that may be read from body.data(), at least body.size(); 64 or more
    // beyond the text let the parser read the body where it is instead of a padded copy.
    explicit TRequestText(std::string_view body, std::size_t capacity = 0);
    ~TRequestText();
    TRequestText(const TRequestText&) = delete;
    TRequestText& operator=(const TRequestText&) = delete;
    // Valid while this object lives.
    std::string_view Field(const char* name);
    // The same text in a buffer of this object that the caller may rewrite (to parse it in
    // place).
    std::span<char> MutableField(const char* name);

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace velm
