/*
 * Holds the updater's stored settings with their defaults, the built-in resource description and
 * the values of one run. Init builds a fresh TUpdaterParams and loads it before publishing it in
 * GlobalUpdaterParams; the constructor selects the "Updater" section and starts from the built-in
 * description. GetResData parses whichever description is in force, GetResNames picks the required
 * resources out of it, and CreateConnectionIniFile lays the server's INI text over the client INI.
 * UpdateKind swaps in ServerUpdateKind only once SetTakedServer(true) has been called.
 */
#include "client/updater/src/Updater_Params.h"

#include "client/common/NXMLUtils.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Names.h"
#include "platform/TextCase.h"

namespace velm {

std::unique_ptr<TUpdaterParams> GlobalUpdaterParams;

// ClientExeName is read at call time, so it must be set (InitVars) before a TUpdaterParams is
// constructed, or the CLIENT item gets an empty path.
std::string BuiltInResourceDescription() {
    const std::string updater = UpperCase(ProgramFileName("updater"));
    return "<RESOURCELIST CAPTION=\"Список ресурсов\">  <RESOURCE>    "
           "<RESOURCE NAME=\"INI\" CAPTION=\"Конфигурация подключения\" REQUIRED=\"0\">      "
           "<ITEM>        <ITEM PATH=\"*.INI\"/>      </ITEM>    </RESOURCE>    "
           "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление клиентской части\" REQUIRED=\"1\">"
           "      <ITEM>        <ITEM PATH=\"" +
           updater +
           "\"/>      </ITEM>    </RESOURCE>    "
           "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\">      "
           "<ITEM>        <ITEM PATH=\"" +
           UpperCase(ClientExeName) +
           "\"/>        <ITEM PATH=\"*.OCX\"/>        <ITEM PATH=\"PURGEBOX.BAT\"/>        "
           "<ITEM PATH=\"*.BPL\"/>      </ITEM>    </RESOURCE>  </RESOURCE></RESOURCELIST>";
}

TUpdaterParams::TUpdaterParams() : FResData(BuiltInResourceDescription()) {
    SetCurrentSection("Updater");
}

void TUpdaterParams::Init() {
    // The new object is published only after Load returns, so if Load throws, GlobalUpdaterParams
    // is left empty rather than half-loaded.
    GlobalUpdaterParams.reset();
    auto params = std::make_unique<TUpdaterParams>();
    params->Load();
    GlobalUpdaterParams = std::move(params);
}

void TUpdaterParams::DefineParams() {
    // Defaults for a setting not yet stored: kinds as 32-bit integers, both path lists empty.
    SetValue("UpdateKind", std::int32_t{3});
    SetValue("ServerUpdateKind", std::int32_t{1});
    SetValue("CheckUpdate", std::int32_t{1});
    SetValue("Path", std::string());
    SetValue("ExPathes", std::string());
}

std::int32_t TUpdaterParams::UpdateKind() const {
    const std::int32_t stored = _UpdateKind();
    // Example: a stored 3 with the server flag set and ServerUpdateKind 1 gives 1; a stored 2
    // gives 2 whatever the flag.
    return FTakedServer && stored == 3 ? ServerUpdateKind() : stored;
}

void TUpdaterParams::GetResData(TXMLNode& data) const {
    data = GetXMLRoot(FResData);
}

// With the built-in description this gives UPDATER and CLIENT: INI has REQUIRED="0", and a
// resource without the attribute is left out too. A description with no RESOURCE child gives an
// empty list.
std::vector<std::string> TUpdaterParams::GetResNames(const TXMLNode& data) {
    std::vector<std::string> names;
    TXMLNode container;
    if (!FindChildNode(data, "RESOURCE", container)) {
        return names;
    }
    for (const TXMLNode& resource : ChildElements(container)) {
        std::string required;
        if (GetAttrStr(resource, "REQUIRED", required) && required == "1") {
            names.push_back(GetAttrRequired(resource, "NAME"));
        }
    }
    return names;
}

std::unique_ptr<TIniFile> TUpdaterParams::CreateConnectionIniFile() const {
    // Every key of every section in FConnectionIni overwrites the file's value, and keys found
    // only in the file stay. A line without '=' is taken whole as its key; "Host=srv" in [Server]
    // gives key Host.
    auto ini = std::make_unique<TIniFile>(TIniFile::LoadFromFile(IniFileName));
    const TIniFile overrides = TIniFile::Parse(FConnectionIni);
    for (const std::string& section : overrides.SectionNames()) {
        for (const std::string& line : overrides.ReadSectionValues(section)) {
            const auto eq = line.find('=');
            const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
            ini->WriteString(section, key, overrides.ReadString(section, key));
        }
    }
    return ini;
}

}  // namespace velm
