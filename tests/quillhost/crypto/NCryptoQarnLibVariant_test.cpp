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
    test::TTempHome home;
    const std::string log = home.Path() + "/adapter.log";
    ::setenv("VELM_TEST_ADAPTER_LOG", log.c_str(), 1);
    const auto calls = [&] {
        ::unsetenv("VELM_TEST_ADAPTER_LOG");
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    };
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
        // A library that was loaded is released and unloaded again.
        const std::vector<std::string> expected =
            missing ? std::vector<std::string>{}
                    : std::vector<std::string>{"ReleaseLibrary", "Unloaded"};
        EXPECT_EQ(calls(), expected);
        return;
    }
    // No "ReleaseLibrary": signing works and the library unloads all the same.
    const auto certificate = CertificateInfoFromBytes(test::ReadFixture("rsa.der"));
    ICryptoSignProcPtr signProc = NewSignProc();
    const TBytes signature = signProc->Sign(TBytes{'z'}, *certificate, true);
    EXPECT_EQ(std::string(signature.begin(), signature.end()), "SIGNDATA:z");
    signProc.reset();
    const auto lines = calls();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ProviderReleased");
    EXPECT_EQ(lines.back(), "Unloaded");
}

}  // namespace
}  // namespace velm
