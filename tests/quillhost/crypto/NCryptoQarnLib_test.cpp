// The binding through a test adapter library (TestQarnAdapter.cpp) that lies beside this program,
// where the binding looks for the real one. The library records its calls in a log file and fails
// where the environment tells it to.
#include "quillhost/crypto/NCryptoQarnLib.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/wcrypto/WCryptoProv.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

// The variables TestQarnAdapter reads to fail, alter its output or keep contexts; TearDown clears
// them all so the settings of one test do not reach the next.
const char* const kAdapterVariables[] = {
    "VELM_TEST_ADAPTER_FAIL",      "VELM_TEST_ADAPTER_CODE",   "VELM_TEST_ADAPTER_TEXT",
    "VELM_TEST_ADAPTER_OPERATION", "VELM_TEST_ADAPTER_OUTPUT", "VELM_TEST_ADAPTER_KEEP_CONTEXTS",
};

class QarnBindingTest : public ::testing::Test {
  protected:
    // The log variable is set before any signer exists, so the library records from its first
    // call.
    void SetUp() override {
        FLog = FHome.Path() + "/adapter.log";
        ::setenv("VELM_TEST_ADAPTER_LOG", FLog.c_str(), 1);
        // Only kCryptoProName is installed, so the ViPNet certificate later leads to a provider
        // for a CSP that is not installed.
        FHome.SetProviders(test::SoftProviderConfig(kCryptoProName));
        FCryptoProCert = CertificateInfoFromBytes(test::ReadFixture("rsa.der"));
        FVipNetCert = CertificateInfoFromBytes(test::ReadFixture("gost.der"));
    }
    void TearDown() override {
        ::unsetenv("VELM_TEST_ADAPTER_LOG");
        for (const char* name : kAdapterVariables) {
            ::unsetenv(name);
        }
    }
    // The calls the library recorded since the last call of this function.
    std::vector<std::string> TakeCalls() {
        std::vector<std::string> calls;
        {
            // The block closes the reader before the file is truncated.
            std::ifstream in(FLog);
            for (std::string line; std::getline(in, line);) {
                calls.push_back(line);
            }
        }
        // Truncating through a temporary stream empties the log, so the next call sees only later
        // calls.
        std::ofstream(FLog, std::ios::trunc);
        return calls;
    }
    static std::string Text(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
    static TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }
    // The certificate as the library sees it: issuer X.500 text and serial.
    static std::string Id(ICertificateInfo& certificate) {
        // Issuer text and serial joined by '|', the form in which the library's log names a
        // certificate.
        return certificate.IssuerRDNStr() + "|" + certificate.SerialNumber();
    }

    test::TTempHome FHome;
    std::string FLog;
    ICertificateInfoPtr FCryptoProCert;
    ICertificateInfoPtr FVipNetCert;
};

// Counts log lines that begin with the prefix; a prefix such as "SetParam PKCS7_SIGN=1" counts
// single parameters.
std::size_t CountPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

TEST_F(QarnBindingTest, LibraryIsLoadedBesideTheProgram) {
    const std::string path = AdapterLibraryPath();
    // The test library must be found exactly where the binding looks for the real one.
    EXPECT_TRUE(path.ends_with("/tests/quillhost/crypto/QarnCryptoApiAdapter32.so")) << path;
}

// version is the number after the CSP name in "CreateProvider"; formatParams and hash are the
// SetParam lines expected.
struct ParamsCase {
    const char* params;
    bool signData;
    std::uint32_t version;
    std::vector<std::string> formatParams;  // between THREAD_COUNT and HASH_ALG_ID
    std::string hash;
};

