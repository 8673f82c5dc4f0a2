/*
 * Tests TWCertContext against certificate fixtures, checking what it reads from them, including
 * the cases where the wanted data is missing. The tests cover serial numbers, names, addresses,
 * extensions, validity dates and issuer links. Several expected values come from running openssl
 * on the matching PEM fixture, through OpenSslField and IsoToDateTime. Other tests cover name
 * formatting and parsing, blob decoding, and the CryptoAPI error codes raised by bad input.
 * Constructing a TWCertContext from bytes is the entry point for every test, and malformed bytes
 * make it throw EOSError.
 */
#include "quillhost/wcrypto/WCryptoCertCtx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "codec/Base64.h"
#include "platform/Exception.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

using namespace capi;
using test::ReadFixture;

// Runs openssl x509 on a fixture and returns the printed field for the given option, so the
// expected values come from a parser other than the code under test.
std::string OpenSslField(const std::string& fixture, const std::string& option) {
    std::string out = test::Run(test::OpenSsl() + " x509 -in " + test::FixturePath(fixture) +
                                " -noout " + option);
    // Strips the trailing newline and padding so the result compares equal to the plain field
    // value.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// "notBefore=2026-12-13 00:25:01Z" to a date-time.
TDateTime IsoToDateTime(const std::string& line) {
    // The six numbers are read from the text after '='; any other count fails the test and names
    // the line.
    int y, mo, d, h, mi, s;
    EXPECT_EQ(std::sscanf(line.c_str() + line.find('=') + 1, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h,
                          &mi, &s),
              6)
        << line;
    // Days from 1899-12-30 by the same civil-date arithmetic, written independently.
    auto days = [](int yy, int mm, int dd) {
        // January and February count as months 13 and 14 of the previous year, so the leap day
        // falls at the end of the shifted year.
        yy -= mm <= 2;
        const int era = yy / 400;
        const int yoe = yy - era * 400;
        const int doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        // 693899 moves day 0 to 1899-12-30. For 1899-12-30: era 4, yoe 299, doy 304, giving 584388
        // + 109135 + 74 - 2 + 304 - 693899 = 0. For 1900-01-01 the year becomes 1899 and doy is
        // 306, which gives 2.
        return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 693899;
    };
    // The time of day is added as a fraction of a day, so 12:00:00 adds 43200 / 86400 = 0.5.
    return days(y, mo, d) + (h * 3600 + mi * 60 + s) / 86400.0;
}

TEST(WCertContext, GostCertificateFields) {
    TWCertContext cert(ReadFixture("gost.der"));
    EXPECT_EQ(cert.GetSerialNumber(), "00AB0201");  // leading zero byte of the DER kept
    EXPECT_EQ(cert.GetSignatureAlgorithm(), "1.2.643.2.2.3");
    EXPECT_EQ(cert.GetSubjectName(), "Иванова Мария Петровна");
    EXPECT_EQ(cert.GetIssuerName(), "Тестовый УЦ");
    // The issuer's O attribute holds the literal text "null", and it is printed as is.
    EXPECT_EQ(cert.GetIssuerRDNStr(), "C=RU, S=77 г. Москва, L=Москва, O=null, CN=Тестовый УЦ");
    EXPECT_EQ(cert.GetSubjectRDNStr(),
              "C=RU, S=69 Тверская область, L=Тверь, STREET=\"ул. Советская, д. 1\", "
              "O=\"ООО \"\"Ромашка\"\"\", T=Главный бухгалтер, SN=Иванова, G=Мария Петровна, "
              "CN=Иванова Мария Петровна, E=ivanova@example.ru, "
              "OID.1.2.643.3.131.1.1=007701234567, OID.1.2.643.100.1=1027700132195, "
              "OID.1.2.643.100.3=12345678901");
    // The doubled quotes of the RDN string come back single, and the outer quotes are dropped.
    EXPECT_EQ(cert.GetSubjectOrg(), "ООО \"Ромашка\"");
    EXPECT_EQ(cert.GetSubjectTitle(), "Главный бухгалтер");
    EXPECT_EQ(cert.GetSubjectSurName(), "Иванова");
    EXPECT_EQ(cert.GetSubjectGivenName(), "Мария Петровна");
    EXPECT_EQ(cert.GetSubjectINN(), "007701234567");
    EXPECT_EQ(cert.GetSubjectOGRN(), "1027700132195");
    EXPECT_EQ(cert.GetSnils(), "12345678901");
    EXPECT_EQ(cert.GetEmail(), "ivanova@example.ru");
    EXPECT_EQ(cert.GetSubjectAddressStr(), "RU, 69 Тверская область, Тверь, ул. Советская, д. 1");
    // O = "null" and the missing STREET leave no trace and no trailing separator.
    EXPECT_EQ(cert.GetCaContactInfo(), "RU, 77 г. Москва, Москва");
    EXPECT_EQ(cert.GetIssuerSignTool(), "ПАК «VIPNET Удостоверяющий центр 4»");
    EXPECT_EQ(cert.GetEnhKeyUsage(), "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4;1.2.643.2.2.34.6");
    EXPECT_EQ(cert.GetDistributionPoint(),
              "ldap://ldap.example.ru/cn=CA?certificateRevocationList;"
              "http://crl.example.ru/ca1.crl;http://crl2.example.ru/ca2.crl");
    EXPECT_FALSE(cert.GetCanActAsCA());
    EXPECT_TRUE(cert.GetCanActAsEndEntry());
    EXPECT_FALSE(cert.HasPrivateKey());
    EXPECT_EQ(cert.GetBytes(), ReadFixture("gost.der"));

    std::string issuerSerial, publisher;
    ASSERT_TRUE(cert.GetIssuerCertSerialNumber(issuerSerial));
    ASSERT_TRUE(cert.GetPublisherCertSerialNumber(publisher));
    EXPECT_EQ(issuerSerial, "77");
    // openssl prints a heading line and then the identifier as colon-separated hex, so the heading
    // is cut off here.
    std::string ski = OpenSslField("ca.pem", "-ext subjectKeyIdentifier");
    ski = ski.substr(ski.find('\n') + 1);
    std::string expected;
    // Only hex digits are kept, in upper case, to match the format of
    // GetPublisherCertSerialNumber. The publisher value of gost.der is expected to equal the
    // subject key identifier of the CA fixture.
    for (char c : ski) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            expected += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    EXPECT_EQ(publisher, expected);

    // The tolerance of 1e-6 day is about 0.086 s, so the seconds must match exactly.
    EXPECT_NEAR(cert.GetValidFrom(),
                IsoToDateTime(OpenSslField("gost.pem", "-startdate -dateopt iso_8601")), 1e-6);
    EXPECT_NEAR(cert.GetValidTo(),
                IsoToDateTime(OpenSslField("gost.pem", "-enddate -dateopt iso_8601")), 1e-6);
}

TEST(WCertContext, FirstFormsAndSparseNames) {
    // rsa.der covers fallbacks and sparse names that gost.der does not reach.
    TWCertContext rsa(ReadFixture("rsa.der"));
    EXPECT_EQ(rsa.GetSerialNumber(), "0102AB");
    // No CN, OU, O or e-mail: the first attribute of the name.
    EXPECT_EQ(rsa.GetSubjectName(), "Тверь");
    EXPECT_EQ(rsa.GetSubjectRDNStr(), "L=Тверь, SN=Петров");
    // Only a locality: the separators stay around the empty values.
    EXPECT_EQ(rsa.GetSubjectAddressStr(), ", , Тверь, ");
    std::string issuerSerial, publisher;
    ASSERT_TRUE(rsa.GetIssuerCertSerialNumber(issuerSerial));
    ASSERT_TRUE(rsa.GetPublisherCertSerialNumber(publisher));
    EXPECT_EQ(publisher, "A1B2C3D4");
    EXPECT_EQ(issuerSerial, "010203FF");
    EXPECT_FALSE(rsa.GetCanActAsCA());
    EXPECT_TRUE(rsa.GetCanActAsEndEntry());

    // ca10.der acts as a CA only and has no issuer serial.
    TWCertContext ca10(ReadFixture("ca10.der"));
    EXPECT_TRUE(ca10.GetCanActAsCA());
    EXPECT_FALSE(ca10.GetCanActAsEndEntry());
    EXPECT_FALSE(ca10.GetIssuerCertSerialNumber(issuerSerial));
    // The failed lookup clears the output, which still held "010203FF" from rsa.
    EXPECT_EQ(issuerSerial, "");

    TWCertContext ca(ReadFixture("ca.der"));
    EXPECT_TRUE(ca.GetCanActAsCA());

    // noext.der has no extensions. Every extension-based answer is false or empty, and it counts
    // as neither a CA nor an end entity.
    TWCertContext noext(ReadFixture("noext.der"));
    EXPECT_FALSE(noext.GetCanActAsCA());
    EXPECT_FALSE(noext.GetCanActAsEndEntry());
    EXPECT_FALSE(noext.GetPublisherCertSerialNumber(publisher));
    EXPECT_EQ(noext.GetEnhKeyUsage(), "");
    EXPECT_EQ(noext.GetDistributionPoint(), "");
    EXPECT_EQ(noext.GetIssuerSignTool(), "");
}

TEST(WCertContext, AlternativeNamesAnswerWhenTheNameDoesNot) {
    TWCertContext san(ReadFixture("san.der"));
    // No CN, OU, O or e-mail attribute: the rfc822Name comes before the first attribute.
    EXPECT_EQ(san.GetSubjectName(), "petrov@example.ru");
    // The e-mail name type also falls back to the subject alternative name, while GetEmail reads
    // only the name attribute.
    EXPECT_EQ(san.GetNameString(CERT_NAME_EMAIL_TYPE, 0, nullptr), "petrov@example.ru");
    EXPECT_EQ(san.GetEmail(), "");  // the attribute itself is absent
    TWCertContext gost(ReadFixture("gost.der"));
    EXPECT_EQ(gost.GetNameString(CERT_NAME_EMAIL_TYPE, 0, nullptr), "ivanova@example.ru");
}

TEST(WCertContext, NameFormatsFollowTheStringTypeAndFlags) {
    TWCertContext cert(ReadFixture("rsa.der"));
    // Reads the raw issuer blob of the underlying context, so NameToStr is tested directly on DER.
    const CERT_NAME_BLOB& issuer = cert.Context()->pCertInfo->Issuer;
    struct Case {
        DWORD type;
        const char* text;
    } cases[] = {
        {CERT_SIMPLE_NAME_STR, "RU, 77 г. Москва, Москва, null, Тестовый УЦ"},
        {CERT_OID_NAME_STR,
         "2.5.4.6=RU, 2.5.4.8=77 г. Москва, 2.5.4.7=Москва, 2.5.4.10=null, "
         "2.5.4.3=Тестовый УЦ"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
         "CN=Тестовый УЦ, O=null, L=Москва, S=77 г. Москва, C=RU"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG,
         "C=RU; S=77 г. Москва; L=Москва; O=null; CN=Тестовый УЦ"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG,
         "C=RU\r\nS=77 г. Москва\r\nL=Москва\r\nO=null\r\nCN=Тестовый УЦ"},
    };
    for (const auto& c : cases) {
        // The failing case is named by its type flags, printed in hex.
        EXPECT_EQ(TWCertContext::NameToStr(issuer, c.type), c.text) << std::hex << c.type;
    }
    // rsa.der has no e-mail anywhere, so the e-mail name type yields an empty string.
    EXPECT_EQ(cert.GetNameString(CERT_NAME_EMAIL_TYPE, 0, nullptr), "");
    const DWORD x500 = CERT_X500_NAME_STR;
    EXPECT_EQ(cert.GetNameString(CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, &x500),
              cert.GetIssuerRDNStr());
    EXPECT_EQ(cert.GetAttrString("2.5.4.4", false), "Петров");
    EXPECT_EQ(cert.GetAttrString("2.5.4.3", true), "Тестовый УЦ");
    EXPECT_EQ(cert.GetAttrString("2.5.4.3", false), "");
}

TEST(WCertContext, StrToNameQuotesAndRoundTrips) {
    // Each entry is trimmed and blank entries are dropped. An entry with no '=' such as "T" gets
    // an empty value. Every value is quoted with inner quotes doubled, and entries are joined by
    // bare commas.
    const std::string x500 =
        StringsToRDNStr({"CN=Иванов Иван", " O=ООО \"Ромашка\", филиал ", "  ", "E=a@b.ru", "T"});
    EXPECT_EQ(x500, "CN=\"Иванов Иван\",O=\"ООО \"\"Ромашка\"\", филиал\",E=\"a@b.ru\",T=\"\"");
    const TBytes name = TWCertContext::StrToNameBytes(x500, CERT_X500_NAME_STR);
    const CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), const_cast<BYTE*>(name.data())};
    // On output only the values that need it are quoted (the comma and quotes of O, and the empty
    // T), and entries are joined by ", ".
    EXPECT_EQ(TWCertContext::NameToStr(blob, CERT_X500_NAME_STR),
              "CN=Иванов Иван, O=\"ООО \"\"Ромашка\"\", филиал\", E=a@b.ru, T=\"\"");
    // The same name read back by an independent parser.
    const std::string path = test::FixturePath("../strtoname.der");
    // The encoded name is written one level above the fixtures so that openssl can parse the raw
    // DER.
    test::WriteText(path, std::string(name.begin(), name.end()));
    const std::string parsed =
        test::Run(test::OpenSsl() + " asn1parse -inform DER -in " + path + " | grep -c BMPSTRING");
    EXPECT_EQ(parsed, "2\n");  // Cyrillic values are BMP strings; e-mail stays IA5

    // Each malformed string must throw EOSError carrying CRYPT_E_INVALID_X500_STRING. No exception
    // at all is reported as a failure naming the input.
    for (const char* bad : {"CN", "XX=1", "CN=\"open", "CN=a,,O=b", "=x"}) {
        try {
            TWCertContext::StrToNameBytes(bad, CERT_X500_NAME_STR);
            ADD_FAILURE() << bad;
        } catch (const EOSError& e) {
            EXPECT_EQ(static_cast<DWORD>(e.ErrorCode()), CRYPT_E_INVALID_X500_STRING) << bad;
        }
    }
}

