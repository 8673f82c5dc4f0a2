// Tasks: a request element bound to a session, with the Exec family (see INServerTask). Main
// thread only.
#pragma once

#include <optional>
#include <string>

#include "client/serverconn/NServerIntf.h"

namespace velm {

// Implements INServerTask over one request element. Every Exec form ends in Run.
class TNServerTask : public INServerTask, public std::enable_shared_from_this<TNServerTask> {
  public:
    // The session is held without ownership, so it must stay alive while the task executes.
    TNServerTask(TNServer* server, TXMLNode doc) : FDoc(std::move(doc)), FServer(server) {}

    TNServer* GetServer() const override { return FServer; }
    TXMLNode GetDoc() const override { return FDoc; }
    std::string GetXML() const override { return FDoc.Xml(); }
    TXMLValue GetAttribute(const std::string& name) const override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    TXMLValue GetChildCData(const std::string& name) const override;
    void SetChildCData(const std::string& name, const std::string& value) override;

    void Exec(bool wait, int flags, INServerJobPtr& job,
              TNServerTaskResultProc resultProc) override;
    void ExecResultData(bool wait, int flags, INServerJobPtr& job,
                        TNServerResultDataProc resultProc) override;
    void Exec(bool wait, int flags, std::string& data) override;
    void Exec(bool wait, TNServerTaskResultProc resultProc, INServerJobPtr& job) override;
    void ExecResultData(bool wait, TNServerResultDataProc resultProc, INServerJobPtr& job) override;
    void ExecResultData(bool wait, TNServerResultDataProc resultProc) override;
    void Exec(std::string& data) override;
    TXMLNode Exec() override;
    void ExecSentAhead(std::string outcome, std::string& data) override;
    void ExecJobResult(bool wait, int flags, INServerJobPtr& job,
                       TNServerJobResultProc resultProc) override;

  private:
    // The answer text of an execution, `sentAhead` standing for its first sending.
    void ExecForText(bool wait, int flags, std::string& data, std::optional<std::string> sentAhead);
    // A non-empty jobProc selects the path without error handling, and taskProc is then unused.
    // sentAhead goes to ExecJob as the outcome of an earlier sending.
    void Run(bool wait, int flags, INServerJobPtr& job, TNServerTaskResultProc taskProc,
             TNServerJobResultProc jobProc, std::optional<std::string> sentAhead = std::nullopt);

    // The attribute and CData setters edit this element in place, so changes made before an Exec
    // are in the request that ExecJob sends.
    TXMLNode FDoc;
    TNServer* FServer;
};

}  // namespace velm
