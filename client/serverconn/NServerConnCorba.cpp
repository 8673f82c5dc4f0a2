#include "client/serverconn/NServerConnCorba.h"

#include "platform/Exception.h"

namespace velm {

std::shared_ptr<INServerConnection> CreateCorbaConnection(const TIniFile*) {
    // The CORBA connection library binding is not part of this build yet.
    throw Exception(
        "The CORBA server connection is not available in this build; set ServerMode=HTTP");
}

}  // namespace velm