// One signature per list, each with a new signing object: the calls in order, the result, and
// the release of provider and library.
TEST_F(QarnBindingTest, SignsWithTheParametersOfTheListInOrder) {
    // An empty list gives version 102, no format parameters and the default hash. With
    // PKCS7_SIGN=1, INCLUDE_CERTIFICATE=0 is left out, names are matched without regard to case,
    // and PKCS7_SIGN=2 does not count as PKCS#7. CAdES gives 0x40000066, ignores PKCS7_SIGN,
    // always sends INCLUDE_CERTIFICATE=1 and an empty server. The lower-case type without a server
    // ends as CADES_BES, and an empty hash falls back to the default.
    const ParamsCase cases[] = {
        {"", true, 102, {}, "1.2.643.2.2.9"},
        {"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=0", true, 102, {"PKCS7_SIGN=1"}, "1.2.643.2.2.9"},
        {"pkcs7_sign=1;Pkcs7_Include_Certificate=1",
         false,
         102,
         {"PKCS7_SIGN=1", "PKCS7_INCLUDE_CERTIFICATE=1"},
         "1.2.643.2.2.9"},
        {"PKCS7_SIGN=2;PKCS7_INCLUDE_CERTIFICATE=1", true, 102, {}, "1.2.643.2.2.9"},
        {"CADES_SIGN_TYPE=CADES_BES;PKCS7_SIGN=1",
         true,
         0x40000066,
         {"CADES_SIGN_TYPE=CADES_BES", "CADES_TIME_STAMP_SERVER=", "PKCS7_INCLUDE_CERTIFICATE=1"},
         "1.2.643.2.2.9"},
        {"CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1;CADES_TIME_STAMP_SERVER=http://127.0.0.1:9/tsp;"
         "HASH_ALG_ID=1.2.643.7.1.1.2.2;PKCS7_INCLUDE_CERTIFICATE=0",
         false,
         0x40000066,
         {"CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1", "CADES_TIME_STAMP_SERVER=http://127.0.0.1:9/tsp",
          "PKCS7_INCLUDE_CERTIFICATE=1"},
         "1.2.643.7.1.1.2.2"},
        {"CADES_SIGN_TYPE=cades_x_long_type_1;HASH_ALG_ID=",
         true,
         0x40000066,
         {"CADES_SIGN_TYPE=CADES_BES", "CADES_TIME_STAMP_SERVER=", "PKCS7_INCLUDE_CERTIFICATE=1"},
         "1.2.643.2.2.9"},
    };
    const std::string id = Id(*FCryptoProCert);
    const std::string der = std::to_string(FCryptoProCert->Bytes().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const TNameValueList params = SplitNameValueList(c.params);
        ICryptoSignProcPtr signProc = NewSignProc(&params);
        const TBytes signature = signProc->Sign(Bytes("hello"), *FCryptoProCert, c.signData);
        EXPECT_EQ(Text(signature), c.signData ? "SIGNDATA:hello" : "SIGNHASH:hello");
        // Dropping the only reference releases the provider and unloads the library, which the
        // last three expected lines record.
        signProc.reset();

        // Each new provider gets PROVIDER_TYPE=75 and THREAD_COUNT=1 before the format parameters,
        // and the hash comes after them.
        std::vector<std::string> expected = {
            std::string("CreateProvider ") + kCryptoProName + " " + std::to_string(c.version),
            "SetParam PROVIDER_TYPE=75", "SetParam THREAD_COUNT=1"};
        for (const auto& p : c.formatParams) {
            expected.push_back("SetParam " + p);
        }
        expected.push_back("SetParam HASH_ALG_ID=" + c.hash);
        expected.push_back("HasCertificate " + id);
        expected.push_back("AddCertificate " + id + " " + der + " 0 4294967295 []");
        expected.push_back((c.signData ? "SignData 5 " : "SignHash 5 ") + id + " callback 0");
        // Release order: provider first, then the library's release, then the unload.
        expected.push_back("ProviderReleased");
        expected.push_back("ReleaseLibrary");
        expected.push_back("Unloaded");
        EXPECT_EQ(TakeCalls(), expected);
    }
}