TEST(WCertContext, DecodeBlobAcceptsDerPemAndBase64) {
    const TBytes der = ReadFixture("gost.der");
    const TBytes pem = ReadFixture("gost.pem");  // Base64 body over several lines
    const std::string base64 = Base64Encode(der, false);
    // PEM, bare Base64 on one line, Base64 from the CRLF variant and raw DER all decode to the
    // same DER bytes. DER is passed through unchanged.
    EXPECT_EQ(TWCertContext::DecodeBlob(pem), der);
    EXPECT_EQ(TWCertContext::DecodeBlob(TBytes(base64.begin(), base64.end())), der);
    EXPECT_EQ(TWCertContext::DecodeBlob(der), der);
    const std::string crlf = Base64Encode(der, true);
    EXPECT_EQ(TWCertContext::DecodeBlob(TBytes(crlf.begin(), crlf.end())), der);
}

TEST(WCertContext, BadBytesRaiseTheAsn1Codes) {
    const TBytes der = ReadFixture("gost.der");
    const std::string garbagePem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    TBytes trailing = der;
    trailing.push_back(0);
    TBytes wrongInner = der;
    // This assumes the outer SEQUENCE length uses the long form with two length bytes, so offset 4
    // is the tag of the to-be-signed part. 0x31 is the DER SET tag.
    wrongInner[4] = 0x31;  // the to-be-signed part is no SEQUENCE
    struct Case {
        const char* what;
        TBytes bytes;
        DWORD code;
    } cases[] = {
        {"text", TBytes{'h', 'e', 'l', 'l', 'o'}, CRYPT_E_ASN1_BADTAG},
        {"truncated", TBytes(der.begin(), der.begin() + 100), CRYPT_E_ASN1_EOD},
        {"garbage PEM", TWCertContext::DecodeBlob(TBytes(garbagePem.begin(), garbagePem.end())),
         CRYPT_E_ASN1_EOD},
        {"empty", TBytes{}, CRYPT_E_ASN1_EOD},
        {"trailing byte", trailing, CRYPT_E_ASN1_CORRUPT},
        {"inner tag", wrongInner, CRYPT_E_ASN1_BADTAG},
    };
    // Each case must fail in the constructor. The code is compared as a DWORD and must also be
    // negative when read as a signed value.
    for (const auto& c : cases) {
        try {
            TWCertContext cert(c.bytes);
            ADD_FAILURE() << c.what;
        } catch (const EOSError& e) {
            EXPECT_EQ(static_cast<DWORD>(e.ErrorCode()), c.code) << c.what;
            EXPECT_LT(e.ErrorCode(), 0) << "CryptoAPI codes are negative as signed values";
        }
    }
    // A null context with the flag set is refused with an operating-system error.
    EXPECT_THROW(TWCertContext(nullptr, true), EOSError);
}

TEST(WCertContext, DecodeExtensionByStructureTypeAndFailure) {
    TWCertContext cert(ReadFixture("gost.der"));
    const CERT_EXTENSION* ext = nullptr;
    ASSERT_TRUE(cert.FindExtension(szOID_BASIC_CONSTRAINTS2, ext));
    // Without a structure type the decoder is chosen from the extension's OID, here basic
    // constraints.
    EXPECT_FALSE(cert.DecodeExtension(*ext).As<CERT_BASIC_CONSTRAINTS2_INFO>()->fCA);
    // Decoding by a structure type that does not fit is an operating-system error.
    ASSERT_TRUE(cert.FindExtension(szOID_ENHANCED_KEY_USAGE, ext));
    // Forcing the basic-constraints decoder on the key-usage extension throws EOSError.
    EXPECT_THROW(cert.DecodeExtension(*ext, X509_BASIC_CONSTRAINTS2), EOSError);
    EXPECT_FALSE(cert.FindExtension("1.2.3.4", ext));
    // A failed lookup resets the pointer, which still held the key-usage extension.
    EXPECT_EQ(ext, nullptr);
}

}  // namespace
}  // namespace velm
