/*
 * Tests how LoadQuillhostSettings picks the TLS certificate and key paths. A table of cases puts
 * none, one or both files into a fresh temporary system folder and checks which folder both paths
 * then name. A last step sets the two environment variables and checks that they win over a
 * complete pair in the system folder.
 */
#include "quillhost/service/ServSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Folders.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

// The administrator's TLS pair is looked up in the system configuration folder first, and only
// as a pair; otherwise beside the program; a setting names its own files.
TEST(QuillhostSettings, AdministratorsPairFromTheSystemFolderFirst) {
    ::unsetenv("VELM_QUILLHOST_CERT_FILE");
    ::unsetenv("VELM_QUILLHOST_KEY_FILE");
    const std::string exe = OwnExecutablePath();
    // The program's own folder with its trailing slash, e.g. "/usr/lib/x/prog" gives
    // "/usr/lib/x/"; with no slash at all, rfind gives npos, npos + 1 wraps to 0, and the prefix
    // is empty.
    const std::string beside = exe.substr(0, exe.rfind('/') + 1);
    struct TCase {
        const char* name;
        bool cert, key;
        bool fromSystem;
    };
    for (const TCase c :
         {TCase{"both", true, true, true}, TCase{"certificate only", true, false, false},
          TCase{"key only", false, true, false}, TCase{"none", false, false, false}}) {
        SCOPED_TRACE(c.name);
        test::TempDir system;
        if (c.cert)
            test::WriteText(system / "srvcert.pem", "cert");
        if (c.key)
            test::WriteText(system / "srvkey.pem", "key");
        const TQuillhostSettings s = LoadQuillhostSettings(system.Path());
        // A lone certificate or key does not count, so both paths fall back to the program's
        // folder; the expected names are built whether or not the files exist there.
        const std::string folder = c.fromSystem ? system.Path() + "/" : beside;
        EXPECT_EQ(s.CertFile, folder + "srvcert.pem");
        EXPECT_EQ(s.KeyFile, folder + "srvkey.pem");
    }

    test::TempDir system;
    test::WriteText(system / "srvcert.pem", "cert");
    test::WriteText(system / "srvkey.pem", "key");
    ::setenv("VELM_QUILLHOST_CERT_FILE", "/elsewhere/cert.pem", 1);
    ::setenv("VELM_QUILLHOST_KEY_FILE", "/elsewhere/key.pem", 1);
    // The variables are cleared right after loading, so the later expectations and any later test
    // in the process run without them.
    const TQuillhostSettings s = LoadQuillhostSettings(system.Path());
    ::unsetenv("VELM_QUILLHOST_CERT_FILE");
    ::unsetenv("VELM_QUILLHOST_KEY_FILE");
    EXPECT_EQ(s.CertFile, "/elsewhere/cert.pem");
    EXPECT_EQ(s.KeyFile, "/elsewhere/key.pem");
}

}  // namespace
}  // namespace velm
