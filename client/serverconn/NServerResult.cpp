#include "client/serverconn/NServerResult.h"

#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"

namespace velm {

namespace {

constexpr std::string_view kErrorPrefix = "error:";
constexpr std::string_view kExceptionPrefix = "exception:";
constexpr std::string_view kVelmPrefix = "VELM-";
constexpr std::string_view kIgnoreMarker = "ignore_exception";

struct TRegistry {
    std::map<std::int64_t, TNServerResultHandlerProc> handlers;
    TNServerResultHandlerProc defaultHandler;
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

// The code of a "VELM-" text: up to four characters behind the first hyphen, -1 when they are
// no integer.
std::int32_t VelmCode(std::string_view text) {
    const auto hyphen = text.find('-');
    const std::string digits(text.substr(hyphen + 1, 4));
    try {
        return StrToInt(digits);
    } catch (const EConvertError&) {
        return -1;
    }
}

// Element children that are neither sub-requests nor sub-results are skipped.
pugi::xml_node SkipTaskMarkers(pugi::xml_node node) {
    while (node &&
           (node.type() != pugi::node_element || std::string_view(node.name()) == kIgnoreMarker)) {
        node = node.next_sibling();
    }
    return node;
}

}  // namespace

TNServerErrorIntf::TNServerErrorIntf(std::string sourceType, std::string sourceData,
                                     std::string message, std::int32_t code)
    : FSourceType(std::move(sourceType)),
      FSourceData(std::move(sourceData)),
      FMessage(std::move(message)),
      FCode(code) {}

std::shared_ptr<TNServerErrorIntf> TNServerErrorIntf::CreateFromXML(std::string_view source) {
    std::shared_ptr<TNServerErrorIntf> error(new TNServerErrorIntf());
    const auto colon = source.find(':');
    error->FSourceType = Trim(source.substr(0, colon)) + ":";
    error->FSourceData = colon == std::string_view::npos ? "" : Trim(source.substr(colon + 1));
    const TXMLNode root = GetXMLRoot(error->FSourceData);
    error->FMessage = XMLValueToStr(GetChildCData(root, "MESSAGE"));
    error->FExInfo = XMLValueToStr(GetChildCData(root, "ALTERMSG"));
    error->FParams = XMLValueToStr(GetChildCData(root, "PARAMS"));
    TXMLValue code;
    error->FCode = GetAttr(root, "code", code) ? StrToInt(XMLValueToStr(code)) : -1;
    TXMLNode ignoreParams;
    if (FindChildNode(root, "IGNORE_PARAMS", ignoreParams)) {
        error->FIgnorable = true;
        for (const TXMLNode& child : ChildElements(ignoreParams)) {
            // Other element names are not part of the format and are skipped.
            if (child.Name() == "IGNORE_PARAMS") {
                error->FIgnoreParams.push_back(
                    {GetAttrDef(child, "CODE", ""), GetAttrDef(child, "PARAM", "")});
            }
        }
    }
    return error;
}

std::string TNServerErrorIntf::GetResponseData() const {
    return FSourceType == kErrorPrefix ? FSourceData : std::string();
}

void TNServerErrorIntf::AssignIgnoreParams(INServerJob& job, bool all) {
    const TXMLNode doc = job.GetTaskDoc();
    bool anyCode = false;
    for (const auto& param : FIgnoreParams) {
        if (param.Code.empty()) {
            continue;
        }
        anyCode = true;
        TXMLNode marker = doc.AddChild(kIgnoreMarker);
        marker.SetAttr("id", param.Code);
        if (!all) {
            marker.SetAttr("param", param.Param);
        }
    }
    if (!anyCode) {
        doc.AddChild(kIgnoreMarker).SetAttr("id", std::to_string(FCode));
    }
}

ENError TNServerErrorIntf::CreateException() const {
    ENError error(FSourceData, FMessage, FExInfo, FCode);
    error.SetParams(FParams);
    for (const auto& param : FIgnoreParams) {
        error.AddIgnoreParam(param.Code, param.Param);
    }
    return error;
}

void TNServerErrorIntf::RaiseException() const {
    throw CreateException();
}

void TNServerErrorIntf::RaiseIfNotHandled() const {
    if (FHandled) {
        throw EAbort(FMessage);
    }
    throw CreateException();
}

void TNServerErrorIntf::CheckException(std::exception_ptr& error) const {
    if (!error) {
        return;
    }
    if (!FHandled) {
        std::rethrow_exception(error);
    }
    error = nullptr;
    throw EAbort();
}

void TNServerErrorIntf::Handle(const std::shared_ptr<INServerJob>& job, bool& redo, bool raise) {
    TNServerErrorHandlers::Handle(job, shared_from_this(), redo);
    if (raise && !redo) {
        RaiseIfNotHandled();
    }
}

bool ParseServerError(std::string_view text, INServerErrorPtr& error) {
    error = nullptr;
    if (text.starts_with(kErrorPrefix) || text.starts_with(kExceptionPrefix)) {
        error = TNServerErrorIntf::CreateFromXML(text);
    } else if (text.starts_with(kVelmPrefix)) {
        error = std::make_shared<TNServerErrorIntf>(
            std::string(kVelmPrefix), std::string(text),
            "Произошла серверная ошибка\r" + std::string(text), VelmCode(text));
    }
    return error != nullptr;
}

bool CheckTaskResults(const TXMLNode& taskRoot, const TXMLNode& resultRoot,
                      INServerErrorPtr& error) {
    error = nullptr;
    pugi::xml_node task = taskRoot.Raw().first_child();
    pugi::xml_node result = resultRoot.Raw().first_child();
    for (;;) {
        task = SkipTaskMarkers(task);
        result = SkipTaskMarkers(result);
        if (!task || !result) {
            return false;
        }
        const std::string completed = result.attribute("completed").value();
        if (completed == "false") {
            const TXMLValue errStr = GetChildCData(resultRoot.Wrap(result), "errStr");
            ParseServerError("error:" + XMLValueToStr(errStr), error);
            return true;
        }
        if (completed == "true") {
            pugi::xml_node next = task.next_sibling();
            taskRoot.Raw().remove_child(task);
            task = next;
        } else {
            task = task.next_sibling();
        }
        result = result.next_sibling();
    }
}

bool ExtractJobError(INServerJob& job, INServerErrorPtr& error) {
    error = nullptr;
    // Answers carry parts of files: looked at in place rather than copied.
    std::string data = job.TakeResultData();
    if (ParseServerError(data, error)) {
        return true;
    }
    job.SetResultData(std::move(data));
    const TXMLNode taskDoc = job.GetTaskDoc();
    if (taskDoc && taskDoc.Name() == "TASK") {
        const TXMLNode resultRoot = GetXMLRoot(job.GetResultData());
        if (CheckTaskResults(taskDoc, resultRoot, error)) {
            job.SetResultData(resultRoot.Xml());
            return true;
        }
    }
    return false;
}

void TNServerErrorHandlers::RegisterHandler(std::int64_t code, TNServerResultHandlerProc handler) {
    Registry().handlers[code] = std::move(handler);
}

void TNServerErrorHandlers::SetDefaultHandler(TNServerResultHandlerProc handler) {
    Registry().defaultHandler = std::move(handler);
}

void TNServerErrorHandlers::Clear() {
    Registry().handlers.clear();
    Registry().defaultHandler = nullptr;
}

void TNServerErrorHandlers::Handle(const INServerJobPtr& job, const INServerErrorPtr& error,
                                   bool& redo) {
    redo = false;
    const auto found = Registry().handlers.find(static_cast<std::int64_t>(error->GetCode()));
    if (found != Registry().handlers.end() && found->second) {
        found->second(job, error, redo);
    }
    if (!error->GetHandled() && Registry().defaultHandler) {
        Registry().defaultHandler(job, error, redo);
    }
}

}  // namespace velm
