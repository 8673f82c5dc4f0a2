// The settings of the signing object and the CSP choice; signing itself is tested with the
// binding (NCryptoQarnLib_test.cpp).
#include "quillhost/crypto/NCryptoServ.h"

#include <gtest/gtest.h>

#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {
namespace {

// One row of the table: the parameter list as a page sends it, then the format, flags and
// time-stamp server expected after ApplySignParams.
struct ApplyCase {
    const char* params;
    int format;
    int flags;
    const char* timeStampServer;  // starting from "http://old/"
};

// From the rows: a CAdES type wins over PKCS7_SIGN, gives format 2 and clears the server unless
// the list names one. CADES_X_LONG_TYPE_1 adds 0x3000 to the flags and PKCS7_INCLUDE_CERTIFICATE=1
// adds 2, so both give 0x3002. Names match in any case and the first counts, even "x", which gives
// format 2 without 0x3000. "PKCS7_SIGN= 1" with its blank is not taken as 1.
TEST(SignParamsTest, ListsSetFormatFlagsAndTimeStampServer) {
    const ApplyCase cases[] = {
        {"", 0, 0, "http://old/"},
        {"PKCS7_SIGN=1", 1, 0, "http://old/"},
        {"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=0", 1, 0, "http://old/"},
        {"PKCS7_SIGN= 1;PKCS7_INCLUDE_CERTIFICATE=1", 0, 2, "http://old/"},
        {"CADES_SIGN_TYPE=CADES_BES;PKCS7_SIGN=1", 2, 0, ""},
        {"CADES_SIGN_TYPE=CADES_BES;PKCS7_INCLUDE_CERTIFICATE=1;CADES_TIME_STAMP_SERVER=http://t/",
         2, 2, "http://t/"},
        {"CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1;PKCS7_INCLUDE_CERTIFICATE=1", 2, 0x3002, ""},
        {"cades_sign_type=CADES_X_LONG_TYPE_1;Cades_Time_Stamp_Server=http://a/;"
         "CADES_TIME_STAMP_SERVER=http://b/",
         2, 0x3000, "http://a/"},
        {"CADES_SIGN_TYPE=;PKCS7_SIGN=1", 1, 0, "http://old/"},
        {"CADES_SIGN_TYPE=x;CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1", 2, 0, ""},
    };
    for (const auto& c : cases) {
        TQarnCryptoSignProc signProc(nullptr);  // settings never reach the library
        signProc.SetTimeStampServer("http://old/");
        ApplySignParams(signProc, SplitNameValueList(c.params));
        EXPECT_EQ(signProc.Format(), c.format) << c.params;
        EXPECT_EQ(signProc.Flags(), c.flags) << c.params;
        EXPECT_EQ(signProc.TimeStampServer(), c.timeStampServer) << c.params;
        // No row names HASH_ALG_ID, so the default identifier is expected in every case.
        EXPECT_EQ(signProc.Hash_AlgId(), "1.2.643.2.2.9") << c.params;
    }
}

// The cached object keeps what a later list does not name.
TEST(SignParamsTest, HashAndTimeStampServerStayUntilAListNamesThem) {
    TQarnCryptoSignProc signProc(nullptr);
    ApplySignParams(signProc, SplitNameValueList("HASH_ALG_ID=1.2.643.7.1.1.2.2"));
    EXPECT_EQ(signProc.Hash_AlgId(), "1.2.643.7.1.1.2.2");
    // An empty HASH_ALG_ID value leaves the earlier identifier in place, as a list without the
    // name does.
    ApplySignParams(signProc, SplitNameValueList("PKCS7_SIGN=1;HASH_ALG_ID="));
    EXPECT_EQ(signProc.Hash_AlgId(), "1.2.643.7.1.1.2.2");
    ApplySignParams(signProc, SplitNameValueList(
                                  "CADES_SIGN_TYPE=CADES_BES;CADES_TIME_STAMP_SERVER=http://t/"));
    ApplySignParams(signProc, SplitNameValueList("PKCS7_SIGN=1"));
    EXPECT_EQ(signProc.TimeStampServer(), "http://t/");
    ApplySignParams(signProc, SplitNameValueList("CADES_SIGN_TYPE=CADES_BES"));
    EXPECT_EQ(signProc.TimeStampServer(), "");
    EXPECT_EQ(signProc.Hash_AlgId(), "1.2.643.7.1.1.2.2");
}

TEST(SignParamsTest, CspFollowsTheIssuerSigningTool) {
    const std::pair<const char*, const char*> cases[] = {
        {"", kCryptoProName},
        {"СКЗИ «КриптоПро CSP»", kCryptoProName},
        {"ПАК «VIPNET Удостоверяющий центр 4»", kInfotecsName},
        {"СКЗИ \"ViPNet CSP 4.2\"", kInfotecsName},
        {"vipnet", kInfotecsName},
        {"VIP NET", kCryptoProName},
    };
    // A signing tool whose text holds "vipnet" in any letter case picks Infotecs; anything else,
    // the empty text and "VIP NET" with its blank included, picks CryptoPro.
    for (const auto& [tool, csp] : cases) {
        EXPECT_EQ(ProviderNameBySignTool(tool), csp) << tool;
    }
}

}  // namespace
}  // namespace velm