// The provider is made again only when the CSP, the format or the flags change; a CSP that is
// not installed gets no "PROVIDER_TYPE".
TEST_F(QarnBindingTest, ProviderIsReusedUntilCspFormatOrFlagsChange) {
    const TNameValueList pkcs7 = SplitNameValueList("PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1");
    ICryptoSignProcPtr signProc = NewSignProc(&pkcs7);
    signProc->Sign(Bytes("a"), *FCryptoProCert, true);
    // A new hash, a new time-stamp server and the same list applied again must not recreate the
    // provider.
    signProc->SetHash_AlgId("1.2.643.7.1.1.2.2");
    signProc->SetTimeStampServer("http://127.0.0.1:9/");
    ApplySignParams(*signProc, pkcs7);  // same format and flags
    signProc->Sign(Bytes("b"), *FCryptoProCert, true);
    std::vector<std::string> calls = TakeCalls();
    EXPECT_EQ(CountPrefix(calls, "CreateProvider"), 1u);
    // The library knew the certificate the second time.
    EXPECT_EQ(CountPrefix(calls, "HasCertificate"), 2u);
    EXPECT_EQ(CountPrefix(calls, "AddCertificate"), 1u);
    // Format parameters and the hash go with every signature.
    EXPECT_EQ(CountPrefix(calls, "SetParam PKCS7_SIGN=1"), 2u);
    // The second signature ends with the hash, HasCertificate and SignData, so the hash set by
    // SetHash_AlgId is third from last.
    EXPECT_EQ(calls[calls.size() - 3], "SetParam HASH_ALG_ID=1.2.643.7.1.1.2.2");

    // The issuer's signing tool names ViPNet: another CSP, which is not installed.
    signProc->Sign(Bytes("c"), *FVipNetCert, true);
    calls = TakeCalls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "ProviderReleased");
    EXPECT_EQ(calls[1], std::string("CreateProvider ") + kInfotecsName + " 102");
    EXPECT_EQ(calls[2], "SetParam THREAD_COUNT=1");
    // PROVIDER_TYPE is sent only for an installed CSP.
    EXPECT_EQ(CountPrefix(calls, "SetParam PROVIDER_TYPE"), 0u);

    // Going back to the first certificate changes the CSP again, so one provider is created.
    signProc->Sign(Bytes("d"), *FCryptoProCert, true);
    EXPECT_EQ(CountPrefix(TakeCalls(), "CreateProvider"), 1u);
    // Changed flags recreate the provider even with the same CSP and certificate.
    signProc->SetFlags(0);
    signProc->Sign(Bytes("e"), *FCryptoProCert, true);
    EXPECT_EQ(CountPrefix(TakeCalls(), "CreateProvider"), 1u);
    signProc->SetFormat(kSignFormatCades);
    signProc->Sign(Bytes("f"), *FCryptoProCert, true);
    calls = TakeCalls();
    EXPECT_EQ(CountPrefix(calls, "CreateProvider"), 1u);
    // 0x40000066 appears in the log in decimal as 1073741926.
    EXPECT_EQ(CountPrefix(calls, std::string("CreateProvider ") + kCryptoProName + " 1073741926"),
              1u);
    // Setting the same format and flags again changes nothing, so no provider is created.
    signProc->SetFormat(kSignFormatCades);
    signProc->SetFlags(0);
    signProc->Sign(Bytes("g"), *FCryptoProCert, true);
    EXPECT_EQ(CountPrefix(TakeCalls(), "CreateProvider"), 0u);
}

// fail names the failing call (or "SetParam:NAME"); code is a number, "abort" or "none"; text and
// operation are what the library reports.
struct ErrorCase {
    const char* fail;
    const char* code;
    const char* text;
    const char* operation;
    std::string message;
    std::int32_t errorCode;
};

