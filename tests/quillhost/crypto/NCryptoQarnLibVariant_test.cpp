// The binding beside adapter libraries that lack something: built once per folder, each with its
// own library (or none) beside the program. VELM_ADAPTER_VARIANT names the folder's case.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "quillhost/crypto/NCryptoServ.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

const std::string kVariant = VELM_ADAPTER_VARIANT;

TEST(QarnLibraryVariantTest, LoadsOrFailsWithTheOperatingSystemCode) {
    const std::string path = AdapterLibraryPath();
    ASSERT_TRUE(path.ends_with("/" + kVariant + "/QarnCryptoApiAdapter32.so")) << path;
    if (kVariant == "missing" || kVariant == "noexport") {
        const bool missing = kVariant == "missing";
        try {
            NewSignProc();
            ADD_FAILURE() << "loaded";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode(), missing ? 126 : 127);
            EXPECT_EQ(e.Message(), std::string("System Error.  Code: ") +
                                       (missing ? "126.\r\nThe specified module could not be found."
                                                : "127.\r\nThe specified procedure could not be "
                                                  "found.") +
                                       "\r" + path);
        }
        return;
    }
    // No "ReleaseLibrary": signing works and the library unloads all the same.
    test::TTempHome home;
    const std::string log = home.Path() + "/adapter.log";
    ::setenv("VELM_TEST_ADAPTER_LOG", log.c_str(), 1);
    const auto certificate = CertificateInfoFromBytes(test::ReadFixture("rsa.der"));
    ICryptoSignProcPtr signProc = NewSignProc();
    const TBytes signature = signProc->Sign(TBytes{'z'}, *certificate, true);
    EXPECT_EQ(std::string(signature.begin(), signature.end()), "SIGNDATA:z");
    signProc.reset();
    ::unsetenv("VELM_TEST_ADAPTER_LOG");
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line);
    }
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "ProviderReleased");
    EXPECT_EQ(calls.back(), "Unloaded");
}

}  // namespace
}  // namespace velm
