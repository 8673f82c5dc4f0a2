/*
 * Tests the certificate information object and the listing of the personal store. A certificate is
 * read from PEM or DER, and its serial, names, organisation, registration numbers and CA flags are
 * checked, as is the fallback text when extensions are absent. Some properties are decoded on
 * first use and then kept as named attributes, which SetAttr can also set from outside. The Base64
 * form is wrapped at 76 characters with CRLF, while the JSON list uses unwrapped Base64 in list
 * order. TCryptoLogin returns the "MY" store of a temporary home in the store's own order.
 */
#include "quillhost/crypto/NCryptoCert.h"

#include <gtest/gtest.h>

#include "codec/Base64.h"
#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoLogin.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

using test::ReadFixture;

TEST(CertificateInfo, DescribesTheCertificate) {
    // PEM input is accepted, and Bytes must equal the DER fixture, so the PEM is decoded to DER on
    // reading.
    const auto gost = CertificateInfoFromBytes(ReadFixture("gost.pem"));
    EXPECT_EQ(gost->SerialNumber(), "00AB0201");
    EXPECT_EQ(gost->SubjectPersonName(), "Иванова Мария Петровна");
    EXPECT_EQ(gost->IssuerCertSerialNumber(), "77");
    EXPECT_EQ(gost->SubjectName(), "Иванова Мария Петровна");
    EXPECT_EQ(gost->SubjectOrg(), "ООО \"Ромашка\"");
    EXPECT_EQ(gost->CaContactInfo(), "RU, 77 г. Москва, Москва");
    EXPECT_EQ(gost->SubjectINN(), "007701234567");
    EXPECT_EQ(gost->SubjectOGRN(), "1027700132195");
    EXPECT_EQ(gost->Snils(), "12345678901");
    EXPECT_FALSE(gost->CanActAsCA());
    EXPECT_TRUE(gost->CanActAsEndEntry());
    EXPECT_EQ(gost->Bytes(), ReadFixture("gost.der"));
    EXPECT_LT(gost->ValidFrom(), gost->ValidTo());

    // A surname without a given name, without a trailing blank.
    EXPECT_EQ(CertificateInfoFromBytes(ReadFixture("rsa.der"))->SubjectPersonName(), "Петров");

    // A certificate without the relevant extensions gives "Not specified" for both serials and an
    // empty sign tool.
    const auto noext = CertificateInfoFromBytes(ReadFixture("noext.der"));
    EXPECT_EQ(noext->IssuerCertSerialNumber(), "Not specified");
    EXPECT_EQ(noext->PublisherCertSerialNumber(), "Not specified");
    EXPECT_EQ(noext->IssuerSignTool(), "");

    try {
        // Bytes that are not a certificate must throw EOSError with the ASN.1 tag error instead of
        // producing an empty object.
        CertificateInfoFromBytes(TBytes{'h', 'e', 'l', 'l', 'o'});
        ADD_FAILURE();
    } catch (const EOSError& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.ErrorCode()), capi::CRYPT_E_ASN1_BADTAG);
    }
}

TEST(CertificateInfo, CachedPropertiesAndOutsideAttributes) {
    const auto info = CertificateInfoFromBytes(ReadFixture("gost.der"));
    TAttrValue value;
    // Before the property is first read, no attribute exists for it.
    EXPECT_FALSE(info->TryGetAttr("ISSUER_SIGNTOOL", value));
    const std::string tool = info->IssuerSignTool();
    EXPECT_EQ(tool, "ПАК «VIPNET Удостоверяющий центр 4»");
    ASSERT_TRUE(info->TryGetAttr("ISSUER_SIGNTOOL", value));  // decoded once, then kept
    EXPECT_EQ(std::get<std::string>(value), tool);
    // A value set from outside overrides the cached one; the property returns it and does not
    // decode again.
    info->SetAttr("ISSUER_SIGNTOOL", std::string("КриптоПро CSP"));
    EXPECT_EQ(info->IssuerSignTool(), "КриптоПро CSP");

    // SetAttr can turn CanActAsCA to true for a certificate that reports false on its own.
    info->SetAttr("CAN_ACT_AS_CA", true);
    EXPECT_TRUE(info->CanActAsCA());
    info->SetAttr("DISTRIBUTION_POINT", std::string("http://x/"));
    EXPECT_EQ(info->DistributionPoint(), "http://x/");
    info->SetAttr("custom", std::string("v"));
    ASSERT_TRUE(info->TryGetAttr("custom", value));
    EXPECT_EQ(std::get<std::string>(value), "v");
    // Fails only when CanActAsEndEntry is true and reading it left no cached CAN_ACT_AS_ENDENTRY
    // attribute.
    EXPECT_FALSE(info->CanActAsEndEntry() && !info->TryGetAttr("CAN_ACT_AS_ENDENTRY", value));
}

TEST(CertificateInfo, Base64LinesAndListSerialisation) {
    const auto info = CertificateInfoFromBytes(ReadFixture("gost.der"));
    const std::string text = info->Base64();
    // More than 500 bytes makes at least 668 Base64 characters (167 groups of 4), so at least 8
    // full lines are checked.
    ASSERT_GT(info->Bytes().size(), 500u);
    std::size_t start = 0, lines = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_EQ(end - start, 76u);
        ++lines;
    }
    EXPECT_LE(text.size() - start, 76u);
    // The count is (length - 1) / 76, so text whose length is an exact multiple of 76 has no CRLF
    // after its last line; for example, 668 characters give 667 / 76 = 8 breaks and a last line of
    // 60.
    EXPECT_EQ(lines, (Base64Encode(info->Bytes(), false).size() - 1) / 76);
    EXPECT_EQ(Base64Decode(text), info->Bytes());

    // The JSON list holds unwrapped Base64 strings in list order; an empty list gives "[]".
    const TCertificateInfoList list{info, CertificateInfoFromBytes(ReadFixture("rsa.der"))};
    const std::string json = CertificateListToJson(list);
    EXPECT_EQ(json, "[\"" + Base64Encode(info->Bytes(), false) + "\",\"" +
                        Base64Encode(ReadFixture("rsa.der"), false) + "\"]");
    EXPECT_EQ(CertificateListToJson({}), "[]");
}

TEST(CryptoLogin, ListsThePersonalStore) {
    test::TTempHome home;
    TCryptoLogin login;
    // An empty store still yields a non-null list, only an empty one.
    const auto empty = login.GetCertificates();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(CertificateListToJson(*empty), "[]");

    AddToCertStore("MY", ReadFixture("gost.der"));
    AddToCertStore("MY", ReadFixture("rsa.der"));
    const auto list = login.GetCertificates();
    const auto stored = ReadCertStore("MY");
    ASSERT_EQ(list->size(), 2u);
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The list follows the store's own order, not the order of insertion or any sorting.
        EXPECT_EQ((*list)[i]->Bytes(), stored[i].Der);  // the store's order
    }
    EXPECT_EQ(list->front()->IssuerName(), "Тестовый УЦ");
}

}  // namespace
}  // namespace velm