TEST_F(QarnBindingTest, LibraryErrorsBecomeCryptoProvExceptions) {
    const std::string prefix = "Ошибка криптографии. ";
    // A zero code with the chain text becomes 536871000 and the text is completed. Any mix of \n,
    // \r, \n\r and \r\n becomes one CRLF each. The extension failure text with -2147024809 is
    // replaced by a Russian message, while the same word with 87 stays. "abort" gives 536871001. A
    // lone surrogate escape becomes U+FFFD and a pair becomes one four-byte UTF-8 character.
    // "none" means no provider and gives code 0.
    const ErrorCase cases[] = {
        {"SignData", "0", "Цепочка не построена", "Подпись данных",
         prefix + "Подпись данных\r\nЦепочка не построена или ошибка в пути сертификации",
         536871000},
        {"SignData", "5", "one\ntwo\rthree\n\rfour\r\nfive\n", "",
         prefix + "\r\none\r\ntwo\r\nthree\r\nfour\r\nfive\r\n", 5},
        {"AddCertificate", "-2147024809", "CX509Extension::InitializeFromValue failed", "Add",
         prefix + "Add\r\nОбъектный идентификатор указанной области использования имеет "
                  "неверный формат",
         -2147024809},
        {"SignHash", "-2147024809", "The parameter is incorrect.", "",
         prefix + "\r\nThe parameter is incorrect.", -2147024809},
        {"SignData", "87", "InitializeFromValue", "", prefix + "\r\nInitializeFromValue", 87},
        {"SignData", "abort", "", "Отмена", prefix + "Отмена\r\n", 536871001},
        {"CreateProvider", "-2146893802", "Keyset does not exist", "CreateProvider",
         prefix + "CreateProvider\r\nKeyset does not exist", -2146893802},
        {"SetParam:HASH_ALG_ID", "-2146893816", "Unknown hash %D800 and %DC00 and %D83D%DE00", "",
         prefix + "\r\nUnknown hash \xEF\xBF\xBD and \xEF\xBF\xBD and \xF0\x9F\x98\x80",
         -2146893816},
        {"HasCertificate", "0", "", "", prefix + "\r\n или ошибка в пути сертификации", 536871000},
        {"CreateProvider", "none", "", "",
         std::string("The crypto adapter library made no provider for ") + kCryptoProName, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail + std::string(" ") + c.code);
        ::setenv("VELM_TEST_ADAPTER_FAIL", c.fail, 1);
        ::setenv("VELM_TEST_ADAPTER_CODE", c.code, 1);
        ::setenv("VELM_TEST_ADAPTER_TEXT", c.text, 1);
        ::setenv("VELM_TEST_ADAPTER_OPERATION", c.operation, 1);
        // The SignHash case must sign a hash, otherwise the failing call is never reached.
        const bool signData = std::string(c.fail) != "SignHash";
        ICryptoSignProcPtr signProc = NewSignProc();
        try {
            signProc->Sign(Bytes("data"), *FCryptoProCert, signData);
            ADD_FAILURE() << "no exception";
        } catch (const ECryptoProvException& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(e.ErrorCode(), c.errorCode);
            // FullText is the message followed by a CRLF line "ErrorCode: " and the number.
            EXPECT_EQ(e.FullText(), c.message + "\r\nErrorCode: " + std::to_string(c.errorCode));
        }
        // After a failure the object signs again once the library does.
        ::unsetenv("VELM_TEST_ADAPTER_FAIL");
        EXPECT_EQ(Text(signProc->Sign(Bytes("data"), *FCryptoProCert, signData)),
                  signData ? "SIGNDATA:data" : "SIGNHASH:data");
    }
}

TEST_F(QarnBindingTest, ContextsKeptByTheLibraryOutliveTheCall) {
    ::setenv("VELM_TEST_ADAPTER_KEEP_CONTEXTS", "1", 1);
    ICryptoSignProcPtr signProc = NewSignProc();
    EXPECT_EQ(Text(signProc->Sign(Bytes("x"), *FCryptoProCert, true)), "SIGNDATA:x");
    ::setenv("VELM_TEST_ADAPTER_FAIL", "SignData", 1);
    ::setenv("VELM_TEST_ADAPTER_CODE", "13", 1);
    ::setenv("VELM_TEST_ADAPTER_TEXT", "kept", 1);
    ::setenv("VELM_TEST_ADAPTER_OPERATION", "op", 1);
    EXPECT_THROW(signProc->Sign(Bytes("y"), *FCryptoProCert, true), ECryptoProvException);
    // The library drops its references when it is released, after the provider.
    signProc.reset();
    const auto calls = TakeCalls();
    EXPECT_EQ(calls.back(), "Unloaded");
}

