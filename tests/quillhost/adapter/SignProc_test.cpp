// The whole chain as quillhost signs: NewSignProc with a request's parameter list, the binding,
// the real adapter library found beside this program, keys in a temporary key store; every
// signature checked by the openssl command line.
#include <gtest/gtest.h>

#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/crypto/NCryptoServ.h"
#include "tests/quillhost/adapter/AdapterWorld.h"

namespace velm::test {
namespace {

class SignProcTest : public TAdapterWorldTest {
  protected:
    // Builds the signer the way quillhost does: the parameter text is split into a name-value list
    // that NewSignProc reads, the named certificate comes as DER from the fixture, and signData
    // picks signing the data itself (true) or treating it as a ready hash (false).
    static TBytes Sign(const std::string& params, const std::string& cert, const TBytes& data,
                       bool signData) {
        const TNameValueList list = SplitNameValueList(params);
        const ICryptoSignProcPtr proc = NewSignProc(&list);
        const ICertificateInfoPtr info = CertificateInfoFromBytes(CertDer(cert));
        return proc->Sign(data, *info, signData);
    }
};

// The bytes of a Cyrillic UTF-8 text, so the signed content is multibyte rather than plain ASCII;
// the lambda runs once when the program starts.
const TBytes kText = [] {
    const std::string text = "Платёжное поручение № 17 от 13.12.2026";
    return TBytes(text.begin(), text.end());
}();

TEST_F(SignProcTest, EveryFormatThroughTheBindingVerifiesWithOpenssl) {
    // The same bytes written to a file, so that openssl can check each signature against that
    // content.
    const std::string dataFile = Save("text.bin", kText);
    struct TCase {
        std::string params;
        const char* cert;
        bool cades;
        bool certificateInside;
        const char* attribute;  // an attribute the signature must carry
    };
    // Covers PKCS#7 with a 256-bit hash and the certificate embedded, PKCS#7 with a 512-bit hash
    // and none, CAdES-BES, and CAdES X Long Type 1 stamped by the test's time-stamp server.
    const TCase cases[] = {
        {"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1;HASH_ALG_ID=1.2.643.7.1.1.2.2", "g256", false,
         true, "messageDigest"},
        {"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=0;HASH_ALG_ID=1.2.643.7.1.1.2.3", "g512", false,
         false, "messageDigest"},
        // The default hash algorithm fits the GOST R 34.10-2001 key; "PKCS7_SIGN" is ignored.
        {"CADES_SIGN_TYPE=CADES_BES;PKCS7_SIGN=1", "g2001", true, true, "signingCertificateV2"},
        {"CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1;CADES_TIME_STAMP_SERVER=" + tsa_->Url("/tsp") +
             ";HASH_ALG_ID=1.2.643.7.1.1.2.2",
         "g256", true, true, "id-smime-aa-ets-escTimeStamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const TBytes signature = Sign(c.params, c.cert, kText, true);
        int status = -1;
        const std::string out =
            Verify(signature, dataFile, c.cades,
                   c.certificateInside ? "" : "-certfile " + Cert(c.cert), status);
        EXPECT_EQ(status, 0) << out;
        const std::string printed = Print(signature);
        // The printed structure holds "d.certificate:" only when a certificate is embedded, so
        // PKCS7_INCLUDE_CERTIFICATE=0 must leave it out while both CAdES cases must carry it.
        EXPECT_EQ(printed.find("d.certificate:") != std::string::npos, c.certificateInside);
        // The attribute tells the formats apart: messageDigest for PKCS#7, signingCertificateV2
        // for CAdES-BES, the time-stamp attribute for X Long Type 1.
        EXPECT_NE(printed.find(c.attribute), std::string::npos);
    }
}

TEST_F(SignProcTest, LibraryErrorsBecomeCryptoProvExceptions) {
    struct TCase {
        std::string params;
        const char* cert;
        TBytes data;
        bool signData;
        std::uint32_t code;
        const char* text;
    };
    // The cases are: the default hash for a 2012 key, a 20-byte hash passed with signData false,
    // an unknown hash OID, a time-stamp server on a port nothing listens on, and a certificate
    // whose private key is absent.
    const TCase cases[] = {
        // A GOST R 34.10-2012 certificate needs its hash named: the default is GOST R 34.11-94.
        {"PKCS7_SIGN=1", "g256", kText, true, 0x80090008,
         "Ошибка криптографии. SignData\r\nАлгоритм хэширования 1.2.643.2.2.9"},
        {"PKCS7_SIGN=1;HASH_ALG_ID=1.2.643.7.1.1.2.2", "g256", TBytes(20, 1), false, 0x80090002,
         "Ошибка криптографии. SignHash\r\nНеверная длина значения хэша: 20"},
        {"PKCS7_SIGN=1;HASH_ALG_ID=1.2.643.9.9", "g256", kText, true, 0x80090008,
         "Ошибка криптографии. SetParam\r\nНеизвестный алгоритм хэширования"},
        {"CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1;CADES_TIME_STAMP_SERVER=http://127.0.0.1:1/tsp;"
         "HASH_ALG_ID=1.2.643.7.1.1.2.2",
         "g256", kText, true, 0x80072EFD, "http://127.0.0.1:1/tsp"},
        {"PKCS7_SIGN=1;HASH_ALG_ID=1.2.643.7.1.1.2.2", "nokey", kText, true, 0x8009000D,
         "Не найден закрытый ключ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        try {
            Sign(c.params, c.cert, c.data, c.signData);
            ADD_FAILURE() << "signed";
        } catch (const ECryptoProvException& e) {
            // The cast lets the expected codes, written as unsigned hex, compare with the error
            // code.
            EXPECT_EQ(static_cast<std::uint32_t>(e.ErrorCode()), c.code) << e.Message();
            EXPECT_NE(e.Message().find(c.text), std::string::npos) << e.Message();
        }
    }
}

}  // namespace
}  // namespace velm::test
