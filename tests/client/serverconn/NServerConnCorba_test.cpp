// The COM class table and the CORBA connection over the corvo stand-in (a real shared object
// loaded with dlopen).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/common/IniFile.h"
#include "client/common/KsComObj.h"
#include "client/serverconn/NServerConnCorba.h"
#include "tests/support/TempDir.h"

namespace velm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the whole file as one string; a file that cannot be opened yields an empty string, so
// Trace() then returns no lines.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the call and returns the what() text of any std::exception it throws, or "no error" when it
// returns normally; exceptions of other types pass through to the test.
template <class F>
std::string ErrorOf(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(KsComObjTest, FolderRegistrationByMaskAndLookups) {
    TempDir temp;
    fs::create_directories(temp / "libs");
    fs::copy_file(VELM_CORVO, temp / "libs/Corvo.OCX");
    std::ofstream(temp / "libs/notes.txt") << "not a library";
    // The mask "*.ocx" still picks up "Corvo.OCX", so matching ignores case; notes.txt does not
    // match, and the call raises nothing for it.
    RegisterTypeLibsInFolder(temp / "libs", "*.ocx");

    // The class is registered under a mixed-case name but found by the lower-case one, so class
    // names are compared without regard to case.
    const com::TGUID id = GetClassID("corvolib.orbprovider");
    EXPECT_EQ(GUIDToString(id), "{DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9}");
    std::string library;
    ASSERT_TRUE(FindClassLibrary(id, library));
    EXPECT_THAT(library, HasSubstr("libs/Corvo.OCX"));
    EXPECT_TRUE(CreateComObjectByName("CORVOLib.TransactEngine"));

    EXPECT_EQ(ErrorOf([] { GetClassID("CORVOLib.Nothing"); }),
              "Класс CORVOLib.Nothing не зарегистрирован.");
    // A well-formed GUID that no registered library declares.
    com::TGUID unknown;
    ASSERT_TRUE(StringToGUID("{00000000-1111-2222-3333-444455556666}", unknown));
    EXPECT_EQ(ErrorOf([&] { CreateComObjectByID(unknown); }),
              "Класс {00000000-1111-2222-3333-444455556666} не зарегистрирован.");
    // A class the library does not make: the factory text, extended by library and class.
    const std::string noFactory = ErrorOf([&] { CreateFromLibrary(unknown, library); });
    // The pieces of the error text are joined with CR characters: the factory text, then an empty
    // line, then the library path and the class GUID on their own lines.
    EXPECT_THAT(noFactory, StartsWith("Не найдена подходящая class factory."));
    EXPECT_THAT(noFactory, HasSubstr("\r\rОшибка при создании COM-объекта:\rБиблиотека: "));
    EXPECT_THAT(noFactory, HasSubstr("\rКласс: {00000000-1111-2222-3333-444455556666}"));
    // A file that is no library of ours: the system's error.
    EXPECT_THAT(ErrorOf([&] { RegisterTypeLib(temp / "libs/notes.txt"); }),
                StartsWith("System Error.  Code: 193."));
}

// A library known only through the user's registration; a factory that refuses; a library
// without our exports.
TEST(KsComObjTest, UserRegistrationFailingFactoryAndMissingExports) {
    TempDir temp;
    // Points the user configuration at the temporary folder, so the per-user registration below
    // writes there and not into the real configuration; it is unset at the end of the test.
    setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
    com::TGUID good, failing;
    ASSERT_TRUE(StringToGUID("{1B2C3D4E-0001-4000-8000-000000000001}", good));
    ASSERT_TRUE(StringToGUID("{1B2C3D4E-0002-4000-8000-000000000002}", failing));
    EXPECT_EQ(ErrorOf([&] { CreateComObjectByID(good); }),
              "Класс {1B2C3D4E-0001-4000-8000-000000000001} не зарегистрирован.");
    // Until this call, creating the class fails with the same text as any unknown class.
    RegisterComServerForUser(VELM_TEST_COMLIB);
    EXPECT_TRUE(CreateComObjectByID(good));
    std::string library;
    // The per-user registration makes the class creatable but does not enter it in the table that
    // FindClassLibrary searches.
    EXPECT_FALSE(FindClassLibrary(good, library));
    // The registered library's own failure becomes the text of an unknown class.
    EXPECT_EQ(ErrorOf([&] { CreateComObjectByID(failing); }),
              "Класс {1B2C3D4E-0002-4000-8000-000000000002} не зарегистрирован.");
    // From the table the library's text is passed on, extended by library and class.
    const std::string refused = ErrorOf([&] { CreateFromLibrary(failing, VELM_TEST_COMLIB); });
    EXPECT_THAT(refused, StartsWith("Фабрика отказала\r\rОшибка при создании COM-объекта:\r"));
    EXPECT_THAT(refused, HasSubstr("\rКласс: {1B2C3D4E-0002-4000-8000-000000000002}"));

    // A library that lacks the expected exports fails with the same system code both when it is
    // registered and when an object is created from it directly.
    EXPECT_THAT(ErrorOf([] { RegisterTypeLib(VELM_TEST_NOEXPORTS); }),
                StartsWith("System Error.  Code: 127."));
    EXPECT_THAT(ErrorOf([&] { CreateFromLibrary(good, VELM_TEST_NOEXPORTS); }),
                StartsWith("System Error.  Code: 127."));
    unsetenv("XDG_CONFIG_HOME");
}

// Parsing accepts lower-case hex, and writing always produces upper case inside braces. The bad
// forms are: empty, one digit short, no braces, a non-hex digit, and a wrong separator.
TEST(KsComObjTest, GuidTextRoundTripAndBadForms) {
    com::TGUID id;
    ASSERT_TRUE(StringToGUID("{dd4edefa-9dff-4a53-993d-81df64c1eba9}", id));
    EXPECT_EQ(GUIDToString(id), "{DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9}");
    for (const char* bad :
         {"", "{DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA}", "DD4EDEFA-9DFF-4A53-993D-81DF64C1EBA9",
          "{DD4EDEFA-9DFF-4A53-993D-81DF64C1EBAX}", "{DD4EDEFA+9DFF-4A53-993D-81DF64C1EBA9}"}) {
        EXPECT_FALSE(StringToGUID(bad, id)) << bad;
    }
}

// Sets the SSL file names and the trace path before the library is registered. The library's calls
// are written to trace.txt in temp_, one per line. The destructor unsets only the trace path.
class CorbaConnectTest : public ::testing::Test {
  protected:
    CorbaConnectTest() {
        setenv("CORVO_TRACE_FILE", (temp_ / "trace.txt").c_str(), 1);
        setenv("CORVO_SSL_CERTIFICATE", "cert.pem", 1);
        setenv("CORVO_SSL_KEY", "key.pem", 1);
        setenv("CORVO_SSL_KEY_PASSWORD", "secret", 1);
        setenv("CORVO_SSL_CA", "ca.pem", 1);
        RegisterTypeLib(VELM_CORVO);
    }
    ~CorbaConnectTest() override { unsetenv("CORVO_TRACE_FILE"); }
    // Splits the trace file into its lines, in the order the calls were made.
    std::vector<std::string> Trace() {
        std::vector<std::string> lines;
        std::istringstream in(Read(temp_ / "trace.txt"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    TempDir temp_;
};

TEST_F(CorbaConnectTest, ConnectCallsTheLibraryInTheTextsOrder) {
    // Runs once with SSL on and once with it off, deleting the previous trace so each pass
    // compares only its own calls.
    for (const bool ssl : {true, false}) {
        SCOPED_TRACE(ssl);
        fs::remove(temp_ / "trace.txt");
        // Only the UseSSL value differs between the passes: "true" in one, "no" in the other.
        const TIniFile ini = TIniFile::Parse(
            std::string("[CORBA]\nServer=h1:1;h2:2\nTransactEngine=corbaloc:iiop:1.2@t:3/TE\n") +
            "UseSSL=" + (ssl ? "true" : "no") + "\nSSLProvider=corvolib.certificatefiles\n");
        TCorbaIntf connection(&ini);
        // Each host:port of Server becomes its own corbaloc address ending in /SessionProvider,
        // and the addresses are joined with ';'.
        EXPECT_EQ(connection.SessionProviderLocation(),
                  "corbaloc:iiop:1.2@h1:1/SessionProvider;corbaloc:iiop:1.2@h2:2/SessionProvider");
        // An explicit TransactEngine entry is used as written instead of being built from Server.
        EXPECT_EQ(connection.TransactEngineLocation(), "corbaloc:iiop:1.2@t:3/TE");
        connection.Connect("user", false);
        // 0x100000005 is 2^32 + 5; the trace shows SetSessionID(5), so only the low 32 bits reach
        // the providers.
        connection.SetSessionID(0x100000005LL);
        connection.BeforeLogout();
        connection.Disconnect();
        // With SSL, the certificate provider is asked for key, password, CA and certificate for
        // the user. ORBProviderSSL then receives the file names from the environment, with the
        // password masked as *** in the trace.
        std::vector<std::string> expected = {"ORBProvider.Initialize(1)"};
        if (ssl) {
            expected.insert(
                expected.end(),
                {"CertificateFiles.GetPrivateKey(user)",
                 "CertificateFiles.GetPrivateKeyPassword(user)",
                 "CertificateFiles.GetCACertificate()", "CertificateFiles.GetCertificate(user)",
                 "ORBProviderSSL.SetSSLMode(-1)", "ORBProviderSSL.SetCertificate(cert.pem)",
                 "ORBProviderSSL.SetPrivateKey(key.pem)",
                 "ORBProviderSSL.SetPrivateKeyPassword(***)",
                 "ORBProviderSSL.SetCACertificate(ca.pem)"});
        }
        // The DataSetProvider address is built from Server in the same way, although the ini names
        // no such entry. The trailing lines, with KeepAlive 0 and session ID 0, follow from
        // BeforeLogout and Disconnect.
        expected.insert(expected.end(),
                        {"DataSetProvider.SetLocation(corbaloc:iiop:1.2@h1:1/"
                         "DataSetProvider;corbaloc:iiop:1.2@h2:2/DataSetProvider)",
                         "DataSetProvider.SetTimeout(-1)", "DataSetProvider.SetKeepAlive(0)",
                         "TransactEngine.SetLocation(corbaloc:iiop:1.2@t:3/TE)",
                         "TransactEngine.SetTimeout(-1)", "TransactEngine.SetKeepAlive(0)",
                         "SessionProvider.SetLocation(corbaloc:iiop:1.2@h1:1/"
                         "SessionProvider;corbaloc:iiop:1.2@h2:2/SessionProvider)",
                         "SessionProvider.SetTimeout(-1)", "SessionProvider.SetSessionID(5)",
                         "TransactEngine.SetSessionID(5)", "DataSetProvider.SetSessionID(5)",
                         "TransactEngine.SetKeepAlive(0)", "SessionProvider.SetSessionID(0)",
                         "TransactEngine.SetSessionID(0)", "DataSetProvider.SetSessionID(0)"});
        // The whole list is compared, so both the order and the number of library calls are fixed.
        EXPECT_EQ(Trace(), expected);
    }
}

TEST_F(CorbaConnectTest, MissingLocationsAndUnknownProviderFailWithTheirTexts) {
    // Without Server the constructor itself throws. The ini-file name in the text is empty because
    // the settings were parsed from a string.
    TIniFile empty = TIniFile::Parse("[CORBA]\nUseSSL=TRUE\n");
    EXPECT_EQ(ErrorOf([&] { TCorbaIntf connection(&empty); }),
              "В ini-файле '' не найдены параметры соединения к серверу");
    const TIniFile ini =
        TIniFile::Parse("[CORBA]\nServer=127.0.0.1:1\nUseSSL=TRUE\nSSLProvider=No.Provider\n");
    TCorbaIntf connection(&ini);
    // With UseSSL set, Connect asks for the named SSL provider class and fails with the
    // unknown-class text when it is not registered.
    EXPECT_EQ(ErrorOf([&] { connection.Connect("user", false); }),
              "Класс No.Provider не зарегистрирован.");
    // By certificate the TLS step is left out.
    connection.Connect("user", true);
    // A request to a port nobody serves fails with the library's own text, the COM error that
    // the lost-connection handler recognises.
    try {
        connection.StartJob("<X/>");
        ADD_FAILURE() << "no error";
    } catch (const EOleException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Нет соединения с сервером приложений."));
        // The error keeps the COM code, which is what lets ENError::IsServerConnectionInvalid and
        // similar checks treat it as a lost connection.
        EXPECT_EQ(e.ErrorCode(), com::E_ABORT);
    }
}

}  // namespace
}  // namespace velm::test
