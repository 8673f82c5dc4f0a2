// TUpdaterParams: the updater's own settings (section "Updater" under `RegistryRoot`) and the
// values of one run that live in memory only: the resource description in force, the INI text of
// a separate update server and whether the server has supplied its default update kind.
//
// `GlobalUpdaterParams` is made and loaded by `TUpdaterParams::Init` during start-up, after
// `RegistryRoot` is fixed, and lives until process end. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/common/IniFile.h"
#include "client/common/XMLNode.h"
#include "client/updater/src/RegParams.h"

namespace velm {

// The built-in resource description (one line of XML).
std::string BuiltInResourceDescription();

class TUpdaterParams : public TParams {
  public:
    TUpdaterParams();

    // Makes GlobalUpdaterParams (replacing an earlier one) and loads it.
    static void Init();

    std::int32_t _UpdateKind() const { return AsInteger(GetValue("UpdateKind")); }
    void Set_UpdateKind(std::int32_t value) { SetValue("UpdateKind", value); }
    std::int32_t ServerUpdateKind() const { return AsInteger(GetValue("ServerUpdateKind")); }
    void SetServerUpdateKind(std::int32_t value) { SetValue("ServerUpdateKind", value); }
    std::int32_t CheckUpdate() const { return AsInteger(GetValue("CheckUpdate")); }
    void SetCheckUpdate(std::int32_t value) { SetValue("CheckUpdate", value); }
    std::string Path() const { return AsString(GetValue("Path")); }
    void SetPath(const std::string& value) { SetValue("Path", value); }
    std::string ExPathes() const { return AsString(GetValue("ExPathes")); }
    void SetExPathes(const std::string& value) { SetValue("ExPathes", value); }
    // The effective update kind: the server's default while the stored kind is 3 and the server
    // has supplied one.
    std::int32_t UpdateKind() const;

    const std::string& ResData() const { return FResData; }
    void SetResData(std::string value) { FResData = std::move(value); }
    const std::string& ConnectionIni() const { return FConnectionIni; }
    void SetConnectionIni(std::string value) { FConnectionIni = std::move(value); }
    bool isTakedServer() const { return FTakedServer; }
    void SetTakedServer(bool value) { FTakedServer = value; }

    // The document element of the resource description in force; a text that does not parse
    // fails with the XML layer's error.
    void GetResData(TXMLNode& data) const;
    // The names of the required resources of a description.
    static std::vector<std::string> GetResNames(const TXMLNode& data);
    // The client INI with the update server's overrides applied; nothing is written to disk.
    std::unique_ptr<TIniFile> CreateConnectionIniFile() const;

  protected:
    void DefineParams() override;

  private:
    std::string FResData;
    std::string FConnectionIni;
    bool FTakedServer = false;
};

extern std::unique_ptr<TUpdaterParams> GlobalUpdaterParams;

}  // namespace velm
