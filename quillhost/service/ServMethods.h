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
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/service/NLibLogger.h"
#include "quillhost/service/ServBody.h"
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
// A field's text as the body's reader read it when it held one long run of Base64 characters (a
// document of megabytes): `Text` is the field's text with a placeholder that no sender can know
// in the run's place, `Run` the run itself within the field's whole text. A parser that finds
// the placeholder as a whole value of its own takes the run as that value without scanning it;
// the placeholder anywhere else means the whole text must be parsed instead.
struct TStandIn {
    std::span<char> Text;
    std::size_t At = 0;    // where the placeholder starts in Text
    std::size_t Size = 0;  // its length
    std::span<char> Run;
};

// The Sign answer for the XML document: every "doc" element (at any depth, in document order)
// signed by `sign`, its attributes echoed. `beforeSigning` runs with the number of documents once
// the document has loaded and before the first signature (where the user is asked and the
// signing object is obtained). Iterative for any depth.
// The document is parsed in `xmlData` itself, and each block is decoded from its Base64 in place
// and handed to `sign` from there: the text is used up. With `standIn` (of `xmlData`), the
// stand-in is parsed instead when its placeholder is the one CDATA section of its element; the
// answer is the same either way.
using TSignBlock = std::function<TBytes(std::span<const std::uint8_t> data, bool signData)>;
std::string SignXmlDocs(std::span<char> xmlData, const TStandIn* standIn,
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
//
// A document of megabytes is one long run of Base64 characters, which the parsers need not scan:
// when the body holds one such run of at least `hiddenFrom` bytes, the parsers read a copy of
// the rest with a random placeholder in its place. The placeholder must then come back as part
// of one string of the top object; else (and when that copy is no JSON simdjson reads) the body
// is read as it stands. The run stays in the body, and its field's whole text is put together
// there around it when asked for: every field reads the same and every verdict is the same as
// without the placeholder.
class TRequestText {
  public:
    static constexpr std::size_t kHiddenRunFrom = 256 * 1024;

    // Takes the body over: a body whose room beyond its bytes holds 64 or more lets the parser
    // read it where it is instead of a padded copy.
    explicit TRequestText(http::TBody&& body, std::size_t hiddenFrom = kHiddenRunFrom);
    ~TRequestText();
    TRequestText(const TRequestText&) = delete;
    TRequestText& operator=(const TRequestText&) = delete;
    // Valid while this object lives.
    std::string_view Field(const char* name);
    // The same text in a buffer of this object that the caller may rewrite (to parse it in
    // place). For the field that holds the hidden run, `standIn` (when given) receives the
    // stand-in of the text, whose buffer the caller may rewrite as well.
    std::span<char> MutableField(const char* name, std::optional<TStandIn>* standIn = nullptr);

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;

    bool HideRun(http::TBody& body, std::size_t runBegin, std::size_t runEnd);
    std::span<char> WholeField(std::string_view standIn, std::optional<TStandIn>* out);
};

}  // namespace velm
