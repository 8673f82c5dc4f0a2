// The CORBA kind of the application-server connection, made for every server mode other than
// "HTTP".
#pragma once

#include <memory>

#include "client/common/IniFile.h"
#include "client/serverconn/NServerIntf.h"

namespace velm {

// Settings from section "CORBA" of the file, or from the merged client settings.
std::shared_ptr<INServerConnection> CreateCorbaConnection(const TIniFile* iniFile);

}  // namespace velm