TEST_F(QarnBindingTest, SignatureOutsideTheContextMemoryIsRefused) {
    // "foreign" and "overlong" make the library return a signature not lying wholly in memory the
    // context gave out; both must be refused with code 0. Each pass overwrites the variable.
    for (const char* output : {"foreign", "overlong"}) {
        ::setenv("VELM_TEST_ADAPTER_OUTPUT", output, 1);
        ICryptoSignProcPtr signProc = NewSignProc();
        try {
            signProc->Sign(Bytes("x"), *FCryptoProCert, true);
            ADD_FAILURE() << output;
        } catch (const ECryptoProvException& e) {
            EXPECT_EQ(e.ErrorCode(), 0) << output;
        }
    }
}

TEST(QarnCallContextTest, AllocHandsOutZeroedBlocksAndRefusesOverflow) {
    const auto context = TCallContext::New();
    // The interface the library calls, while context keeps the binding-side checks such as
    // HoldsBlock.
    qarn::ICallContext* c = context.Get();
    // A zero count, a product of 2^32 and a product of (2^32 - 1)^2 all overflow or are empty, so
    // all must return null.
    EXPECT_EQ(c->Alloc(0, 16), nullptr);
    EXPECT_EQ(c->Alloc(0x10000, 0x10000), nullptr);  // 2^32 bytes: beyond a 32-bit length
    EXPECT_EQ(c->Alloc(0xFFFFFFFF, 0xFFFFFFFF), nullptr);
    // 16 items of 4 bytes give one 64-byte block, all zero.
    auto* block = static_cast<std::uint8_t*>(c->Alloc(16, 4));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + 64, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(context->HoldsBlock(block, 64));
    // block + 60 with 4 bytes ends exactly at byte 64, so it is inside; block + 1 with 64 bytes
    // reaches one past the end and block - 1 starts before it.
    EXPECT_TRUE(context->HoldsBlock(block + 60, 4));
    EXPECT_FALSE(context->HoldsBlock(block + 1, 64));
    EXPECT_FALSE(context->HoldsBlock(block - 1, 1));

    EXPECT_EQ(c->WasError(), 0);
    // SetOperation returns the previous operation, null at first.
    EXPECT_EQ(c->SetOperation(u"first"), nullptr);
    const char16_t* second = u"second";
    EXPECT_EQ(std::u16string(c->SetOperation(second)), u"first");
    // The stored pointer itself is returned, not a copy of the text; OperationText gives it as
    // UTF-8.
    EXPECT_EQ(c->GetOperation(), second);
    EXPECT_EQ(context->OperationText(), "second");
    // After the abort error, WasError is non-zero and CheckCallContext must throw.
    c->SetAbortError();
    EXPECT_NE(c->WasError(), 0);
    EXPECT_TRUE(context->IsAbortError());
    EXPECT_THROW(CheckCallContext(*context.Get()), ECryptoProvException);
}

TEST(QarnTextTest, ConvertsBetweenUtf8AndUtf16) {
    // A character outside the BMP must round-trip as a surrogate pair in UTF-16 and as four bytes
    // in UTF-8.
    EXPECT_EQ(ToQarnText("CN=Тест \xF0\x9F\x98\x80"), u"CN=Тест \U0001F600");
    EXPECT_EQ(FromQarnText(u"CN=Тест \U0001F600"), "CN=Тест \xF0\x9F\x98\x80");
    EXPECT_EQ(FromQarnText(nullptr), "");
    // Broken UTF-8: a stray continuation byte, a truncated sequence, an overlong form.
    EXPECT_EQ(ToQarnText("a\x80"
                         "b\xD0"),
              u"a\uFFFDb\uFFFD");
    EXPECT_EQ(ToQarnText("\xC0\xAF"), u"\uFFFD\uFFFD");
    // A lone low surrogate followed by a lone high surrogate gives two replacement characters, not
    // one joined character.
    const char16_t unpaired[] = {u'x', 0xDC00, 0xD800, 0};
    EXPECT_EQ(FromQarnText(unpaired), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velm
